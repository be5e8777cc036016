/*
 * Rebuilds the phoneme table by summing byte differences down each column and scaling each sum by
 * its column's factor.
 */
#include "synth/speech/PhonemeTable.h"

#include "synth/speech/PhonemeTableData.h"

namespace q3 {

static_assert(sizeof(kPhonemeStream) == kPhonemeRows * kPhonemeColumns);

void PhonemeTable::decode() {
    int32_t sum = 0;
    const int8_t* p = kPhonemeStream;
    for (int col = 0; col < kPhonemeColumns; ++col) {
        const int32_t scale = kPhonemeScales[col];
        for (int row = 0; row < kPhonemeRows; ++row) {
            // The running sum is never reset between columns.
            sum += *p++;
            rows[row].*kPhonemeColumnFields[col] = static_cast<float>(sum * scale);
        }
    }
}

}  // namespace q3
