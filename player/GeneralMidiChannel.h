#pragma once
// One General MIDI channel as the synthesizer plays it: controls, held and pedal-sustained notes and
// the bend range, turning each MIDI channel message into synthesizer event bytes. The MIDI file
// compiler and the real-time front ends share it; it never allocates, throws, blocks or does I/O.
#include <cstddef>
#include <cstdint>

namespace q3 {

// The synthesizer controllers that carry General MIDI's controls; every patch of a General MIDI
// bank reads them through its modulation entries (the bank's "sharedMod").
inline constexpr int kModulationController = 1;  // MIDI 1, as it is
inline constexpr int kPanController = 2;         // MIDI 10, as it is
inline constexpr int kExpressionController = 3;  // MIDI 11, on the volume curve
inline constexpr int kReverbController = 4;      // MIDI 91, as it is
inline constexpr int kBendController = 6;        // pitch bend: 64 is the centre, one step is 1/32 semitone
inline constexpr int kVolumeController = 7;      // MIDI 7, on the volume curve
// With a General MIDI bank (GeneralMidiProgramMap::bank), controller 3 carries the chorus and
// controller 7 volume and expression together; controller 5 carries whole semitones of the bend.
inline constexpr int kChorusController = 3;      // MIDI 93, as it is
inline constexpr int kCoarseBendController = 5;  // pitch bend: 64 is the centre, one step is a semitone
inline constexpr int kMaxBendRange = 24;         // semitones registered parameter 0 may set

inline constexpr int kDrumChannel = 9;          // MIDI channel 10
inline constexpr int kMidiSpeechChannel = 15;   // MIDI channel 16, the synthesizer's kSpeechChannel

// The volume curve of controllers 7 and 11: value² / 127, rounded, so that the channel gain, which
// follows the synthesizer controller linearly, falls by about 40 × log10(value / 127) dB.
constexpr uint8_t volumeCurve(uint8_t value) { return static_cast<uint8_t>((unsigned(value) * value + 63) / 127); }

// Volume and expression together on that curve: 127 x (volume / 127)^2 x (expression / 127)^2,
// rounded; at least 1 while both are above 0.
constexpr uint8_t volumeCurve(uint8_t volume, uint8_t expression) {
    const unsigned long v = unsigned(volume) * volume * expression * expression;
    const unsigned long q = (v + 127ul * 127 * 127 / 2) / (127ul * 127 * 127);
    return static_cast<uint8_t>(v == 0 ? 0 : q == 0 ? 1 : q);
}

// Note velocity on the same curve, so that the amplitude, which follows the velocity the
// synthesizer receives linearly, falls by 40 x log10(velocity / 127) dB; at least 1.
constexpr uint8_t velocityCurve(uint8_t velocity) {
    return velocity == 0 ? 0 : velocity < 12 ? 1 : volumeCurve(velocity);
}

// Where General MIDI programs and drum notes land among the synthesizer's programs.
struct GeneralMidiProgramMap {
    uint8_t programs[128];   // General MIDI program -> synthesizer program
    uint8_t drumProgram;     // the synthesizer program of the drum channel
    uint8_t drumNotes[128];  // drum note -> note played on the drum program
    // The programs are a General MIDI bank's patches, which read velocity, volume and expression
    // on the curves above, the chorus send on controller 3 and bends of up to kMaxBendRange
    // semitones on controllers 5 and 6. Otherwise (a song's own patches played live) velocity
    // passes as it is, controller 3 carries expression and 7 the volume, and bends reach 2 semitones.
    bool bank;
    int8_t drumLevels[128];  // with a bank: dB added to each drum note's gain, through its velocity
};

// A channel message: status nibble (0x80 note-off, 0x90 note-on, 0xB0 controller, 0xC0 program,
// 0xE0 pitch bend) and its data bytes; b is 0 for a program change.
struct MidiChannelMessage {
    uint8_t kind;
    uint8_t a;
    uint8_t b;
};

// Synthesizer event bytes written into the caller's buffer, each event with its status byte. An
// event that does not fit is dropped with every later one, and `full` says so.
struct EventWriter {
    uint8_t* at;
    uint8_t* end;
    bool full = false;

    void put(uint8_t status, uint8_t a) {
        if (full || end - at < 2) {
            full = true;
            return;
        }
        *at++ = status;
        *at++ = a;
    }
    void put(uint8_t status, uint8_t a, uint8_t b) {
        if (full || end - at < 3) {
            full = true;
            return;
        }
        *at++ = status;
        *at++ = a;
        *at++ = b;
    }
};

class GeneralMidiChannel {
public:
    // The most bytes one flush writes: a program change and the seven controllers.
    static constexpr size_t kMaxFlushBytes = 2 + 7 * 3;

    // Starts the channel as General MIDI resets it, against a synthesizer after init. Its events go
    // to synthesizer channel `channel`; `map` must outlive it (the compiler fills it as it goes).
    void init(int channel, bool drums, const GeneralMidiProgramMap* map);

    // Applies one message and writes every event it causes at once, into a writer with room for
    // maxTakeBytes() + kMaxFlushBytes.
    void apply(const MidiChannelMessage& m, EventWriter& out) {
        take(m, out);
        flush(out);
    }

    // The same in two steps, for a caller that sends one tick's control changes together: take
    // writes the note events at once and keeps program and controller changes for flush, which
    // writes those that differ from what the synthesizer holds (the program first, then controllers
    // 1 to 7; a program change zeroes controllers 1 to 6 in the synthesizer, so they are sent again).
    // take returns false for a controller the mapping does not carry.
    bool take(const MidiChannelMessage& m, EventWriter& out);
    void flush(EventWriter& out);

    // The most bytes the next take can write: every held and sustained note ended, or a note struck
    // again while the pedal holds it.
    size_t maxTakeBytes() const { return 3 * size_t(heldCount + sustainedCount) + 6; }

    // Notes the last take was to end and found no room for: they still count as held (or
    // sustained) until continueRelease writes them. A real-time caller with a fixed buffer hands
    // its events on and calls continueRelease until releasing() is false, then flush.
    bool releasing() const { return releasingAll || (!sustain && sustainedCount != 0); }
    void continueRelease(EventWriter& out);

    int generalMidiProgram() const { return program; }
    // Set once a pitch bend beyond the range the bend controllers reach was limited.
    bool bendLimited = false;
    // Set once registered parameter 0 asked for a bend range above kMaxBendRange.
    bool bendRangeLimited = false;

private:
    uint8_t bankVelocity(uint8_t note, uint8_t velocity) const;
    void noteOff(uint8_t n, EventWriter& out);
    void releaseSustained(EventWriter& out);
    void releaseAll(EventWriter& out);
    void controller(uint8_t number, uint8_t value, EventWriter& out, bool& carried);

    const GeneralMidiProgramMap* map;
    uint8_t noteStatus, programStatus, controlStatus;
    bool drums;
    int program;  // General MIDI program
    uint8_t modulation, pan, expression, volume, reverb, chorus;
    uint16_t bend;
    double bendRange;  // semitones, set by registered parameter 0
    int rpn;           // selected registered parameter (0x3FFF: none)
    int rpnMsb, rpnLsb;
    bool sustain;
    bool openHat;             // drums: an open high hat struck since a closed or pedal one
    uint32_t held[128];       // note-ons not yet ended, per note
    uint32_t sustained[128];  // note-offs waiting for the pedal, per note
    uint32_t heldCount, sustainedCount;
    bool releasingAll;        // all notes off: the held notes end too
    int sentProgram;          // synthesizer program last sent (-1: none yet)
    uint8_t sent[8];          // controller values the synthesizer holds (1..7)
};

}  // namespace q3
