// The keys q3 play reacts to, from the bytes a terminal sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/q3/PlayCommand.h"

namespace q3 {
namespace {

TEST(PlayKeys, SplitsTerminalBytesIntoKeys) {
    using K = PlayKey;
    const struct {
        std::string bytes;
        std::vector<PlayKey> keys;
    } cases[] = {
        {" ", {K::Space}},
        {"\x1b[D\x1b[C", {K::Left, K::Right}},
        {"\x1bOD \x1bOC", {K::Left, K::Space, K::Right}},  // application cursor mode
        {"\x1b", {K::Escape}},                             // a lone Escape ends the bytes
        {"\x1b\x1b", {K::Escape, K::Escape}},
        {"\x1b[1;5C", {K::Right}},                         // Ctrl+Right still seeks
        {"\x1b[A\x1b[15~x\x1bq", {}},                      // Up, F5, a letter, Alt+q: nothing
    };
    for (const auto& c : cases) {
        std::vector<PlayKey> keys;
        scanPlayKeys(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), [&](PlayKey k) { keys.push_back(k); });
        EXPECT_EQ(keys, c.keys) << c.bytes.substr(1);
    }
}

}  // namespace
}  // namespace q3
