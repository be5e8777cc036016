#include "tools/song/SongCompiler.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "player/SongImageValidator.h"
#include "player/SongPlayer.h"
#include "synth/PatchLayout.h"
#include "tools/song/MidiFile.h"
#include "tools/song/PatchCodec.h"
#include "tools/song/SongImageBuilder.h"
#include "tools/song/SongImageDecoder.h"
#include "tools/song/SourceError.h"
#include "tools/song/SpeechSync.h"

namespace q3 {

namespace fs = std::filesystem;

// Every failure becomes a SourceError naming the path; an open failure carries the system's errno
// message.
std::vector<uint8_t> readSourceFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SourceError(path, "", std::string("cannot open: ") + std::strerror(errno));
    // A directory opens like a file on Linux, and reading it then throws from inside the stream.
    std::error_code error;
    // With the error_code overload, a failed check counts as not a directory instead of throwing.
    if (fs::is_directory(path, error)) throw SourceError(path, "", "is a directory, not a file");
    std::vector<uint8_t> bytes;
    try {
        // A stream that throws while reading is caught here, and bad() below catches a failure
        // that only sets the stream state.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        throw SourceError(path, "", "read error");
    }
    if (in.bad()) throw SourceError(path, "", "read error");
    return bytes;
}

namespace {

constexpr size_t kMaxPatches = 128;     // program numbers are 0 to 127
// The speech block's byte limit, compared in compileSong with the size the texts need.
constexpr uint32_t kMaxSpeechSize = 8191;
constexpr size_t kSelectableTexts = 63;  // controller 4 selects texts 0 to 62

// Keys a patch bank file may hold; "programs", "drums", "sharedMod" and "globals" serve General MIDI banks.
const std::vector<std::string> kBankKeys = {"patches", "comment", "programs", "drums", "sharedMod", "globals"};

// A comma-separated list for error messages, empty when there are no names.
std::string joined(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return list;
}

}  // namespace

// Resolves ref against the directory of from: "songs/a.json" and "../banks/gm.json" give
// "banks/gm.json". An absolute ref replaces the directory, as std::filesystem's / does.
std::string resolveSourcePath(const std::string& from, const std::string& ref) {
    return (fs::path(from).parent_path() / ref).lexically_normal().string();
}

namespace {

std::string resolve(const std::string& from, const std::string& ref) { return resolveSourcePath(from, ref); }

// A patch reference as a key: "FILE#NAME" with FILE resolved; "#NAME" names a patch of `from` itself.
std::string patchKey(const std::string& from, const std::string& ref) {
    // From "banks/gm.json", "#Piano" gives "banks/gm.json#Piano", the same key as "gm.json#Piano"
    // written in any file in banks/, so cycle checks see one patch however it is named.
    return resolve(from, ref.rfind('#', 0) == 0 ? fs::path(from).filename().string() + ref : ref);
}

}  // namespace

// Each path is read and parsed at most once, and later calls return the cached document. inputs
// records paths in first-read order. The cache is keyed by the path string as given, so two
// spellings of one file are read twice.
const Json& SongSources::document(const std::string& path) {
    const auto it = documents.find(path);
    if (it != documents.end()) return it->second;
    const auto bytes = read(path);
    inputs.push_back(path);
    Json j;
    try {
        j = Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error& e) {
        // A parse error carries the byte offset where the parser stopped.
        throw SourceError(path, "byte " + std::to_string(e.byte), std::string("not valid JSON: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        // The parser's other refusals (a number too large for a double) carry no byte offset.
        throw SourceError(path, "", std::string("not valid JSON: ") + e.what());
    }
    return documents.emplace(path, std::move(j)).first->second;
}

// "#NAME" looks in from's own file, "FILE" takes the whole document as one patch, and "FILE#NAME"
// picks a named patch of a bank. Errors about the reference name from's place; errors about the
// target name that file.
std::pair<Json, JsonPlace> SongSources::referencedPatch(const std::string& ref, const JsonPlace& from) {
    if (ref.empty()) throw SourceError(from.file, from.path, "an empty patch reference");
    const size_t hash = ref.find('#');
    // Without '#', substr(0, npos) keeps the whole reference as the file.
    const std::string path = hash == 0 ? from.file : resolve(from.file, ref.substr(0, hash));
    const Json& doc = document(path);
    if (!doc.is_object()) throw SourceError(path, "/", "expected a patch object or a bank {\"patches\": [...]}");
    if (hash == std::string::npos) {
        // A bank cannot stand in for a single patch; the message suggests the FILE#NAME form.
        if (doc.contains("patches"))
            throw SourceError(from.file, from.path, "\"" + ref + "\" is a patch bank: name a patch as \"" + ref + "#NAME\"");
        return {doc, JsonPlace{path, ""}};
    }
    const std::string name = ref.substr(hash + 1);
    const auto it = doc.find("patches");
    if (it == doc.end() || !it->is_array())
        throw SourceError(path, "/", "a patch bank needs a \"patches\" array (referenced as \"" + ref + "\")");
    // Unknown top-level keys are refused on every lookup into the bank, not only the first.
    for (const auto& [key, value] : doc.items())
        if (std::find(kBankKeys.begin(), kBankKeys.end(), key) == kBankKeys.end())
            throw SourceError(path, "/" + key, "unknown key \"" + key + "\"; allowed: " + joined(kBankKeys));
    std::vector<std::string> names;
    const Json* found = nullptr;
    size_t foundAt = 0;
    // The whole list is checked even after a match, so a nameless patch or a repeated name
    // anywhere in the bank fails whichever name is asked for.
    for (size_t i = 0; i < it->size(); ++i) {
        const Json& p = (*it)[i];
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string())
            throw SourceError(path, "/patches/" + std::to_string(i), "a patch of a bank needs a \"name\"");
        const std::string n = p["name"].get<std::string>();
        if (std::find(names.begin(), names.end(), n) != names.end())
            throw SourceError(path, "/patches/" + std::to_string(i), "a second patch named \"" + n + "\"");
        names.push_back(n);
        if (n == name && !found) {
            found = &p;
            foundAt = i;
        }
    }
    // The returned place points at the patch inside the bank, so later errors name the bank file
    // and index.
    if (found) return {*found, JsonPlace{path, "/patches/" + std::to_string(foundAt)}};
    throw SourceError(from.file, from.path, "no patch named \"" + name + "\" in " + path + " (it has: " + joined(names) + ")");
}

// The base is resolved first, recursively, and then p's own keys other than "base" are laid over
// it by a JSON merge patch. Merge patch merges objects key by key, deletes keys that p sets to
// null and replaces arrays whole, so a patch's "mod" list replaces its base's. The base's name is
// dropped, so only p's name survives.
Json SongSources::resolvedPatch(const Json& p, const JsonPlace& place, std::vector<std::string>& chain) {
    if (!p.is_object()) throw SourceError(place.file, place.path.empty() ? "/" : place.path, "expected a patch object, found " + p.dump());
    (void)encodePatch(p, place, true);
    const auto base = p.find("base");
    if (base == p.end()) return p;
    if (!base->is_string())
        throw SourceError(place.file, place.path + "/base", "expected a patch reference \"FILE\" or \"FILE#NAME\"");
    const std::string key = patchKey(place.file, base->get<std::string>());
    // chain holds the keys of the patches being resolved; meeting one again means the bases loop,
    // as in A based on B based on A.
    if (std::find(chain.begin(), chain.end(), key) != chain.end())
        throw SourceError(place.file, place.path + "/base", "the patch bases form a cycle through " + key);
    chain.push_back(key);
    auto [baseJson, basePlace] = referencedPatch(base->get<std::string>(), JsonPlace{place.file, place.path + "/base"});
    Json merged = resolvedPatch(baseJson, basePlace, chain);
    chain.pop_back();
    Json over = p;
    over.erase("base");
    merged.erase("name");
    merged.merge_patch(over);
    return merged;
}

// A string entry is looked up first, and its own key seeds the chain, so a base chain leading back
// to it is caught as a cycle; the place returned is where the patch lives. An object entry is
// resolved where it stands, with an empty chain.
std::pair<Json, JsonPlace> SongSources::resolvedEntry(const Json& entry, const JsonPlace& place) {
    std::vector<std::string> chain;
    if (entry.is_string()) {
        auto [p, at] = referencedPatch(entry.get<std::string>(), place);
        chain.push_back(patchKey(place.file, entry.get<std::string>()));
        return {resolvedPatch(p, at, chain), at};
    }
    return {resolvedPatch(entry, place, chain), place};
}

std::vector<uint8_t> SongSources::patchEntry(const Json& entry, const JsonPlace& place) {
    const auto [merged, at] = resolvedEntry(entry, place);
    return encodePatch(merged, at);
}

namespace {

// Refuses the first key not in allowed, listing the allowed keys.
void requireKeys(const Json& j, const std::vector<std::string>& allowed, const std::string& file, const std::string& path) {
    for (const auto& [key, value] : j.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        std::string list;
        for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
        throw SourceError(file, path + "/" + key, "unknown key \"" + key + "\"; allowed: " + list);
    }
}

}  // namespace

// Sums per tick, over all channels with notes, the bytes charged for that tick's events. Each
// channel adds 1 + 2 per note, 1 + 2 per controller list due, 2 if a program is due and 3 if a
// bend is due. Returns the largest total plus 1, with its tick, or {0, 0} when no channel has
// notes.
std::pair<uint32_t, uint32_t> largestEventStream(const SongData& song) {
    // Per tick: the first stream holds one event of each non-note list due and every due note.
    std::map<uint32_t, uint32_t> bytes;
    for (const ChannelEvents& ch : song.channels) {
        if (ch.notes.empty()) continue;
        std::map<uint32_t, uint32_t> notes;
        for (const auto& e : ch.notes) ++notes[e.tick];
        std::map<uint32_t, uint32_t> controllers;  // controller lists due per tick
        for (const auto& list : ch.controllers) {
            // A set, so several events of one controller list at one tick count as one list.
            std::set<uint32_t> ticks;
            for (const auto& e : list) ticks.insert(e.tick);
            for (uint32_t t : ticks) ++controllers[t];
        }
        std::set<uint32_t> programs, bends;
        for (const auto& e : ch.programs) programs.insert(e.tick);
        for (const auto& e : ch.pitchBends) bends.insert(e.tick);
        // One channel at a tick with 3 notes, 2 controller lists and a program: (1 + 6) + (1 + 4)
        // + 2 = 14, reported as 15.
        for (const auto& [t, n] : notes) bytes[t] += 1 + 2 * n;
        for (const auto& [t, n] : controllers) bytes[t] += 1 + 2 * n;
        for (uint32_t t : programs) bytes[t] += 2;
        for (uint32_t t : bends) bytes[t] += 3;
    }
    std::pair<uint32_t, uint32_t> worst{0, 0};
    for (const auto& [t, n] : bytes)
        if (n + 1 > worst.first) worst = {n + 1, t};
    return worst;
}

// Reads the song JSON, encodes its patches, globals and texts, reads the MIDI file it names, and
// merges both into one SongData for finishSong. Errors name the song file and the JSON path of the
// fault.
CompiledSong compileSong(const std::string& songPath, const SourceReader& read, int32_t rate) {
    SongSources c(read);
    CompiledSong out;
    const Json& doc = c.document(songPath);
    if (!doc.is_object()) throw SourceError(songPath, "/", "expected a song object {\"midi\", \"patches\", ...}");
    requireKeys(doc, {"title", "comment", "midi", "patches", "globals", "texts", "options"}, songPath, "");

    SongData song;

    // Patches in program order.
    const auto patches = doc.find("patches");
    // At least one patch, since program 0 must exist, and at most 128.
    if (patches == doc.end() || !patches->is_array() || patches->empty())
        throw SourceError(songPath, "/patches", "the song needs \"patches\": an array of at least one patch (program 0)");
    if (patches->size() > kMaxPatches)
        throw SourceError(songPath, "/patches", std::to_string(patches->size()) + " patches; program numbers reach 127, so at most 128");
    for (size_t i = 0; i < patches->size(); ++i) {
        const Json& entry = (*patches)[i];
        const JsonPlace place{songPath, "/patches/" + std::to_string(i)};
        if (!entry.is_string() && !entry.is_object())
            throw SourceError(songPath, place.path, "expected a patch object or a reference \"FILE\" / \"FILE#NAME\"");
        // Entry i becomes program i.
        song.patches.push_back(c.patchEntry(entry, place));
    }

    // Global parameters.
    const auto globals = doc.find("globals");
    song.globals = encodeGlobals(globals == doc.end() ? Json::object() : *globals, JsonPlace{songPath, "/globals"});

    // Phonetic texts.
    if (const auto texts = doc.find("texts"); texts != doc.end()) {
        if (!texts->is_array()) throw SourceError(songPath, "/texts", "expected an array of phonetic texts");
        if (texts->size() > kMaxTexts)
            throw SourceError(songPath, "/texts", std::to_string(texts->size()) + " texts; a song image holds at most 256");
        // 4 bytes, then per text 4 bytes, its characters and one more byte: texts "ab" and "cde"
        // need 4 + 7 + 8 = 19.
        uint32_t speechSize = 4;
        for (size_t i = 0; i < texts->size(); ++i) {
            const Json& t = (*texts)[i];
            const std::string where = "/texts/" + std::to_string(i);
            if (!t.is_string()) throw SourceError(songPath, where, "expected a string, found " + t.dump());
            const std::string s = t.get<std::string>();
            if (s.find('\0') != std::string::npos) throw SourceError(songPath, where, "a text cannot hold a NUL character");
            speechSize += 4 + static_cast<uint32_t>(s.size()) + 1;
            song.texts.push_back(s);
        }
        // Checked only when there is at least one text.
        if (!song.texts.empty() && speechSize > kMaxSpeechSize)
            throw SourceError(songPath, "/texts", "the texts need a speech block of " + std::to_string(speechSize) +
                                                      " bytes; a song image holds at most 8191");
        if (song.texts.size() > kSelectableTexts)
            out.warnings.push_back(songPath + ": /texts: texts 63 and above can never be spoken "
                                                "(controller 4 selects texts 0 to 62)");
    }

    // Options.
    if (const auto options = doc.find("options"); options != doc.end()) {
        if (!options->is_object()) throw SourceError(songPath, "/options", "expected an object");
        requireKeys(*options, {"songLength", "comment"}, songPath, "/options");
        if (const auto len = options->find("songLength"); len != options->end()) {
            // The JSON library stores non-negative integers as unsigned, so negative, fractional
            // and too-large values are all refused here.
            if (!len->is_number_unsigned() || len->get<uint64_t>() > 0xFFFFFFFFu)
                throw SourceError(songPath, "/options/songLength", "expected a tick count 0 to 4294967295");
            song.songLength = len->get<uint32_t>();
        }
    }

    // Notes, tempo and time signature from the MIDI file.
    const auto midiRef = doc.find("midi");
    if (midiRef == doc.end() || !midiRef->is_string())
        throw SourceError(songPath, "/midi", "the song needs \"midi\": the name of its MIDI file");
    // The MIDI path is resolved against the song file's directory and read directly, not through
    // document, so it is added to inputs by hand.
    const std::string midiPath = resolve(songPath, midiRef->get<std::string>());
    const auto midiBytes = read(midiPath);
    c.inputs.push_back(midiPath);
    MidiImport midi;
    try {
        midi = readMidiFile(midiBytes.data(), midiBytes.size());
    } catch (const MidiError& e) {
        throw SourceError(midiPath, "", e.what());
    }
    // Every MIDI warning is kept here, unlike the General MIDI path, which drops some kinds.
    for (const auto& w : midi.warnings) out.warnings.push_back(midiPath + ": " + w);

    // The MIDI file supplies the channel events, tempos and timing; the song file's patches,
    // globals, texts and songLength are moved in before the result replaces song.
    midi.song.patches = std::move(song.patches);
    midi.song.globals = std::move(song.globals);
    midi.song.texts = std::move(song.texts);
    midi.song.songLength = song.songLength;
    song = std::move(midi.song);

    // JSON documents in first-read order, then the MIDI file.
    out.inputs = c.inputs;
    finishSong(std::move(song), songPath, midiPath, rate, out);
    return out;
}

// Limits are checked before building, so faults are named in source terms: with 3 patches, a
// program change to 5 is refused as beyond "programs 0 to 2", with channels counted from 0. The
// built image is then validated at rate, a speech timing slip only adds a warning, and song moves
// into out last.
void finishSong(SongData&& song, const std::string& songPath, const std::string& midiPath, int32_t rate, CompiledSong& out) {
    // The limits of the image, named in the sources' terms.
    for (int ch = 0; ch < 16; ++ch)
        for (const auto& p : song.channels[ch].programs)
            if (p.value >= song.patches.size())
                throw SourceError(midiPath, "channel " + std::to_string(ch) + ", tick " + std::to_string(p.tick),
                                  "program " + std::to_string(p.value) + " is beyond the song's " +
                                      std::to_string(song.patches.size()) + " patches (programs 0 to " +
                                      std::to_string(song.patches.size() - 1) + ")");
    const auto [streamBytes, streamTick] = largestEventStream(song);
    // The worst tick found by largestEventStream must fit in kEventBufferSize.
    if (streamBytes > kEventBufferSize)
        throw SourceError(midiPath, "tick " + std::to_string(streamTick),
                          "the events at this tick need " + std::to_string(streamBytes) +
                              " bytes; the events of one tick must fit in 4096");
    try {
        out.image = buildSongImage(song);
    } catch (const SongBuildError& e) {
        throw SourceError(midiPath, "", e.what());
    }
    const ImageCheck check = validateSongImage(out.image.data(), out.image.size(), rate);
    if (!check.ok) throw SourceError(songPath, "", "the compiled image is not valid: " + check.describe());
    if (const auto slip = findSpeechSlip(song, rate)) out.warnings.push_back(midiPath + ": " + slip->what);
    out.song = std::move(song);
}

// Decodes the image and writes song.json, song.mid and patches/NN.json, then compiles those files
// from memory. It warns if the result differs from the input image or fails to compile.
DecompiledSong decompileImage(const uint8_t* data, size_t size, bool fullPatches) {
    DecompiledSong out;
    SongData song = decodeSongImage(data, size);
    std::vector<uint8_t> midi;
    try {
        midi = writeMidiFile(song);
    } catch (const MidiError& e) {
        // A MIDI writing error is reported against song.mid, the file that would have held it.
        throw SourceError("song.mid", "", e.detail);
    }

    Json doc = Json::object();
    doc["midi"] = "song.mid";
    Json refs = Json::array();
    for (size_t i = 0; i < song.patches.size(); ++i) {
        // Two-digit padding below 10: patch 3 becomes "patches/03.json", patch 12
        // "patches/12.json".
        const std::string name = std::string("patches/") + (i < 10 ? "0" : "") + std::to_string(i) + ".json";
        refs.push_back(name);
        // The replace handler writes invalid UTF-8 in strings as the replacement character instead
        // of throwing.
        const std::string text = decodePatch(song.patches[i], fullPatches).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
        out.files.push_back({name, std::vector<uint8_t>(text.begin(), text.end())});
    }
    doc["patches"] = refs;
    doc["globals"] = decodeGlobals(song.globals, fullPatches);
    if (song.globals.size() > size_t(globals::kSize))
        out.warnings.push_back("the globals block holds " + std::to_string(song.globals.size()) +
                               " bytes; the song file keeps the " + std::to_string(globals::kSize) +
                               " the synthesizer reads");
    if (!song.texts.empty()) doc["texts"] = song.texts;
    // songLength is written only when it differs from the last event's tick.
    if (song.songLength != lastEventTick(song)) doc["options"] = {{"songLength", song.songLength}};
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // song.json goes first and song.mid second, ahead of the patch files.
    out.files.insert(out.files.begin(), {"song.json", std::vector<uint8_t>(text.begin(), text.end())});
    out.files.insert(out.files.begin() + 1, {"song.mid", std::move(midi)});

    // Compile what was written and compare.
    std::map<std::string, const std::vector<uint8_t>*> byName;
    // byName points into out.files, so out.files must not change while the memory reader is in
    // use.
    for (const auto& [name, bytes] : out.files) byName[name] = &bytes;
    // compileSong resolves "song.mid" and "patches/03.json" against song.json's empty directory,
    // so the paths it asks for match these names exactly.
    const SourceReader memory = [&](const std::string& path) {
        const auto it = byName.find(path);
        if (it == byName.end()) throw SourceError(path, "", "no such file");
        return *it->second;
    };
    try {
        // Compiled at the default rate.
        const CompiledSong again = compileSong("song.json", memory);
        const std::vector<uint8_t> image(data, data + size);
        if (again.image != image) {
            // at ends at the first differing byte, or at the shorter length when one image is a
            // prefix of the other.
            size_t at = 0;
            while (at < image.size() && at < again.image.size() && image[at] == again.image[at]) ++at;
            out.warnings.push_back("compiling the written sources gives a different image (from byte " + std::to_string(at) +
                                   " on): the image holds data that the sources cannot express");
        }
    } catch (const SourceError& e) {
        // A compile failure becomes a warning, so the written files are still returned.
        out.warnings.push_back(std::string("the written sources do not compile: ") + e.what());
    }
    return out;
}

}  // namespace q3
