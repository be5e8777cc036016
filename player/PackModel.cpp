// Context mixing for packed data: hashed order-0 to order-6 and sparse context tables (the sparse
// ones catch x86 code's opcode and operand patterns) and a match model, mixed in the logistic
// domain by three mixers (weight sets chosen by the partial byte and the match, by the previous
// byte and the bit position, by the byte before it and the bit position), then refined by the
// previous and partial byte; integer arithmetic only, so that every build agrees.
#include "player/PackModel.h"

namespace q3 {
namespace {

constexpr uint32_t kCountLimit = 3;  // adaptation slows down to 1/kCountLimit, then stays
constexpr int kLearningRate = 5;  // in 1/4096 of the error times the input

// 4096 / (1 + e^-x) at x = -8, -7.5, ..., 8.
constexpr int16_t kSquashPoints[33] = {1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,
                                       311,  488,  747,  1102, 1546, 2048, 2550, 2994, 3349, 3608, 3785,
                                       3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};

// The logistic function: d in 1/256 to a probability in 1/4096, by linear interpolation.
int squash(int d) {
    if (d > 2047) d = 2047;
    if (d < -2047) d = -2047;
    const int w = d & 127;
    const int i = (d >> 7) + 16;
    return (kSquashPoints[i] * (128 - w) + kSquashPoints[i + 1] * w + 64) >> 7;
}


uint32_t hash(uint32_t x, uint32_t salt) {
    x = x * 0x9E3779B1u ^ salt * 0x85EBCA6Bu;
    x ^= x >> 15;
    x *= 0xC2B2AE35u;
    return x ^ x >> 13;
}

// Moves a counter's probability toward the bit by 1/(n + 1.5) of the way, n being how often it
// was seen before (up to the limit).
void learn(uint32_t& counter, int bit) {
    const uint32_t n = counter & 0xFFFF;
    const int p = int(counter >> 16);
    const int target = bit ? 65535 : 0;
    const int step = (target - p) * int(32768 / (2 * n + 3)) >> 14;
    counter = uint32_t(p + step) << 16 | (n < kCountLimit ? n + 1 : n);
}

}  // namespace

void PackModel::init(uint8_t* history, size_t size) {
    int next = 0;
    for (int d = -2047; d <= 2047; ++d)
        for (const int p = squash(d); next <= p; ++next) stretch_[next] = int16_t(d);
    while (next < 4096) stretch_[next++] = 2047;

    history_ = history;
    size_ = size;
    pos_ = 0;
    c4_ = c8_ = 0;
    matchLength_ = 0;
    for (auto& table : counters_)
        for (uint32_t& counter : table) counter = 0x80000000u;
    for (uint32_t& counter : matchCounters_) counter = 0x80000000u;
    for (uint32_t& last : matchTable_) last = 0;
    for (auto& set : mixer_)
        for (int& w : set) w = 1 << 14;
    for (auto& set : mixer2_)
        for (int& w : set) w = 1 << 14;
    for (auto& set : mixer3_)
        for (int& w : set) w = 1 << 14;
    for (auto& points : refine_)
        for (int k = 0; k < 33; ++k) points[k] = uint16_t(squash((k - 16) * 128) * 16);
    nextByte();
}

void PackModel::nextByte() {
    c0_ = 1;
    bit_ = 0;
    if (pos_ > 0) {
        const uint32_t byte = history_[pos_ - 1];
        c8_ = c8_ << 8 | c4_ >> 24;
        c4_ = c4_ << 8 | byte;
        if (matchLength_ > 0 && history_[matchPtr_] == byte) {
            ++matchPtr_;
            if (matchLength_ < 65535) ++matchLength_;
        } else {
            matchLength_ = 0;
        }
    }
    // The last place where the same six bytes stood: the match runs as far back as they agree.
    uint32_t& last = matchTable_[hash(c4_, c8_ & 0xFFFF) >> (32 - kMatchBits)];
    if (matchLength_ == 0 && last > 0) {
        matchPtr_ = last;
        while (matchLength_ < 32 && matchLength_ < last &&
               history_[last - 1 - matchLength_] == history_[pos_ - 1 - matchLength_])
            ++matchLength_;
    }
    last = uint32_t(pos_);

    const uint32_t contexts[kContexts] = {
        0,
        c4_ & 0xFF,
        c4_ & 0xFFFF,
        c4_ & 0xFFFFFF,
        c4_,
        c4_ ^ hash(c8_ & 0xFFFF, 9),
        (c4_ & 0xFF00) | (uint32_t(pos_) & 3),
        c4_ & 0xFFFF0000u,
        c4_ & 0xFF00FF00u,
        c4_ & 0x00FF0000u,
    };
    for (int i = 0; i < kContexts; ++i) hashes_[i] = hash(contexts[i], uint32_t(i));
    predict();
}

void PackModel::predict() {
    for (int i = 0; i < kContexts; ++i) {
        slots_[i] = &counters_[i][(hashes_[i] + c0_) * 0x9E3779B1u >> (32 - kTableBits)];
        inputs_[i] = stretch(*slots_[i]);
    }
    int lengthClass = 0;
    matchSlot_ = nullptr;
    inputs_[kContexts] = 0;
    if (matchLength_ > 0) {
        const uint32_t expected = history_[matchPtr_] | 0x100u;
        if (expected >> (8 - bit_) == c0_) {
            expectedBit_ = int(expected >> (7 - bit_) & 1);
            const uint32_t length = matchLength_ < 31 ? matchLength_ : 31;
            matchSlot_ = &matchCounters_[length * 2 + uint32_t(expectedBit_)];
            inputs_[kContexts] = stretch(*matchSlot_);
            lengthClass = length < 8 ? 1 : length < 24 ? 2 : 3;
        } else {
            matchLength_ = 0;
        }
    }
    inputs_[kContexts + 1] = 256;
    weights_ = mixer_[c0_ + 256 * uint32_t(lengthClass)];
    weights2_ = mixer2_[(c4_ & 0xFF) * 8 + uint32_t(bit_)];
    int64_t dot = 0;
    weights3_ = mixer3_[(c4_ >> 8 & 0xFF) * 8 + uint32_t(bit_)];
    for (int i = 0; i < kInputs; ++i) dot += int64_t(weights_[i] + weights2_[i] + weights3_[i]) * inputs_[i];
    dot >>= 2;
    int d = int(dot >> 16);
    if (d > 2047) d = 2047;
    if (d < -2047) d = -2047;
    mixed_ = squash(d);
    const int s = d + 2048;
    refineWeight_ = s & 127;
    refineSlot_ = &refine_[c0_ | (c4_ & 0xFF) << 8][s >> 7];
    const int refined = (refineSlot_[0] * (128 - refineWeight_) + refineSlot_[1] * refineWeight_) >> 11;
    pr_ = (mixed_ + 3 * refined) >> 2;
    if (pr_ < 1) pr_ = 1;
    if (pr_ > 4095) pr_ = 4095;
}

void PackModel::update(int bit) {
    for (uint32_t* slot : slots_) learn(*slot, bit);
    if (matchSlot_) learn(*matchSlot_, bit);
    const int target = bit ? 65535 : 0;
    refineSlot_[0] = uint16_t(refineSlot_[0] + ((target - refineSlot_[0]) * (128 - refineWeight_) >> 12));
    refineSlot_[1] = uint16_t(refineSlot_[1] + ((target - refineSlot_[1]) * refineWeight_ >> 12));
    const int err = ((bit << 12) - mixed_) * kLearningRate;
    for (int i = 0; i < kInputs; ++i) {
        weights_[i] += inputs_[i] * err >> 12;
        weights2_[i] += inputs_[i] * err >> 12;
        weights3_[i] += inputs_[i] * err >> 12;
    }

    c0_ = c0_ << 1 | uint32_t(bit);
    ++bit_;
    if (c0_ >= 256) {
        if (pos_ < size_) history_[pos_++] = uint8_t(c0_);
        nextByte();
    } else {
        predict();
    }
}

}  // namespace q3
