#pragma once
// The predictor behind packed data: a context-mixing model that gives, bit by bit, the probability
// that the next bit of a byte stream is 1. The packer and the unpacker run the same model.
#include <cstddef>
#include <cstdint>

namespace q3 {

class PackModel {
public:
    // Starts a stream whose bytes, as they become known, the model writes to `history` (room for
    // `size` bytes; the unpacker's output itself).
    void init(uint8_t* history, size_t size);
    // Probability that the next bit is 1, in 1/4096 (1 to 4095).
    int p() const { return pr_; }
    // Learns the bit that came and predicts the next one.
    void update(int bit);

private:
    static constexpr int kContexts = 10;               // hashed contexts, each with its own counters
    static constexpr int kInputs = kContexts + 2;     // plus the match model and a bias
    static constexpr int kTableBits = 17;
    static constexpr int kMatchBits = 16;

    void nextByte();
    void predict();
    int stretch(uint32_t counter) const { return stretch_[counter >> 20]; }

    uint8_t* history_;
    size_t size_;
    size_t pos_;        // bytes known so far
    uint32_t c0_;       // the bits of the current byte so far, after a leading 1
    int bit_;           // how many of them
    uint32_t c4_;       // the last four bytes, the latest lowest
    uint32_t c8_;       // the four before them
    int pr_;
    uint32_t hashes_[kContexts];
    uint32_t* slots_[kContexts];           // this bit's counter in each context table
    int inputs_[kInputs];                  // stretched predictions
    int* weights_;                         // this bit's mixer weights
    int* weights2_;                        // and those of the second and third mixers
    int* weights3_;
    size_t matchPtr_;                      // where the longest recent match continues
    uint32_t matchLength_;                 // 0: none
    int expectedBit_;
    uint32_t* matchSlot_;
    int mixed_;                            // the mixer's prediction, stretched
    uint16_t* refineSlot_;                 // the refinement's two points around it
    int refineWeight_;

    int16_t stretch_[4096];  // the logistic function's inverse, built by init
    // Counters: probability in the high 16 bits, times seen (up to kLimit) in the low bits.
    uint32_t counters_[kContexts][1 << kTableBits];
    uint32_t matchCounters_[64];
    uint32_t matchTable_[1 << kMatchBits];  // last position after each hashed 6-byte context
    int mixer_[256 * 4][kInputs];          // weight sets by partial byte and match length
    int mixer2_[256 * 8][kInputs];         // weight sets by the previous byte and the bit position
    int mixer3_[256 * 8][kInputs];         // weight sets by the byte before it and the bit position
    // The mixer's prediction refined by the previous byte and the partial byte: 33 points over the
    // stretched domain per context, probabilities in 1/65536.
    uint16_t refine_[256 * 256][33];
};

}  // namespace q3
