#pragma once
// Standard MIDI File reading and writing for the song toolchain: a checked reader that turns
// format 0 and 1 files into per-channel event lists, and a writer for the way back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "song/SongData.h"

namespace q3 {

// A file the reader cannot take; `offset` is the byte where the problem lies.
struct MidiError : std::runtime_error {
    MidiError(size_t at, const std::string& what)
        : std::runtime_error("offset " + std::to_string(at) + ": " + what), offset(at), detail(what) {}
    size_t offset;
    std::string detail;  // the message without the offset
};

// A channel message as the file holds it, for callers that map MIDI onto a song themselves.
struct MidiMessage {
    uint32_t tick;
    uint8_t kind;  // 0x90 note (note-off as velocity 0), 0xB0 controller, 0xC0 program, 0xE0 pitch bend
    uint8_t a;     // note, controller number, program, or the low 7 bits of a pitch bend
    uint8_t b;     // velocity, controller value, or the high 7 bits of a pitch bend; 0 for a program
    bool operator==(const MidiMessage&) const = default;
};

struct MidiImport {
    uint16_t format = 0;
    uint16_t trackCount = 0;
    // ticksPerBeat, tempos and channels are filled; songLength, globals, patches and texts are not.
    // With `allMessages` the channels' lists stay empty and `messages` holds the channel events.
    SongData song;
    // With `allMessages`: per channel, every note, controller (any number), program and pitch-bend
    // message, merged in the order the channels' lists would have.
    std::array<std::vector<MidiMessage>, 16> messages;
    // The tick of the last end-of-track event: where the music ends.
    uint32_t endTick = 0;
    // One line per kind of event that the image cannot hold and that was dropped.
    std::vector<std::string> warnings;
};

// Reads a format 0 or 1 file. Events of all tracks are merged per channel: by tick, and at one
// tick in track order, then file order. Note-off (and note-on with velocity 0) become note
// events of velocity 0; tempo and time-signature meta events become global events, one per
// tick at which either occurs, carrying the tempo and time signature in force after that tick.
// With `allMessages`, channel events go to `messages` instead (controllers of every number kept,
// channels without notes kept too); key and channel pressure are still dropped with a warning.
MidiImport readMidiFile(const uint8_t* data, size_t size, bool allMessages = false);

// Writes a format 1 file: a tempo track with the global events, then one track per channel that
// has notes. The file reads back into the same lists. Raises MidiError (offset 0) for data that
// the format cannot carry (ticksPerBeat above 32767, a tempo above 16777215, a time-signature
// denominator that is not a power of two).
std::vector<uint8_t> writeMidiFile(const SongData& song);

}  // namespace q3
