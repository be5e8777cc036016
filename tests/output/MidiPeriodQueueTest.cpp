// The MIDI list of one period as the JACK backend fills it: messages the synthesizer ignores take
// no place; past its size notes and controllers are dropped and releases kept, those beyond every
// place owed as an all-notes-off on their channel at the end.
#include "output/MidiPeriodQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace q3 {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> run(MidiPeriodQueue& queue, const std::vector<Bytes>& in) {
    queue.clear();
    for (uint32_t i = 0; i < in.size(); ++i) queue.add(i, in[i].data(), uint32_t(in[i].size()));
    queue.finish();
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < queue.count(); ++i) {
        const MidiInput& m = queue.messages()[i];
        if (i > 0) {
            EXPECT_GE(m.frame, queue.messages()[i - 1].frame);
        }
        out.emplace_back(m.bytes, m.bytes + m.size);
    }
    return out;
}

std::vector<Bytes> repeat(const Bytes& message, uint32_t times) { return std::vector<Bytes>(times, message); }

std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MidiPeriodQueue, KeepsEveryReleaseWhenAPeriodOverflows) {
    auto queue = std::make_unique<MidiPeriodQueue>();
    const Bytes cc{0xB0, 1, 64}, on{0x90, 60, 100}, off{0x80, 60, 0}, on0{0x91, 61, 0}, pedalUp{0xB2, 64, 0},
        allOff{0xB3, 123, 0}, soundOff{0xB4, 120, 0}, aftertouch{0xA0, 60, 10}, pressure{0xD0, 10},
        sysex{0xF0, 0x7E, 0xF7}, clock{0xF8};
    const uint32_t n = kMaxMidiPerPeriod;
    const auto releases = std::vector<Bytes>{off, on0, pedalUp, allOff, soundOff};
    const struct {
        const char* name;
        std::vector<Bytes> in, out;
    } cases[] = {
        // 64 note-ons, then controllers and 64 note-offs past the list's end.
        {"controllers, then note-offs", repeat(on, 64) + repeat(cc, 460) + repeat(off, 64),
         repeat(on, 64) + repeat(cc, n - 128) + repeat(off, 64)},
        {"every kind of release", repeat(on, n) + releases, repeat(on, n - 5) + releases},
        {"ignored messages take no place", repeat(aftertouch, 300) + repeat(pressure, 300) + repeat(sysex, 300) +
                                               repeat(clock, 300) + repeat(off, n),
         repeat(off, n)},
        {"notes and controllers past a full list", repeat(cc, n) + repeat(on, 10), repeat(cc, n)},
        // Releases alone fill the list: each channel beyond it gets one all-notes-off at the end.
        {"releases beyond every place", repeat(off, n) + repeat(Bytes{0x85, 1, 0}, 3) + repeat(on0, 2),
         repeat(off, n) + std::vector<Bytes>{{0xB1, 123, 0}, {0xB5, 123, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(*queue, c.in), c.out) << c.name;
}

}  // namespace
}  // namespace q3
