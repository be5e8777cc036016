// The build step that packs the Windows players: it finds the initialised parts of a program's image
// and a stretch of zeroed data to unpack them in, and refuses what its start-up stub cannot load.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/Q3Run.h"

namespace q3 {
namespace {

void put(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A PE32 program: headers in 512 bytes, code at 0x1000 (600 bytes), zeroed data at 0x2000 (1 MB),
// data at 0x102000 (100 bytes); `directory` (5: relocations, 9: thread-local data) given a size.
std::vector<uint8_t> program(int directory = -1) {
    std::vector<uint8_t> b(512 + 1024 + 512, 0);
    b[0] = 'M', b[1] = 'Z';
    put(b, 0x3C, 0x80, 4);
    put(b, 0x80, 0x00004550, 4);
    const size_t coff = 0x84, opt = coff + 20;
    put(b, coff, 0x14C, 2);
    put(b, coff + 2, 3, 2);
    put(b, coff + 16, 224, 2);
    put(b, opt, 0x10B, 2);
    put(b, opt + 16, 0x1010, 4);        // entry
    put(b, opt + 28, 0x400000, 4);      // base
    put(b, opt + 56, 0x103000, 4);      // size in memory
    put(b, opt + 60, 512, 4);           // headers
    put(b, opt + 92, 16, 4);
    if (directory >= 0) put(b, opt + 96 + 8 * directory + 4, 8, 4);
    const size_t table = opt + 224;
    const uint32_t sections[3][4] = {{600, 0x1000, 1024, 512}, {0x100000, 0x2000, 0, 0}, {100, 0x102000, 512, 1536}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) put(b, table + 40 * i + 8 + 4 * k, sections[i][k], 4);
    for (size_t i = 512; i < 512 + 600; ++i) b[i] = uint8_t(i * 7);
    for (size_t i = 1536; i < 1536 + 100; ++i) b[i] = uint8_t(i * 13);
    return b;
}

TEST(ExePack, FindsThePartsAndRefusesWhatTheStubCannotLoad) {
    test::TempDir dir;
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream((dir.path / name).string(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                         std::streamsize(bytes.size()));
        return (dir.path / name).string();
    };
    const std::string good = write("good.exe", program());
    const std::string out = (dir.path / "packed.cpp").string();
    const auto run = test::runProgram("q3exepack", good + " " + out);
    ASSERT_EQ(run.status, 0) << run.out;
    std::ifstream in(out);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Headers and code join (the gap is small); the data after the zeroed megabyte is a part of its
    // own; the parts unpack in the zeroed data, right after the code.
    EXPECT_NE(source.find("kProgramParts[] = {{0, 4696}, {1056768, 100}, {0, 0}}"), std::string::npos) << source;
    EXPECT_NE(source.find("kProgramScratch = 4696;"), std::string::npos);
    EXPECT_NE(source.find("kProgramBase = 0x400000;"), std::string::npos);
    EXPECT_NE(source.find("kProgramEntry = 4112;"), std::string::npos);

    std::vector<uint8_t> truncated = program();
    truncated.resize(0x90);
    const struct {
        std::string file;
        std::string message;
    } refusals[] = {
        {write("text.exe", {'h', 'e', 'l', 'l', 'o'}), "offset 0: not a Windows program (no MZ header)"},
        {write("short.exe", truncated), "the file ends inside its headers"},
        {write("relocs.exe", program(5)), "the program has relocations: link it at a fixed base"},
        {write("tls.exe", program(9)), "thread-local data"},
    };
    for (const auto& r : refusals) {
        const auto refused = test::runProgram("q3exepack", r.file + " " + (dir.path / "bad.cpp").string());
        EXPECT_EQ(refused.status, 1) << r.file;
        EXPECT_NE(refused.out.find("q3exepack: " + r.file + ": "), std::string::npos) << refused.out;
        EXPECT_NE(refused.out.find(r.message), std::string::npos) << refused.out;
        EXPECT_FALSE(std::filesystem::exists(dir.path / "bad.cpp")) << r.file;
    }
}

}  // namespace
}  // namespace q3
