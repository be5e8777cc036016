// The files a plugin's state keeps, as one chunk: written and read back whole, and a chunk that is
// cut short, overlong or otherwise not one refused with a reason rather than read past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/PluginSound.h"

namespace q3 {
namespace {

// The bytes of `text` taken whole, so the NULs in a string built with an explicit length are kept.
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Writes `n` as four bytes, least significant first, the form the hand-built chunks below use for
// counts and lengths.
void put(std::vector<uint8_t>& out, uint32_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
}

TEST(PluginSources, ChunkReadsBackWhole) {
    PluginSources files;
    files.files = {{"/a/song.json", bytes(R"({"midi": "n.mid"})")}, {"/a/n.mid", bytes(std::string("MThd\0\0", 6))}, {"/a/e", {}}};
    const std::vector<uint8_t> chunk = files.chunk();
    const PluginSources back = PluginSources::read(chunk.data(), chunk.size());
    EXPECT_EQ(back.files, files.files);
    // The expected total is the sum of the file sizes: 17 for the song text, 6 for the MIDI bytes
    // and 0 for the empty file.
    EXPECT_EQ(back.bytes, 17u + 6u);
    ASSERT_NE(back.find("/a/n.mid"), nullptr);
    EXPECT_EQ(back.find("/a/other"), nullptr);
}

TEST(PluginSources, RefusesWhatIsNoChunk) {
    // Builds a chunk from the "q3sf" mark, each number as four little-endian bytes, and then
    // `tail` as raw bytes. For example, {1, 3} with "a\0b" is one file with a three-byte path.
    const auto chunk = [](std::initializer_list<uint32_t> numbers, const std::string& tail = "") {
        std::vector<uint8_t> out = bytes("q3sf");
        for (uint32_t n : numbers) put(out, n);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // A content length of 0 completes the file, so the NUL inside the path is the only thing wrong
    // with this chunk.
    std::vector<uint8_t> nulPath = chunk({1, 3}, std::string("a\0b", 3));
    put(nulPath, 0);
    // A complete chunk with one file, path "a" and no content, then one extra byte.
    std::vector<uint8_t> trailing = chunk({1, 1}, "a");
    put(trailing, 0);
    trailing.push_back(7);
    const struct {
        const char* what;
        std::vector<uint8_t> chunk;
        const char* reason;
    } cases[] = {
        {"empty", {}, "not in q3's form"},
        {"another mark", bytes("q3sx\1\0\0\0"), "not in q3's form"},
        {"no count", bytes("q3sf"), "cut short"},
        {"no files", chunk({0}), "are none"},
        {"count beyond the files", chunk({2, 1}, "a\0\0\0\0"), "cut short"},
        {"path beyond the end", chunk({1, 100}, "abc"), "cut short"},
        {"empty path", chunk({1, 0}), "cut short"},
        {"path longer than any", chunk({1, kMaxPluginPath + 1}), "cut short"},
        {"bytes beyond the end", chunk({1, 1}, std::string("a\xff\xff\xff\xff", 5)), "cut short"},
        {"NUL in a path", nulPath, "holds a NUL"},
        {"bytes after the files", trailing, "followed by other bytes"},
    };
    // Each case must throw `std::runtime_error` with `reason` in its message; a read that returns
    // counts as a failure.
    for (const auto& c : cases) {
        try {
            PluginSources::read(c.chunk.data(), c.chunk.size());
            ADD_FAILURE() << c.what << ": read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace q3
