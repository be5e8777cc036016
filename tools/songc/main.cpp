// Build step: compiles the song sources into the image that the programs embed, refusing any
// song the image cannot hold or the player would reject, and lists the sources for the build.
// A song image made before (`q3 compile`, for instance of a MIDI file with a bank) is taken as it
// is once the player's validator accepts it. With --banner, the song's banner lines go to a file
// of their own, as the player writes them.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "player/SongImageValidator.h"
#include "song/InputFile.h"
#include "song/SongCompiler.h"
#include "song/SourceError.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Make-style dependency line; spaces in paths are escaped.
std::string escaped(const std::string& path) {
    std::string out;
    for (char ch : path) {
        if (ch == ' ') out += '\\';
        out += ch;
    }
    return out;
}

// A song file is JSON: its first character past white space (and a UTF-8 mark) opens an object.
bool isSongFile(const std::vector<uint8_t>& bytes) {
    size_t i = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    while (i < bytes.size() && std::isspace(bytes[i])) ++i;
    return i < bytes.size() && (bytes[i] == '{' || bytes[i] == '[');
}

// The song file compiled, or the image checked as the player will play it (at 44100 Hz).
q3::CompiledSong readSong(const std::string& path) {
    constexpr size_t kMaxImage = size_t(256) << 20;
    std::vector<uint8_t> bytes = q3::readInputFile(path, kMaxImage, "song images");
    if (isSongFile(bytes)) return q3::compileSong(path);
    const q3::ImageCheck check = q3::validateSongImage(bytes.data(), bytes.size());
    if (!check.ok)
        throw q3::SourceError(path, "offset " + std::to_string(check.offset),
                              "not a song image the player takes (nor a song file): " + check.message);
    q3::CompiledSong song;
    song.image = std::move(bytes);
    song.inputs = {path};
    return song;
}

}  // namespace

int main(int argc, char** argv) {
    std::string depfile, bannerFile;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc) usage = true;
        else if (option == "--depfile") depfile = argv[i + 1];
        else if (option == "--banner") bannerFile = argv[i + 1];
        else usage = true;
    }
    if (usage) {
        std::fprintf(stderr, "usage: q3songc SONG.json|SONG.img OUTPUT.img [--depfile FILE] [--banner FILE]\n");
        return 2;
    }
    try {
        const q3::CompiledSong song = readSong(argv[1]);
        for (const auto& w : song.warnings) std::fprintf(stderr, "q3songc: warning: %s\n", w.c_str());
        if (!writeFile(argv[2], std::string(song.image.begin(), song.image.end()))) {
            std::fprintf(stderr, "q3songc: %s: cannot write\n", argv[2]);
            return 1;
        }
        // The song's banner lines as the player writes them (none for an image).
        if (!bannerFile.empty() && !writeFile(bannerFile, song.banner)) {
            std::fprintf(stderr, "q3songc: %s: cannot write\n", bannerFile.c_str());
            return 1;
        }
        if (!depfile.empty()) {
            std::string deps = escaped(argv[2]) + ":";
            for (const auto& input : song.inputs) {
                deps += ' ';
                deps += escaped(input);
            }
            if (!writeFile(depfile, deps + "\n")) {
                std::fprintf(stderr, "q3songc: %s: cannot write\n", depfile.c_str());
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "q3songc: %s\n", e.what());
        return 1;
    }
    return 0;
}
