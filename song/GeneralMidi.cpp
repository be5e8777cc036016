/*
 * Turns a Standard MIDI File into a compiled song by way of a General MIDI bank: a JSON document
 * that names a patch for each of the 128 programs and for the drum kit, and whose patches are
 * encoded once when the bank loads. compileMidiFile reads the MIDI file, moves the speech
 * channel's notes to a free channel when it can, and runs each channel that sounds notes through a
 * GeneralMidiChannel, whose written bytes appendEvents decodes into that channel's event lists.
 * One ProgramAssignment, shared by all channels, numbers bank patches in order of first use and
 * holds the program map the channels read. Dropped controllers, bend limits and empty channels
 * become warnings before finishSong completes the result.
 */
#include "song/GeneralMidi.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>

#include "song/MidiFile.h"
#include "song/SourceError.h"

namespace q3 {

namespace {

constexpr int kChannels = 16;

// Fills the bank's program names, drum patch, drum note map and drum levels from the document;
// sharedMod and globals are replaced only when the document has those keys, so the caller passes
// its defaults in.
void readBank(SongSources& sources, const std::string& path, GeneralMidiBank& bank, Json& sharedMod, Json& globals) {
    const Json& doc = sources.document(path);
    if (!doc.is_object() || !doc.contains("patches"))
        throw SourceError(path, "/", "a General MIDI bank is an object with \"patches\", \"programs\" and \"drums\"");
    const auto programs = doc.find("programs");
    // Exactly 128 names, one for each program 0 to 127; a shorter or longer array is rejected, not
    // padded or cut.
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
    // Any key under drums beyond the four allowed is an error, so a misspelt key fails instead of
    // being ignored.
    for (const auto& [key, value] : drums->items())
        if (key != "patch" && key != "notes" && key != "levels" && key != "comment")
            throw SourceError(path, "/drums/" + shownInput(key),
                              "unknown key \"" + shownInput(key) + "\"; allowed: patch, notes, levels, comment");
    bank.drumPatch = (*drums)["patch"].get<std::string>();
    // Identity default: a drum note the "notes" object leaves out plays the kit note of the same
    // number.
    for (int n = 0; n < 128; ++n) bank.drumNotes[n] = static_cast<uint8_t>(n);
    // {"35": NOTE, ...} and {"35": DB, ...}: the kit note each drum note plays, and its level.
    const auto readNotes = [&](const char* name, int lo, int hi, const char* what,
                               const std::function<void(int, int)>& store) {
        const auto notes = drums->find(name);
        // An absent object keeps the defaults; a present one must map whole decimal note numbers
        // to integers in lo to hi.
        if (notes == drums->end()) return;
        if (!notes->is_object())
            throw SourceError(path, std::string("/drums/") + name, std::string("expected an object {\"35\": ") + what + ", ...}");
        for (const auto& [key, value] : notes->items()) {
            const std::string where = std::string("/drums/") + name + "/" + key;
            size_t used = 0;
            int from = -1;
            try {
                // stoi reports in used how many characters it parsed, so "35x" gives used 2 of 3
                // and is rejected below; text it cannot parse throws, leaving from at -1, which is
                // rejected too.
                from = std::stoi(key, &used);
            } catch (const std::exception&) {
            }
            if (used != key.size() || from < 0 || from > 127) throw SourceError(path, where, "expected a note number 0 to 127 as the key");
            // Non-integers such as 3.5 and values outside the range, such as a level of 13 dB, are
            // errors.
            if (!value.is_number_integer() || value.get<int64_t>() < lo || value.get<int64_t>() > hi)
                throw SourceError(path, where, std::string("expected ") + what + " " + std::to_string(lo) + " to " + std::to_string(hi));
            store(from, static_cast<int>(value.get<int64_t>()));
        }
    };
    readNotes("notes", 0, 127, "a note number", [&](int from, int to) { bank.drumNotes[from] = static_cast<uint8_t>(to); });
    readNotes("levels", -40, 12, "a level in dB", [&](int from, int db) { bank.drumLevels[from] = static_cast<int8_t>(db); });
    if (const auto mod = doc.find("sharedMod"); mod != doc.end()) {
        if (!mod->is_array()) throw SourceError(path, "/sharedMod", "expected an array of modulation entries");
        // The entries are kept as they stand; they are checked only when encoded in front of each
        // patch.
        sharedMod = *mod;
    }
    // Accepted as any JSON value here; encodeGlobals checks it when the bank loads.
    if (const auto g = doc.find("globals"); g != doc.end()) globals = *g;
}

// What a controller the mapping leaves out does, for the warning that names it.
std::string controllerName(int number) {
    // Only the numbers listed get a description; any other controller gets an empty suffix and its
    // warning shows the number alone.
    switch (number) {
    case 0: case 32: return " (bank select: the bank has one instrument per program)";
    case 5: case 65: case 84: return " (portamento)";
    case 66: return " (sostenuto pedal)";
    case 67: return " (soft pedal)";
    case 71: return " (filter resonance)";
    case 72: return " (release time)";
    case 73: return " (attack time)";
    case 74: return " (brightness)";
    case 94: case 95: return " (celeste and phaser depth)";
    default: return "";
    }
}

// Appends the synthesizer events a General MIDI channel wrote to a channel's event lists at `tick`.
void appendEvents(const uint8_t* p, const uint8_t* end, uint32_t tick, ChannelEvents& out) {
    // The status byte's high nibble sets each event's length: a note takes 3 bytes, a program 2,
    // and any other status is read as a 3-byte controller.
    while (p < end) {
        switch (p[0] & 0xF0) {
        case 0x90:
            out.notes.push_back({tick, p[1], p[2]});
            p += 3;
            break;
        case 0xC0:
            out.programs.push_back({tick, p[1]});
            p += 2;
            break;
        default:  // 0xB0, controllers 1 to 7
            // The controller number indexes from zero, so controller 1 lands in controllers[0] and
            // 7 in controllers[6].
            out.controllers[p[1] - 1].push_back({tick, p[2]});
            p += 3;
            break;
        }
    }
}

// Where each MIDI channel goes. The speech channel's notes move to a channel the file leaves free.
std::array<int, kChannels> channelTargets(const std::array<bool, kChannels>& hasNotes, const std::string& midiPath,
                                          std::vector<std::string>& warnings) {
    // Every channel plays on its own number unless the speech channel is moved below.
    std::array<int, kChannels> target{};
    for (int c = 0; c < kChannels; ++c) target[c] = c;
    // A speech channel without sounding notes stays where it is and draws no warning.
    if (!hasNotes[kMidiSpeechChannel]) return target;
    int freeChannel = -1;
    // Only channels below the speech channel are tried, lowest first, skipping the drums; if
    // indices 0 to 2 have notes and 3 has none, the notes move to index 3, reported as channel 4.
    for (int c = 0; c < kMidiSpeechChannel && freeChannel < 0; ++c)
        if (c != kDrumChannel && !hasNotes[c]) freeChannel = c;
    if (freeChannel >= 0) {
        target[kMidiSpeechChannel] = freeChannel;
        warnings.push_back(midiPath + ": MIDI channel 16 plays on channel " + std::to_string(freeChannel + 1) +
                           ": channel 16 is the speech channel, whose notes sound only through the speech filter");
    } else {
        warnings.push_back(midiPath + ": MIDI channel 16 keeps its notes and will sound muffled or silent: it is the "
                           "speech channel, whose notes pass through the speech filter, and the file leaves no "
                           "other melodic channel free to take them");
    }
    return target;
}

// The song's programs: bank patches in order of first use, and where General MIDI's programs and
// drum notes land among them.
struct ProgramAssignment {
    // A reference to the caller's bank, which must outlive this object.
    const GeneralMidiBank& bank;
    // The index is the image program number, so the order of first use sets the numbers.
    std::vector<std::string> patchNames;  // image program -> bank patch
    // The channels read this map through the pointer ch.init receives, so what assign writes
    // reaches them.
    GeneralMidiProgramMap map{};

    explicit ProgramAssignment(const GeneralMidiBank& b) : bank(b) {
        map.bank = true;
        // Drum notes and levels are copied once; only the program entries and drumProgram change
        // afterwards.
        for (int n = 0; n < 128; ++n) {
            map.drumNotes[n] = bank.drumNotes[n];
            map.drumLevels[n] = bank.drumLevels[n];
        }
    }
    uint8_t imageProgram(const std::string& name) {
        // A patch named by several programs gets one image program: if programs 0 and 1 both name
        // the same patch, the first use gives 0 and the second finds 0 again.
        const auto it = std::find(patchNames.begin(), patchNames.end(), name);
        if (it != patchNames.end()) return static_cast<uint8_t>(it - patchNames.begin());
        patchNames.push_back(name);
        return static_cast<uint8_t>(patchNames.size() - 1);
    }
    // Gives the channel's current program its image program before the channel sends it.
    void assign(const GeneralMidiChannel& ch, bool drums) {
        // Only the channel's current program is numbered, so patches the file never selects take
        // no image program.
        if (drums) map.drumProgram = imageProgram(bank.drumPatch);
        else map.programs[ch.generalMidiProgram()] = imageProgram(bank.programs[ch.generalMidiProgram()]);
    }
};

// Compiles one MIDI channel's messages into the event lists of `out`, tick by tick: each tick's
// notes as they come, its program and controller changes together after them.
void compileChannel(const std::vector<MidiMessage>& messages, int target, bool drums, ProgramAssignment& programs,
                    ChannelEvents& out, std::map<std::string, uint32_t>& ignored, bool& bendLimited,
                    bool& bendRangeLimited) {
    // Fresh state for each MIDI channel, initialised with the target channel, not the source
    // channel.
    GeneralMidiChannel ch;
    ch.init(target, drums, &programs.map);
    std::vector<uint8_t> bytes;
    // The current program is numbered before the flush, so the map the channel reads already holds
    // its image program when it writes the change.
    const auto flush = [&](uint32_t tick) {
        programs.assign(ch, drums);
        // Sized for the largest flush; w.at marks how far the channel wrote.
        bytes.resize(GeneralMidiChannel::kMaxFlushBytes);
        EventWriter w{bytes.data(), bytes.data() + bytes.size()};
        ch.flush(w);
        appendEvents(bytes.data(), w.at, tick, out);
    };
    // When the first message comes later, a flush at tick 0 puts the channel's starting state at
    // the start of the song, not at its first message; messages is never empty here, since only
    // channels with notes are compiled.
    if (messages.front().tick > 0) flush(0);
    // Takes every message of one tick, then flushes once for that tick; this relies on the
    // messages being in tick order.
    for (size_t i = 0; i < messages.size();) {
        const uint32_t tick = messages[i].tick;
        for (; i < messages.size() && messages[i].tick == tick; ++i) {
            const MidiMessage& m = messages[i];
            bytes.resize(ch.maxTakeBytes());
            EventWriter w{bytes.data(), bytes.data() + bytes.size()};
            // Only refused controller messages are counted, keyed by number and description so
            // each controller makes one warning; other refused kinds pass without a count.
            if (!ch.take({m.kind, m.a, m.b}, w) && m.kind == 0xB0)
                ++ignored["controller " + std::to_string(m.a) + controllerName(m.a)];
            appendEvents(bytes.data(), w.at, tick, out);
        }
        flush(tick);
    }
    // OR-ed so that one limited channel sets the flag for the whole file.
    bendLimited = bendLimited || ch.bendLimited;
    bendRangeLimited = bendRangeLimited || ch.bendRangeLimited;
}

}  // namespace

GeneralMidiBank loadGeneralMidiBank(const std::string& bankSource, const SourceReader& read) {
    GeneralMidiBank bank;
    // lexically_normal makes different spellings of the same path one key, so "banks/./gm.json"
    // becomes "banks/gm.json".
    bank.path = std::filesystem::path(bankSource).lexically_normal().string();
    SongSources sources(read);
    Json sharedMod = Json::array(), globals = Json::object();
    readBank(sources, bank.path, bank, sharedMod, globals);
    // Every patch the bank names, encoded with the shared modulation entries in front, so a
    // fault in the bank shows whatever the file plays.
    for (size_t p = 0; p <= 128; ++p) {
        // Index 128 stands for the drum patch, so one loop covers the 128 programs and the kit.
        const std::string& name = p < 128 ? bank.programs[p] : bank.drumPatch;
        // A patch named by several programs is encoded only once.
        if (bank.patches.count(name)) continue;
        // The place given is the entry that names the patch, so a resolve or encode error points
        // there.
        auto [patch, at] = sources.resolvedEntry(Json("#" + name),
                                                 JsonPlace{bank.path, p < 128 ? "/programs/" + std::to_string(p) : "/drums/patch"});
        Json mod = sharedMod;  // first, so that a patch's own entries can refine what they set
        if (patch.contains("mod"))
            for (const auto& e : patch["mod"]) mod.push_back(e);
        patch["mod"] = mod;
        bank.patches[name] = encodePatch(patch, at);
    }
    bank.globals = encodeGlobals(globals, JsonPlace{bank.path, "/globals"});
    // Lists every file SongSources read while loading the bank.
    bank.inputs = sources.inputs;
    return bank;
}

CompiledSong compileMidiFile(const std::string& midiPath, const std::string& bankSource, const SourceReader& read,
                             int32_t rate) {
    // Loads the bank on each call; the other overload lets a caller reuse a loaded bank for
    // several files.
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
        // A MIDI parse error is reported as an error in this file, with an empty place.
        throw SourceError(midiPath, "", e.what());
    }
    // Meta events, system exclusive and foreign chunks carry nothing a General MIDI render plays.
    for (const auto& w : midi.warnings)
        if (w.rfind("meta event", 0) != 0 && w.rfind("system exclusive", 0) != 0 && w.rfind("chunk", 0) != 0)
            out.warnings.push_back(midiPath + ": " + w);

    SongData song;
    song.ticksPerBeat = midi.song.ticksPerBeat;
    song.tempos = midi.song.tempos;

    std::array<bool, kChannels> hasNotes{};
    for (int c = 0; c < kChannels; ++c)
        for (const MidiMessage& m : midi.messages[c])
            if (m.kind == 0x90 && m.b > 0) hasNotes[c] = true;
    const auto target = channelTargets(hasNotes, midiPath, out.warnings);

    ProgramAssignment programs(bank);
    std::map<std::string, uint32_t> ignored;  // kind -> count
    bool bendLimited = false, bendRangeLimited = false;
    for (int c = 0; c < kChannels; ++c) {
        const auto& messages = midi.messages[c];
        if (hasNotes[c]) {
            // Writes into the target's slot, so the speech channel fills the free channel's slot;
            // that channel has no notes and is not compiled, so no two channels share a slot.
            compileChannel(messages, target[c], c == kDrumChannel, programs, song.channels[target[c]], ignored,
                           bendLimited, bendRangeLimited);
        } else if (!messages.empty()) {
            out.warnings.push_back(midiPath + ": MIDI channel " + std::to_string(c + 1) + " has no notes: its " +
                                   std::to_string(messages.size()) + " events are dropped");
        }
    }
    // std::map gives the warnings in order of their keys, one for each controller.
    for (const auto& [kind, count] : ignored)
        out.warnings.push_back(midiPath + ": " + kind + ": " + std::to_string(count) + (count == 1 ? " event" : " events") +
                               " ignored (the General MIDI mapping carries controllers 1, 7, 10, 11, 64, 91, 93, the "
                               "bend range and the channel-mode messages)");
    if (bendLimited)
        out.warnings.push_back(midiPath + ": pitch bends beyond 2 semitones are limited to 2 semitones");
    if (bendRangeLimited)
        out.warnings.push_back(midiPath + ": pitch-bend ranges above " + std::to_string(kMaxBendRange) +
                               " semitones are limited to " + std::to_string(kMaxBendRange));

    // A file without notes plays silence for its length: the image needs program 0 and an event
    // at the end, the tempo in force repeated.
    if (programs.patchNames.empty()) {
        // The lowest bank program's patch becomes image program 0, so the image still has one.
        programs.patchNames.push_back(bank.programs[0]);
        // Adds a tempo event at the end tick unless the last one is already there or later; with
        // no tempos at all it uses 500000 microseconds per beat, 120 beats a minute.
        if (song.tempos.empty() || song.tempos.back().tick < midi.endTick) {
            TempoEvent end = song.tempos.empty() ? TempoEvent{0, 500000} : song.tempos.back();
            end.tick = midi.endTick;
            song.tempos.push_back(end);
        }
    }
    // at() finds each name, since loading encoded every program's patch and the drum patch.
    for (const std::string& name : programs.patchNames) song.patches.push_back(bank.patches.at(name));
    out.patchNames = programs.patchNames;
    song.globals = bank.globals;

    finishSong(std::move(song), bank.path, midiPath, rate, out);
    return out;
}

}  // namespace q3
