#pragma once
// The phoneme table: 69 rows of formant frequencies, bandwidths, levels, duration and dominance,
// decoded at start-up from a compact column-wise stream of byte differences.
#include <cstdint>

namespace q3 {

// One phoneme. Frequencies and bandwidths in Hz; levels on a scale where 70 is unity gain and
// every 6 doubles it; duration in phoneme frames; dominance steers the blend between phonemes.
struct PhonemeParams {
    float f1, b1, f2, b2, f3, b3, fNasal;
    float aVoice, aAspiration, aFrication, aBypass;
    float a1, a2, a3, a4, aNasal, a56;
    float duration, dominance;
};

inline constexpr int kPhonemeRows = 69;
inline constexpr int kPhonemeColumns = 19;
inline constexpr int kSilencePhoneme = 18;

// The columns in stored order.
inline constexpr float PhonemeParams::* kPhonemeColumnFields[kPhonemeColumns] = {
    &PhonemeParams::f1,     &PhonemeParams::b1,          &PhonemeParams::f2,
    &PhonemeParams::b2,     &PhonemeParams::f3,          &PhonemeParams::b3,
    &PhonemeParams::fNasal, &PhonemeParams::aVoice,      &PhonemeParams::aAspiration,
    &PhonemeParams::aFrication, &PhonemeParams::aBypass, &PhonemeParams::a1,
    &PhonemeParams::a2,     &PhonemeParams::a3,          &PhonemeParams::a4,
    &PhonemeParams::aNasal, &PhonemeParams::a56,         &PhonemeParams::duration,
    &PhonemeParams::dominance};

struct PhonemeTable {
    PhonemeParams rows[kPhonemeRows];

    // Fills rows from the compact stream: one running sum over all columns, times the column scale.
    void decode();
};

}  // namespace q3
