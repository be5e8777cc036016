// Build step: compiles the song sources into the image that the programs embed, refusing any
// song the image cannot hold or the player would reject, and lists the sources for the build.
#include <cstdio>
#include <string>

#include "tools/song/SongCompiler.h"
#include "tools/song/SourceError.h"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--depfile")) {
        std::fprintf(stderr, "usage: q3songc SONG.json OUTPUT.img [--depfile FILE]\n");
        return 2;
    }
    try {
        const q3::CompiledSong song = q3::compileSong(argv[1]);
        for (const auto& w : song.warnings) std::fprintf(stderr, "q3songc: warning: %s\n", w.c_str());
        if (!writeFile(argv[2], std::string(song.image.begin(), song.image.end()))) {
            std::fprintf(stderr, "q3songc: %s: cannot write\n", argv[2]);
            return 1;
        }
        if (argc == 5) {
            std::string deps = escaped(argv[2]) + ":";
            for (const auto& input : song.inputs) {
                deps += ' ';
                deps += escaped(input);
            }
            if (!writeFile(argv[4], deps + "\n")) {
                std::fprintf(stderr, "q3songc: %s: cannot write\n", argv[4]);
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "q3songc: %s\n", e.what());
        return 1;
    }
    return 0;
}
