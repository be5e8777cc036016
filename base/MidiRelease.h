#pragma once
// How the real-time MIDI paths rank a message when their queues fill: a release (a note or notes
// ending) is never dropped; a message the synthesizer plays can be; the rest is not queued at all.
#include <cstdint>

namespace q3 {

enum class MidiRank { kIgnored, kPlayed, kRelease };

// Note-off, note-on at velocity 0, sustain pedal up, reset all controllers (which lets the pedal
// go), all sound off and all notes off with its kin (123 to 127) are releases; other notes,
// controllers, program changes and pitch bends are played; anything else, or a message short of its
// data bytes, is ignored.
constexpr MidiRank rankMidi(const uint8_t* bytes, uint32_t size) {
    if (size < 2 || bytes[0] < 0x80 || bytes[1] >= 0x80) return MidiRank::kIgnored;
    const uint8_t kind = bytes[0] & 0xF0;
    if (kind == 0xC0) return MidiRank::kPlayed;
    if (kind != 0x80 && kind != 0x90 && kind != 0xB0 && kind != 0xE0) return MidiRank::kIgnored;
    if (size < 3 || bytes[2] >= 0x80) return MidiRank::kIgnored;
    if (kind == 0x80 || (kind == 0x90 && bytes[2] == 0)) return MidiRank::kRelease;
    if (kind == 0xB0) {
        const uint8_t number = bytes[1];
        if ((number == 64 && bytes[2] < 64) || number == 120 || number == 121 || number >= 123) return MidiRank::kRelease;
    }
    return MidiRank::kPlayed;
}

}  // namespace q3
