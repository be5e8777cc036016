// Build step: turns a binary file into a C++ source holding it as a constant byte array.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: q3embed INPUT OUTPUT.cpp [SYMBOL HEADER]\n");
        return 2;
    }
    // The song image by default; otherwise the array SYMBOL (and SYMBOLSize) declared in HEADER.
    const std::string symbol = argc == 5 ? argv[3] : "kEmbeddedSong";
    const std::string header = argc == 5 ? argv[4] : "data/EmbeddedSong.h";
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "q3embed: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "q3embed: cannot write %s\n", tmp.c_str());
        return 1;
    }
    std::fprintf(out, "#include \"%s\"\n\nnamespace q3 {\n\nalignas(16) const uint8_t %s[] = {", header.c_str(), symbol.c_str());
    for (size_t i = 0; i < bytes.size(); ++i) std::fprintf(out, "%s%u,", i % 24 ? "" : "\n", bytes[i]);
    std::fprintf(out, "\n0};\nconst size_t %sSize = %zu;\n\n}  // namespace q3\n", symbol.c_str(), bytes.size());
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "q3embed: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
