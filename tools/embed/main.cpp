// Build step: turns a binary file into a C++ source holding it as a constant byte array, or, with
// --pack, holding it packed together with the routine that unpacks it at start-up. A song's
// source holds its banner lines too (--banner: the file q3songc wrote; none without it). With
// --features, writes the header of what a player built for the song carries (song/SongFeatures.h).
// With --plain, writes the source --pack writes but with the image as it is: for a program that is
// packed whole (the Windows players), whose packer then takes the image with everything else.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "player/SongImageValidator.h"
#include "song/InputFile.h"
#include "song/Packer.h"
#include "song/SongFeatures.h"

namespace {

void writeBytes(FILE* out, const std::vector<unsigned char>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) std::fprintf(out, "%s%u,", i % 24 ? "" : "\n", bytes[i]);
}

// Writes text to path through a temporary file beside it, renamed into place when complete.
bool writeWhole(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

int writeFeatures(const char* imagePath, const char* headerPath) {
    std::vector<unsigned char> bytes;
    try {
        bytes = q3::readInputFile(imagePath, size_t(256) << 20, "song images");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "q3embed: %s\n", e.what());
        return 1;
    }
    const q3::ImageCheck check = q3::validateSongImage(bytes.data(), bytes.size());
    if (!check.ok) {
        std::fprintf(stderr, "q3embed: %s: %s\n", imagePath, check.describe().c_str());
        return 1;
    }
    if (!writeWhole(headerPath, q3::SongFeatures::ofImage(bytes.data()).header())) {
        std::fprintf(stderr, "q3embed: cannot write %s\n", headerPath);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--features") == 0) return writeFeatures(argv[2], argv[3]);
    const bool plain = argc > 1 && std::strcmp(argv[1], "--plain") == 0;
    const bool packed = plain || (argc > 1 && std::strcmp(argv[1], "--pack") == 0);
    if (packed) --argc, ++argv;
    const char* bannerFile = nullptr;
    if (argc == 5 && std::strcmp(argv[3], "--banner") == 0) {
        bannerFile = argv[4];
        argc = 3;
    }
    if (argc != 3 && (argc != 5 || packed)) {
        std::fprintf(stderr, "usage: q3embed INPUT OUTPUT.cpp [SYMBOL HEADER]\n       q3embed [--pack|--plain] SONG.img OUTPUT.cpp "
                             "[--banner FILE]\n       q3embed --features SONG.img OUTPUT.h\n");
        return 2;
    }
    // The song image by default; otherwise the array SYMBOL (and SYMBOLSize) declared in HEADER.
    const std::string symbol = argc == 5 ? argv[3] : "kEmbeddedSong";
    const std::string header = argc == 5 ? argv[4] : "data/EmbeddedSong.h";
    std::vector<unsigned char> bytes, banner;
    try {
        bytes = q3::readInputFile(argv[1], size_t(256) << 20, "embedded files");
        if (bannerFile) banner = q3::readInputFile(bannerFile, 4096, "banners");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "q3embed: %s\n", e.what());
        return 1;
    }
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "q3embed: cannot write %s\n", tmp.c_str());
        return 1;
    }
    if (plain) {
        std::fprintf(out, "#include \"data/PackedSong.h\"\n\nnamespace q3 {\nnamespace {\n\nalignas(16) const uint8_t image[] = {");
        writeBytes(out, bytes);
        std::fprintf(out, "\n0};\n\n}  // namespace\n\n");
        std::fprintf(out, "const size_t kPackedSongSize = %zu;\nconst size_t kSongImageSize = %zu;\n\n", bytes.size(), bytes.size());
        std::fprintf(out, "const char kSongBanner[] = {");
        writeBytes(out, banner);
        std::fprintf(out, "\n0};\n\n");
        std::fprintf(out, "const uint8_t* unpackSong() { return image; }\n\n}  // namespace q3\n");
    } else if (packed) {
        const std::vector<unsigned char> data = q3::pack(bytes.data(), bytes.size());
        std::fprintf(out, "#include \"data/PackedSong.h\"\n#include \"player/Unpacker.h\"\n\nnamespace q3 {\nnamespace {\n\nconst uint8_t packed[] = {");
        writeBytes(out, data);
        std::fprintf(out, "\n0};\nalignas(16) uint8_t image[%zu];\n\n}  // namespace\n\n", bytes.size());
        std::fprintf(out, "const size_t kPackedSongSize = %zu;\nconst size_t kSongImageSize = %zu;\n\n", data.size(), bytes.size());
        std::fprintf(out, "const char kSongBanner[] = {");
        writeBytes(out, banner);
        std::fprintf(out, "\n0};\n\n");
        std::fprintf(out, "const uint8_t* unpackSong() {\n    unpack(packed, kPackedSongSize, image, kSongImageSize);\n    return image;\n}\n\n}  // namespace q3\n");
        std::printf("song image: %zu bytes, packed %zu\n", bytes.size(), data.size());
    } else {
        std::fprintf(out, "#include \"%s\"\n\nnamespace q3 {\n\nalignas(16) const uint8_t %s[] = {", header.c_str(), symbol.c_str());
        writeBytes(out, bytes);
        std::fprintf(out, "\n0};\nconst size_t %sSize = %zu;\n", symbol.c_str(), bytes.size());
        if (argc == 3) {
            std::fprintf(out, "const char %sBanner[] = {", symbol.c_str());
            writeBytes(out, banner);
            std::fprintf(out, "\n0};\n");
        }
        std::fprintf(out, "\n}  // namespace q3\n");
    }
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "q3embed: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
