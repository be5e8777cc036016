/*
 * Turns a Standard MIDI File into a q3 song through a General MIDI bank. loadGeneralMidiBank reads
 * the bank JSON through readBank and checks its program table and drum map. It then encodes each
 * named patch once, with the shared modulation entries in front. compileMidiFile walks each MIDI
 * channel that plays notes, tracks its controllers, pedal and bend in a MidiChannelState, and lets
 * a ChannelBuilder emit only the program and controller values that changed at each tick. Image
 * programs are numbered in order of first use, and the finished SongData goes to finishSong.
 */
#include "tools/song/GeneralMidi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "tools/song/MidiFile.h"
#include "tools/song/SourceError.h"

namespace q3 {

// Adding 63 before dividing by 127 rounds to the nearest step: 100 gives (10000 + 63) / 127 = 79,
// 127 gives 127 and 0 gives 0, so the result stays within 0 to 127.
uint8_t volumeCurve(uint8_t value) { return static_cast<uint8_t>((unsigned(value) * value + 63) / 127); }

namespace {

constexpr int kChannels = 16;

// Gives the integer in [lo, hi], or -1 for a non-integer or out-of-range value. The value is read
// as 64 bits first, so a huge number is refused rather than wrapped. Callers pass lo = 0, so -1
// never collides with a valid result.
int numberIn(const Json& v, int lo, int hi) {
    if (!v.is_number_integer()) return -1;
    const auto n = v.get<int64_t>();
    return n >= lo && n <= hi ? static_cast<int>(n) : -1;
}

// Fills the bank's program table and drum map; the patches themselves are looked up by name only
// later. sharedMod and globals are written only when the bank has them, so the caller's defaults
// stand otherwise.
void readBank(SongSources& sources, const std::string& path, GeneralMidiBank& bank, Json& sharedMod, Json& globals) {
    const Json& doc = sources.document(path);
    if (!doc.is_object() || !doc.contains("patches"))
        throw SourceError(path, "/", "a General MIDI bank is an object with \"patches\", \"programs\" and \"drums\"");
    const auto programs = doc.find("programs");
    if (programs == doc.end() || !programs->is_array() || programs->size() != 128)
        throw SourceError(path, "/programs", "expected an array of 128 patch names, one per General MIDI program");
    for (size_t p = 0; p < 128; ++p) {
        if (!(*programs)[p].is_string())
            throw SourceError(path, "/programs/" + std::to_string(p), "expected the name of a patch of this bank");
        bank.programs[p] = (*programs)[p].get<std::string>();
    }
    const auto drums = doc.find("drums");
    if (drums == doc.end() || !drums->is_object() || !drums->contains("patch") || !(*drums)["patch"].is_string())
        throw SourceError(path, "/drums", "expected {\"patch\": NAME, \"notes\": {\"35\": NOTE, ...}}");
    // Every key of "drums" is checked, so a misspelled key is refused instead of passing
    // unnoticed.
    for (const auto& [key, value] : drums->items())
        if (key != "patch" && key != "notes" && key != "comment")
            throw SourceError(path, "/drums/" + key, "unknown key \"" + key + "\"; allowed: patch, notes, comment");
    bank.drumPatch = (*drums)["patch"].get<std::string>();
    // Identity first: a drum note that "notes" does not list plays unchanged on the drum patch.
    for (int n = 0; n < 128; ++n) bank.drumNotes[n] = static_cast<uint8_t>(n);
    if (const auto notes = drums->find("notes"); notes != drums->end()) {
        if (!notes->is_object()) throw SourceError(path, "/drums/notes", "expected an object {\"35\": NOTE, ...}");
        for (const auto& [key, value] : notes->items()) {
            const std::string where = "/drums/notes/" + key;
            size_t used = 0;
            int from = -1;
            try {
                // stoi reports in used how far it read. "35x" gives used 2 of 3 and is refused,
                // and "-1" fails the range test. An empty or overflowing key throws, which leaves
                // from at -1 or used at 0, and the test below then refuses it.
                from = std::stoi(key, &used);
            } catch (const std::exception&) {
            }
            if (used != key.size() || from < 0 || from > 127) throw SourceError(path, where, "expected a note number 0 to 127 as the key");
            const int to = numberIn(value, 0, 127);
            if (to < 0) throw SourceError(path, where, "expected a note number 0 to 127");
            // "35" and "035" both land on note 35; whichever key is visited last wins.
            bank.drumNotes[from] = static_cast<uint8_t>(to);
        }
    }
    if (const auto mod = doc.find("sharedMod"); mod != doc.end()) {
        if (!mod->is_array()) throw SourceError(path, "/sharedMod", "expected an array of modulation entries");
        sharedMod = *mod;
    }
    if (const auto g = doc.find("globals"); g != doc.end()) globals = *g;
}

// Events of one output channel, built tick by tick.
class ChannelBuilder {
public:
    // Events are appended straight into the SongData channel, in the order note and flush are
    // called.
    ChannelEvents& out;
    // Index 0 is unused so that indices match the image controller numbers; flush sends only
    // entries that differ from sent, so setting the same value every tick emits nothing.
    std::array<uint8_t, 8> wanted{};  // desired value per image controller (index 1..7)
    int wantedProgram = 0;           // image program

    explicit ChannelBuilder(ChannelEvents& events) : out(events) {}

    // Velocity 0 stands for a note-off; noteOff and releaseAll use it that way.
    void note(uint32_t tick, uint8_t n, uint8_t velocity) { out.notes.push_back({tick, n, velocity}); }

    // Sends what changed at `tick`. The player hands a tick's program first, then its controllers,
    // then its notes; a program change zeroes controllers 1 to 6 in the synthesizer, so they are sent again.
    void flush(uint32_t tick) {
        // sentProgram starts at -1, so the first flush always emits a program, even program 0.
        if (wantedProgram != sentProgram) {
            out.programs.push_back({tick, static_cast<uint8_t>(wantedProgram)});
            sentProgram = wantedProgram;
            // Controller 7 is not reset here, so volume is resent only when its own value changes.
            for (int k = 1; k <= 6; ++k) sent[k] = 0;
        }
        // The General MIDI mapping never sets controller 5, so wanted[5] and sent[5] stay 0 and
        // nothing is emitted for it; out.controllers counts from 0, hence k - 1.
        for (int k = 1; k <= 7; ++k)
            if (wanted[k] != sent[k]) {
                out.controllers[k - 1].push_back({tick, wanted[k]});
                sent[k] = wanted[k];
            }
    }

private:
    int sentProgram = -1;
    // Because index 7 starts at 127, the default volume of 100 (79 on the curve) is emitted at the
    // first flush, while a volume of 127 emits nothing.
    std::array<uint8_t, 8> sent = {0, 0, 0, 0, 0, 0, 0, 127};  // the synthesizer's state after init
};

// The state of one MIDI channel while its messages are read.
struct MidiChannelState {
    // These defaults stand until the file sets a controller, and update reads them even on a
    // channel that never sends one.
    uint8_t modulation = 0, pan = 64, expression = 127, volume = 100, reverb = 40;
    // 14-bit bend: 0 is full down, 8192 the centre, 16383 full up.
    uint16_t bend = 8192;
    double bendRange = 2.0;     // semitones, set by registered parameter 0
    int rpn = 0x3FFF;           // selected registered parameter (none)
    // Both halves start at 127, so rpn = 127 << 7 | 127 = 0x3FFF until controllers 101 and 100
    // select a parameter.
    int rpnMsb = 127, rpnLsb = 127;
    bool sustain = false;
    // Counts rather than flags, so two overlapping note-ons of one key need two releases before
    // the key counts as released.
    std::map<uint8_t, int> held;     // note -> note-ons not yet ended
    // A multiset, so a key deferred twice gets two note-offs when the pedal lifts.
    std::multiset<uint8_t> sustained;  // notes whose note-off waits for the pedal
};

}  // namespace

GeneralMidiBank loadGeneralMidiBank(const std::string& bankSource, const SourceReader& read) {
    GeneralMidiBank bank;
    // The normalized path is the name errors show and the key SongSources caches the bank under,
    // so "./banks/gm.json" and "banks/gm.json" are one file.
    bank.path = std::filesystem::path(bankSource).lexically_normal().string();
    SongSources sources(read);
    Json sharedMod = Json::array(), globals = Json::object();
    readBank(sources, bank.path, bank, sharedMod, globals);
    // Every patch the bank names, encoded with the shared modulation entries in front, so a
    // fault in the bank shows whatever the file plays.
    for (size_t p = 0; p <= 128; ++p) {
        // Index 128 stands for the drum patch, so one loop covers the 128 programs and the drum
        // channel.
        const std::string& name = p < 128 ? bank.programs[p] : bank.drumPatch;
        // A patch named by several programs is encoded once, at its first program.
        if (bank.patches.count(name)) continue;
        // "#NAME" names a patch of the bank file itself. The place passed is the program slot, so
        // a name the bank lacks is reported there; the returned place is where the patch lives.
        auto [patch, at] = sources.resolvedEntry(Json("#" + name),
                                                 JsonPlace{bank.path, p < 128 ? "/programs/" + std::to_string(p) : "/drums/patch"});
        Json mod = sharedMod;  // first, so that a patch's own entries can refine what they set
        // The patch's own mod list comes from its resolved form, with its bases already merged in.
        if (patch.contains("mod"))
            for (const auto& e : patch["mod"]) mod.push_back(e);
        patch["mod"] = mod;
        bank.patches[name] = encodePatch(patch, at);
    }
    bank.globals = encodeGlobals(globals, JsonPlace{bank.path, "/globals"});
    // The bank file and every file its patches' bases pulled in, in first-read order.
    bank.inputs = sources.inputs;
    return bank;
}

CompiledSong compileMidiFile(const std::string& midiPath, const std::string& bankSource, const SourceReader& read,
                             int32_t rate) {
    // Reads and encodes the whole bank on every call; to compile several files, load the bank once
    // and use the other overload.
    return compileMidiFile(midiPath, loadGeneralMidiBank(bankSource, read), read, rate);
}

CompiledSong compileMidiFile(const std::string& midiPath, const GeneralMidiBank& bank, const SourceReader& read,
                             int32_t rate) {
    CompiledSong out;
    // Inputs list the bank's files first, then the MIDI file.
    out.inputs = bank.inputs;
    const auto midiBytes = read(midiPath);
    out.inputs.push_back(midiPath);
    MidiImport midi;
    try {
        midi = readMidiFile(midiBytes.data(), midiBytes.size(), true);
    } catch (const MidiError& e) {
        throw SourceError(midiPath, "", e.what());
    }
    // Meta events, system exclusive and foreign chunks carry nothing a General MIDI render plays.
    for (const auto& w : midi.warnings)
        if (w.rfind("meta event", 0) != 0 && w.rfind("system exclusive", 0) != 0 && w.rfind("chunk", 0) != 0)
            out.warnings.push_back(midiPath + ": " + w);

    SongData song;
    song.ticksPerBeat = midi.song.ticksPerBeat;
    song.tempos = midi.song.tempos;

    // A channel counts as playing only if it has a note-on of non-zero velocity.
    std::array<bool, kChannels> hasNotes{};
    for (int c = 0; c < kChannels; ++c)
        for (const MidiMessage& m : midi.messages[c])
            if (m.kind == 0x90 && m.b > 0) hasNotes[c] = true;

    // Where each MIDI channel goes. The speech channel's notes move to a channel the file leaves free.
    std::array<int, kChannels> target{};
    for (int c = 0; c < kChannels; ++c) target[c] = c;
    if (hasNotes[kMidiSpeechChannel]) {
        int freeChannel = -1;
        // Takes the lowest channel below 16 that is neither the drum channel nor playing: with
        // channels 1 to 3 and 10 in use, channel 16 moves to channel 4. That channel has no notes,
        // so its own messages are dropped below, and no two channels share a target.
        for (int c = 0; c < kMidiSpeechChannel && freeChannel < 0; ++c)
            if (c != kDrumChannel && !hasNotes[c]) freeChannel = c;
        if (freeChannel >= 0) {
            target[kMidiSpeechChannel] = freeChannel;
            out.warnings.push_back(midiPath + ": MIDI channel 16 plays on channel " + std::to_string(freeChannel + 1) +
                                   ": channel 16 is the speech channel, whose notes sound only through the speech filter");
        } else {
            out.warnings.push_back(midiPath + ": MIDI channel 16 keeps its notes and will sound muffled or silent: it is the "
                                   "speech channel, whose notes pass through the speech filter, and the file leaves no "
                                   "other melodic channel free to take them");
        }
    }

    std::vector<std::string> patchNames;  // image program -> bank patch
    // Numbers image programs in order of first use: the first patch any channel asks for becomes
    // program 0.
    const auto imageProgram = [&](const std::string& name) {
        const auto it = std::find(patchNames.begin(), patchNames.end(), name);
        if (it != patchNames.end()) return static_cast<int>(it - patchNames.begin());
        patchNames.push_back(name);
        return static_cast<int>(patchNames.size() - 1);
    };

    std::map<std::string, uint32_t> ignored;  // kind -> count
    bool bendLimited = false;
    for (int c = 0; c < kChannels; ++c) {
        const auto& messages = midi.messages[c];
        // A channel without sounding notes is skipped whole, its programs and controllers
        // included.
        if (!hasNotes[c]) {
            if (!messages.empty())
                out.warnings.push_back(midiPath + ": MIDI channel " + std::to_string(c + 1) + " has no notes: its " +
                                       std::to_string(messages.size()) + " events are dropped");
            continue;
        }
        const bool drums = c == kDrumChannel;
        ChannelBuilder ch(song.channels[target[c]]);
        MidiChannelState st;
        int gmProgram = 0;

        // Rebuilds every wanted value from the channel state, and flush sends only what differs.
        // Drums always use the drum patch and stay at bend centre 64.
        const auto update = [&] {
            ch.wantedProgram = imageProgram(drums ? bank.drumPatch : bank.programs[gmProgram]);
            ch.wanted[kModulationController] = st.modulation;
            ch.wanted[kPanController] = st.pan;
            ch.wanted[kExpressionController] = volumeCurve(st.expression);
            ch.wanted[kReverbController] = st.reverb;
            ch.wanted[kVolumeController] = volumeCurve(st.volume);
            int bend = 64;
            if (!drums) {
                // One step is 1/32 semitone, so 0 to 127 spans -2 to just under +2 semitones. Bend
                // 16383 at range 2 gives about 1.9998 semitones; 64 + 63.99 rounds to 128, which
                // is not flagged but clamps to 127. At range 12 the same bend gives about 448,
                // which is flagged.
                const double semitones = (int(st.bend) - 8192) / 8192.0 * st.bendRange;
                const long steps = std::lround(64.0 + semitones * 32.0);
                if (steps < 0 || steps > 128) bendLimited = true;  // 128 is the top of the range, one step short
                bend = static_cast<int>(std::clamp(steps, 0L, 127L));
            }
            ch.wanted[kBendController] = static_cast<uint8_t>(bend);
        };
        // Emits the note-off and forgets one outstanding note-on of the key, dropping its entry
        // when the count reaches 0.
        const auto noteOff = [&](uint32_t tick, uint8_t n) {
            ch.note(tick, n, 0);
            if (auto it = st.held.find(n); it != st.held.end() && --it->second == 0) st.held.erase(it);
        };
        // Drum notes never get a note-off, so only their counts are cleared. A melodic channel
        // ends every pedal-held note, then each held key as many times as it was struck. The
        // sustain flag itself stays as it was.
        const auto releaseAll = [&](uint32_t tick) {
            if (drums) {
                st.held.clear();
                return;
            }
            for (uint8_t n : st.sustained) ch.note(tick, n, 0);
            st.sustained.clear();
            // A copy, because noteOff erases entries of st.held while the loop walks it.
            const auto held = st.held;
            for (const auto& [n, count] : held)
                for (int i = 0; i < count; ++i) noteOff(tick, n);
        };

        // When the first event comes after tick 0, the channel's starting program and controllers
        // are set at tick 0; otherwise the loop's first flush does this. messages is not empty,
        // since the channel has notes.
        if (messages.front().tick > 0) {
            update();
            ch.flush(0);
        }
        // All messages of one tick change the state before a single update and flush, so only a
        // controller's last value within a tick is sent.
        for (size_t i = 0; i < messages.size();) {
            const uint32_t tick = messages[i].tick;
            for (; i < messages.size() && messages[i].tick == tick; ++i) {
                const MidiMessage& m = messages[i];
                switch (m.kind) {
                case 0x90: {
                    // Drum notes go through the bank's drum map first, so held counts the mapped
                    // note.
                    const uint8_t n = drums ? bank.drumNotes[m.a] : m.a;
                    // Velocity 0 releases the key; a release of a key that is not held sends
                    // nothing.
                    if (m.b == 0) {
                        if (drums) {  // drums ring out by their own decay
                            if (auto it = st.held.find(n); it != st.held.end() && --it->second == 0) st.held.erase(it);
                        } else if (st.sustain && st.held.count(n)) {
                            // With the pedal down the note-off is deferred: the key leaves held
                            // and joins sustained until the pedal lifts or the key is struck
                            // again.
                            if (auto it = st.held.find(n); --it->second == 0) st.held.erase(it);
                            st.sustained.insert(n);
                        } else if (st.held.count(n)) {
                            noteOff(tick, n);
                        }
                        break;
                    }
                    // A key struck again while the pedal holds it ends the held sound first.
                    if (auto it = st.sustained.find(n); it != st.sustained.end()) {
                        st.sustained.erase(it);
                        ch.note(tick, n, 0);
                    }
                    ch.note(tick, n, m.b);
                    ++st.held[n];
                    break;
                }
                case 0xC0:
                    // The drum channel keeps the drum patch whatever program the file selects.
                    if (!drums) gmProgram = m.a;
                    break;
                // a carries the low 7 bits and b the high 7: a = 0, b = 64 gives 8192, the centre.
                case 0xE0: st.bend = static_cast<uint16_t>(m.a | m.b << 7); break;
                case 0xB0:
                    switch (m.a) {
                    case 1: st.modulation = m.b; break;
                    case 7: st.volume = m.b; break;
                    case 10: st.pan = m.b; break;
                    case 11: st.expression = m.b; break;
                    case 91: st.reverb = m.b; break;
                    case 64:
                        // Values 64 to 127 press the pedal; lifting it ends every deferred note at
                        // this tick.
                        st.sustain = m.b >= 64;
                        if (!st.sustain) {
                            for (uint8_t n : st.sustained) ch.note(tick, n, 0);
                            st.sustained.clear();
                        }
                        break;
                    // Only the pair 101 = 0, 100 = 0 selects the bend range; any other selection
                    // leaves data entry without effect.
                    case 101: st.rpnMsb = m.b; st.rpn = st.rpnMsb << 7 | st.rpnLsb; break;
                    case 100: st.rpnLsb = m.b; st.rpn = st.rpnMsb << 7 | st.rpnLsb; break;
                    case 6:
                        // Data entry MSB sets the whole semitones and keeps the cents: range 2.5
                        // with data 12 becomes 12.5.
                        if (st.rpn == 0) st.bendRange = m.b + (st.bendRange - std::floor(st.bendRange));
                        break;
                    case 38:
                        // Data entry LSB sets the cents, capped at 99: range 12.0 with data 50
                        // becomes 12.5.
                        if (st.rpn == 0) st.bendRange = std::floor(st.bendRange) + std::min<int>(m.b, 99) / 100.0;
                        break;
                    case 98:
                    case 99: st.rpn = 0x3FFF; break;  // a non-registered parameter takes the data entry
                    case 121:
                        // Volume, pan, reverb and the bend range survive this reset.
                        st.modulation = 0;
                        st.expression = 127;
                        st.bend = 8192;
                        st.rpn = 0x3FFF;
                        st.sustain = false;
                        for (uint8_t n : st.sustained) ch.note(tick, n, 0);
                        st.sustained.clear();
                        break;
                    case 120:
                    case 123:
                    case 124:
                    case 125:
                    case 126:
                    // All sound off, all notes off and the mode messages all end every sounding
                    // note alike.
                    case 127: releaseAll(tick); break;
                    // Other controller numbers are counted per event and dropped. Message kinds
                    // other than the four handled change nothing and are not counted.
                    default: ++ignored["controller " + std::to_string(m.a)];
                    }
                    break;
                }
            }
            update();
            ch.flush(tick);
        }
    }
    for (const auto& [kind, count] : ignored)
        out.warnings.push_back(midiPath + ": " + kind + ": " + std::to_string(count) + (count == 1 ? " event" : " events") +
                               " ignored (the General MIDI mapping carries controllers 1, 7, 10, 11, 64, 91, the bend "
                               "range and the channel-mode messages)");
    // One warning for the whole file if any melodic channel's bend went past step 128.
    if (bendLimited)
        out.warnings.push_back(midiPath + ": pitch bends beyond 2 semitones are limited to 2 semitones");

    // A file without notes plays silence for its length: the image needs program 0 and an event
    // at the end, the tempo in force repeated.
    if (patchNames.empty()) {
        // patchNames is empty only when no channel had a sounding note, because update runs on
        // every channel that has one.
        patchNames.push_back(bank.programs[0]);
        if (song.tempos.empty() || song.tempos.back().tick < midi.endTick) {
            // 500000 microseconds per beat is the Standard MIDI File default tempo; otherwise the
            // last tempo is repeated at the end tick.
            TempoEvent end = song.tempos.empty() ? TempoEvent{0, 500000} : song.tempos.back();
            end.tick = midi.endTick;
            song.tempos.push_back(end);
        }
    }
    // Every name came from the bank's programs or drum patch, all of which loadGeneralMidiBank
    // encoded, so at finds it.
    for (const std::string& name : patchNames) song.patches.push_back(bank.patches.at(name));
    out.patchNames = patchNames;
    song.globals = bank.globals;

    finishSong(std::move(song), bank.path, midiPath, rate, out);
    return out;
}

}  // namespace q3
