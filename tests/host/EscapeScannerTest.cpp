#include "host/Console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q3 {
namespace {

// Feeds reads one after another, as a poll would see them; true when a lone Escape turns up.
bool escapeIn(const std::vector<std::string>& reads) {
    EscapeScanner scanner;
    for (const auto& r : reads)
        if (scanner.feed(reinterpret_cast<const uint8_t*>(r.data()), r.size()) || scanner.endOfAvailable())
            return true;
    return false;
}

TEST(EscapeScanner, FindsALoneEscapeAndSkipsTheSequencesOfOtherKeys) {
    struct Case {
        std::vector<std::string> reads;
        bool escape;
    };
    const Case cases[] = {
        {{"\x1b"}, true},
        {{"abc\x1b"}, true},
        {{"q\r\n", "x", " "}, false},
        {{"\x1b[A\x1b[B\x1b[C\x1b[D"}, false},         // arrows
        {{"\x1bOP\x1bOQ\x1b[15~\x1b[24~"}, false},      // function keys
        {{"\x1b[1;5D\x1b[3;2~\x1b[[A"}, false},         // with modifiers; Linux console F1
        {{"\x1bx\x1b."}, false},                        // Alt with a key
        {{"\x1b[A", "\x1b"}, true},
        {{"\x1b\x1b[A"}, true},                          // Escape, then an arrow
        {{"\x1b[1;", "5D"}, false},                      // a sequence split between reads
        {{"\x1b[\x1b"}, true},                           // a sequence cut short by Escape
        {{"\x03\x1a\x7f"}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& r : c.reads) shown += "[" + r + "]";
        EXPECT_EQ(escapeIn(c.reads), c.escape) << shown;
    }
}

}  // namespace
}  // namespace q3
