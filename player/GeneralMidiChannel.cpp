#include "player/GeneralMidiChannel.h"

#include <cmath>

namespace q3 {

namespace {

constexpr int kNoParameter = 0x3FFF;

}  // namespace

void GeneralMidiChannel::init(int channel, bool isDrums, const GeneralMidiProgramMap* programMap) {
    map = programMap;
    noteStatus = static_cast<uint8_t>(0x90 | (channel & 0x0F));
    programStatus = static_cast<uint8_t>(0xC0 | (channel & 0x0F));
    controlStatus = static_cast<uint8_t>(0xB0 | (channel & 0x0F));
    drums = isDrums;
    program = 0;
    modulation = 0;
    pan = 64;
    expression = 127;
    volume = 100;
    reverb = 40;
    chorus = 0;
    bend = 8192;
    bendRange = 2.0;
    rpn = kNoParameter;
    rpnMsb = rpnLsb = 127;
    sustain = false;
    openHat = false;
    for (int n = 0; n < 128; ++n) held[n] = sustained[n] = 0;
    heldCount = sustainedCount = 0;
    releasingAll = false;
    sentProgram = -1;
    for (int k = 0; k < 7; ++k) sent[k] = 0;
    sent[7] = 127;  // the synthesizer's state after init
    bendLimited = false;
    bendRangeLimited = false;
}

// A note's velocity as a bank's patches read it: on the volume curve, a drum note's level added
// (at most 127, at least 1).
uint8_t GeneralMidiChannel::bankVelocity(uint8_t note, uint8_t velocity) const {
    const uint8_t v = velocityCurve(velocity);
    if (!drums || map->drumLevels[note] == 0) return v;
    const long scaled = std::lround(v * std::pow(10.0, map->drumLevels[note] / 20.0));
    return static_cast<uint8_t>(scaled < 1 ? 1 : scaled > 127 ? 127 : scaled);
}

void GeneralMidiChannel::noteOff(uint8_t n, EventWriter& out) {
    out.put(noteStatus, n, 0);
    if (held[n] != 0) {
        --held[n];
        --heldCount;
    }
}

// A note stops counting once its note-off is written: when the writer fills, the rest still count.
void GeneralMidiChannel::releaseSustained(EventWriter& out) {
    for (int n = 0; n < 128; ++n)
        while (sustained[n] != 0) {
            out.put(noteStatus, static_cast<uint8_t>(n), 0);
            if (out.full) return;
            --sustained[n];
            --sustainedCount;
        }
}

// All notes off and its kin: drums ring out by their own decay; melodic notes end, those the pedal
// holds first.
void GeneralMidiChannel::releaseAll(EventWriter& out) {
    if (drums) {
        for (int n = 0; n < 128; ++n) held[n] = 0;
        heldCount = 0;
        return;
    }
    releasingAll = true;
    continueRelease(out);
}

void GeneralMidiChannel::continueRelease(EventWriter& out) {
    if (releasingAll || !sustain) releaseSustained(out);
    if (!releasingAll || out.full) return;
    for (int n = 0; n < 128; ++n)
        while (held[n] != 0) {
            out.put(noteStatus, static_cast<uint8_t>(n), 0);
            if (out.full) return;
            --held[n];
            --heldCount;
        }
    releasingAll = false;
}

void GeneralMidiChannel::controller(uint8_t number, uint8_t value, EventWriter& out, bool& carried) {
    switch (number) {
    case 1: modulation = value; break;
    case 7: volume = value; break;
    case 10: pan = value; break;
    case 11: expression = value; break;
    case 91: reverb = value; break;
    case 93:
        if (!map->bank) carried = false;
        chorus = value;
        break;
    case 64:
        sustain = value >= 64;
        if (!sustain) releaseSustained(out);
        break;
    case 101: rpnMsb = value; rpn = rpnMsb << 7 | rpnLsb; break;
    case 100: rpnLsb = value; rpn = rpnMsb << 7 | rpnLsb; break;
    case 6:
        if (rpn == 0) {
            const int most = map->bank ? kMaxBendRange : 127;
            if (value > most) bendRangeLimited = true;
            bendRange = (value > most ? most : value) + (bendRange - std::floor(bendRange));
            if (bendRange > most) bendRange = most;
        }
        break;
    case 38:
        if (rpn == 0 && (!map->bank || bendRange < kMaxBendRange))
            bendRange = std::floor(bendRange) + (value < 99 ? value : 99) / 100.0;
        break;
    case 98:
    case 99: rpn = kNoParameter; break;  // a non-registered parameter takes the data entry
    case 121:  // reset all controllers
        modulation = 0;
        expression = 127;
        bend = 8192;
        rpn = kNoParameter;
        sustain = false;
        releaseSustained(out);
        break;
    case 120:
    case 123:
    case 124:
    case 125:
    case 126:
    case 127: releaseAll(out); break;
    default: carried = false;
    }
}

bool GeneralMidiChannel::take(const MidiChannelMessage& m, EventWriter& out) {
    bool carried = true;
    switch (m.kind) {
    case 0x80:
    case 0x90: {
        const uint8_t n = static_cast<uint8_t>((drums ? map->drumNotes[m.a & 0x7F] : m.a) & 0x7F);
        if (m.kind == 0x80 || m.b == 0) {
            if (held[n] == 0) break;
            if (drums) {  // drums ring out by their own decay
                --held[n];
                --heldCount;
            } else if (sustain) {
                --held[n];
                --heldCount;
                ++sustained[n];
                ++sustainedCount;
            } else {
                noteOff(n, out);
            }
            break;
        }
        // A key struck again while the pedal holds it ends the held sound first.
        if (sustained[n] != 0) {
            --sustained[n];
            --sustainedCount;
            out.put(noteStatus, n, 0);
        }
        // Closed and pedal high hats (42, 44) end an open one (46), as a drummer's foot does.
        if (drums && map->bank && (m.a == 42 || m.a == 44) && openHat) {
            out.put(noteStatus, map->drumNotes[46], 0);
            openHat = false;
        }
        if (m.a == 46) openHat = true;
        out.put(noteStatus, n, map->bank ? bankVelocity(m.a & 0x7F, m.b) : m.b);
        ++held[n];
        ++heldCount;
        break;
    }
    case 0xC0:
        if (!drums) program = m.a & 0x7F;
        break;
    case 0xE0: bend = static_cast<uint16_t>(m.a | m.b << 7); break;
    case 0xB0: controller(m.a, m.b, out, carried); break;
    default: break;

    }
    return carried;
}

void GeneralMidiChannel::flush(EventWriter& out) {
    uint8_t wanted[8];
    wanted[kModulationController] = modulation;
    wanted[kPanController] = pan;
    wanted[kReverbController] = reverb;
    // Pitch bend in 1/32 semitones: the fine controller alone within its reach, otherwise whole
    // semitones on the coarse one (a General MIDI bank's patches read both) and the rest on the fine.
    long steps = 0;
    if (!drums) {
        const double semitones = (int(bend) - 8192) / 8192.0 * bendRange;
        steps = std::lround(semitones * 32.0);
    }
    long coarse = 0;
    if (map->bank) {
        wanted[kChorusController] = chorus;
        wanted[kVolumeController] = volumeCurve(volume, expression);
        if (steps < -64 || steps > 63) coarse = std::lround(steps / 32.0);
        wanted[kCoarseBendController] = static_cast<uint8_t>(64 + coarse);  // |coarse| <= 24
    } else {
        wanted[kExpressionController] = volumeCurve(expression);
        wanted[kVolumeController] = volumeCurve(volume);
        wanted[5] = 0;  // carries nothing: stays at the 0 of init and program change
        if (steps < -64 || steps > 64) bendLimited = true;  // 64 is the top of the range, one step short
    }
    const long fine = 64 + steps - 32 * coarse;
    wanted[kBendController] = static_cast<uint8_t>(fine < 0 ? 0 : fine > 127 ? 127 : fine);

    const int wantedProgram = drums ? map->drumProgram : map->programs[program];
    if (wantedProgram != sentProgram) {
        out.put(programStatus, static_cast<uint8_t>(wantedProgram));
        sentProgram = wantedProgram;
        for (int k = 1; k <= 6; ++k) sent[k] = 0;
    }
    for (int k = 1; k <= 7; ++k)
        if (wanted[k] != sent[k]) {
            out.put(controlStatus, static_cast<uint8_t>(k), wanted[k]);
            sent[k] = wanted[k];
        }
}

}  // namespace q3
