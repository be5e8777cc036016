/*
 * Checks the decoded phoneme table against a printed text copy kept in the source tree, and the
 * name map that turns text into table rows. The table test reads each data line as a row index
 * followed by one integer per column. It compares those integers with the decoded row through the
 * column member pointers. The map tests cover how names are matched and how each entry's list of
 * rows ends.
 */
#include "synth/speech/PhonemeMap.h"
#include "synth/speech/PhonemeTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace q3 {
namespace {

TEST(PhonemeTable, DecodesToThePrintedTable) {
    const std::string path = std::string(Q3_SOURCE_DIR) + "/synth/speech/tools/phoneme_table.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    PhonemeTable table;
    table.decode();
    int row = 0;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # are skipped, so only data lines advance the row
        // count, which must finish at exactly kPhonemeRows.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int index;
        fields >> index;
        ASSERT_EQ(index, row);
        ASSERT_LT(row, kPhonemeRows);
        for (int col = 0; col < kPhonemeColumns; ++col) {
            int value;
            ASSERT_TRUE(fields >> value) << "row " << row << " column " << col;
            EXPECT_EQ(table.rows[row].*kPhonemeColumnFields[col], static_cast<float>(value))
                << "row " << row << " column " << col;
        }
        ++row;
    }
    EXPECT_EQ(row, kPhonemeRows);
    // Silence: every level at its floor.
    const PhonemeParams& silence = table.rows[kSilencePhoneme];
    EXPECT_EQ(silence.aVoice, 0.0f);
    EXPECT_EQ(silence.a1, -16.0f);
    EXPECT_EQ(silence.aBypass, -19.0f);
}

TEST(PhonemeMap, NamesMatchInOrderIgnoringCase) {
    struct Case {
        const char* text;
        int entry;
        int length;
    };
    // Two-letter names are tried before one-letter ones, so ll matches with length 2 and la takes
    // only l; case is ignored. A miss returns −1, and its length is then not checked.
    const Case cases[] = {
        {"ax", 13, 2},  {"AX", 13, 2}, {"aX", 13, 2},  {"Ax!", 13, 2},
        {"ll", 27, 2},  {"lL", 27, 2}, {"l", 45, 1},   {"la", 45, 1},     // two letters first
        {"kwIH", 35, 1}, {"wIH", 47, 1}, {"WH", 28, 2}, {"ng", 1, 2}, {"n", 40, 1},
        {"sil", 0, 3},  {"SIL", 0, 3}, {"si", 42, 1},  {"j", 50, 1},
        {"x", -1, 0},   {" ", -1, 0},  {"", -1, 0},    {"!", -1, 0}, {"_", -1, 0}, {"1a", -1, 0},
        {"\xC1", -1, 0},  // a byte whose low bits spell a letter is not that letter
    };
    for (const Case& c : cases) {
        int32_t length = 0;
        EXPECT_EQ(matchPhonemeName(c.text, &length), c.entry) << '"' << c.text << '"';
        if (c.entry >= 0) {
            EXPECT_EQ(length, c.length) << '"' << c.text << '"';
        }
    }
}

TEST(PhonemeMap, RowListsEndWithNone) {
    for (int e = 0; e < kPhonemeMapSize; ++e) {
        const PhonemeMapEntry& entry = kPhonemeMap[e];
        // Each entry names at least one row; −1 ends the list, no row may follow it, and every row
        // must be a valid table index.
        ASSERT_GE(entry.rows[0], 0) << e;
        bool ended = false;
        for (int8_t row : entry.rows) {
            if (row == -1) ended = true;
            else {
                EXPECT_FALSE(ended) << "entry " << e << " has a row after -1";
                EXPECT_LT(row, kPhonemeRows) << e;
            }
        }
    }
    // The fallback entry, named by a single space, speaks silence.
    EXPECT_STREQ(kPhonemeMap[kFallbackEntry].name, " ");
    EXPECT_EQ(kPhonemeMap[kFallbackEntry].rows[0], kSilencePhoneme);
}

}  // namespace
}  // namespace q3
