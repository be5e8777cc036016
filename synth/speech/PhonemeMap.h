#pragma once
// The phoneme names of the text notation and the phoneme table rows each one speaks, searched in
// a fixed order; the last entry (a silence) is what an unmatched byte speaks.
#include <cstdint>

namespace q3 {

struct PhonemeMapEntry {
    char name[4];    // lower case, NUL padded
    int8_t rows[4];  // phoneme table rows in speaking order; -1 ends the list
};

inline constexpr int kPhonemeMapSize = 52;
inline constexpr int kFallbackEntry = 51;

extern const PhonemeMapEntry kPhonemeMap[kPhonemeMapSize];

// The first of entries 0..50 whose name starts the text, ignoring case; -1 when none does.
// On a match, *length is the number of text bytes the name covers.
int32_t matchPhonemeName(const char* text, int32_t* length);

}  // namespace q3
