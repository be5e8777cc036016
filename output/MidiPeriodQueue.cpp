/*
 * Collects one period's MIDI messages, at most kMaxMidiPerPeriod, keeping pointers to the caller's
 * bytes. rankMidi decides: ignored messages are dropped, and when the queue is full a release
 * replaces the latest played message. With no played message left, the release's channel is marked
 * instead, and finish appends All Notes Off for that channel at the last such frame.
 */
#include "output/MidiPeriodQueue.h"

#include <cstring>

#include "base/MidiRelease.h"

namespace q3 {

namespace {

constexpr uint8_t kAllNotesOff[16][3] = {
    {0xB0, 123, 0}, {0xB1, 123, 0}, {0xB2, 123, 0}, {0xB3, 123, 0}, {0xB4, 123, 0}, {0xB5, 123, 0},
    {0xB6, 123, 0}, {0xB7, 123, 0}, {0xB8, 123, 0}, {0xB9, 123, 0}, {0xBA, 123, 0}, {0xBB, 123, 0},
    {0xBC, 123, 0}, {0xBD, 123, 0}, {0xBE, 123, 0}, {0xBF, 123, 0}};

}  // namespace

void MidiPeriodQueue::add(uint32_t frame, const uint8_t* bytes, uint32_t size) {
    const MidiRank rank = rankMidi(bytes, size);
    if (rank == MidiRank::kIgnored) return;
    if (count_ == kMaxMidiPerPeriod) {
        if (rank != MidiRank::kRelease) return;
        if (played_ == 0) {
            overflowed_ = uint16_t(overflowed_ | 1u << (bytes[0] & 0x0F));
            lastFrame_ = frame;
            return;
        }
        uint32_t latest = count_;
        // Searches backward for the most recent played message; memmove removes it while keeping
        // the others in order.
        for (uint32_t i = count_; i-- > 0 && latest == count_;)
            if (rankMidi(messages_[i].bytes, messages_[i].size) == MidiRank::kPlayed) latest = i;
        std::memmove(messages_ + latest, messages_ + latest + 1, (count_ - latest - 1) * sizeof(MidiInput));
        --count_;
        --played_;
    }
    if (rank == MidiRank::kPlayed) ++played_;
    messages_[count_++] = {frame, size, bytes};
}

void MidiPeriodQueue::finish() {
    for (int c = 0; c < 16; ++c)
        if (overflowed_ & 1u << c) messages_[count_++] = {lastFrame_, 3, kAllNotesOff[c]};
    overflowed_ = 0;
}

}  // namespace q3
