#include "song/SongCompiler.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "player/SongImageValidator.h"
#include "player/SongPlayer.h"
#include "synth/PatchLayout.h"
#include "song/InputFile.h"
#include "song/MidiFile.h"
#include "song/PatchCodec.h"
#include "song/SongImageBuilder.h"
#include "song/SongImageDecoder.h"
#include "song/SourceError.h"
#include "song/SpeechSync.h"

namespace q3 {

namespace fs = std::filesystem;

// Reads a file with the shared size cap for song sources.
std::vector<uint8_t> readSourceFile(const std::string& path) {
    return readInputFile(path, kMaxSourceFileSize, "song sources (MIDI and JSON files)");
}

namespace {

// Programs 0 to 127 index the patches array.
constexpr size_t kMaxPatches = 128;     // program numbers are 0 to 127
constexpr size_t kSelectableTexts = 63;  // controller 4 selects texts 0 to 62

// Keys a patch bank file may hold; "programs", "drums", "sharedMod" and "globals" serve General MIDI banks.
const std::vector<std::string> kBankKeys = {"patches", "comment", "programs", "drums", "sharedMod", "globals"};

// Comma-separated list for error messages.
std::string joined(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return list;
}

}  // namespace

// A reference is relative to the referring file's directory: from "songs/a/song.json",
// "../bank.json" gives "songs/bank.json"; an absolute ref replaces the directory.
std::string resolveSourcePath(const std::string& from, const std::string& ref) {
    return (fs::path(from).parent_path() / ref).lexically_normal().string();
}

namespace {

std::string resolve(const std::string& from, const std::string& ref) { return resolveSourcePath(from, ref); }

// A patch reference as a key: "FILE#NAME" with FILE resolved; "#NAME" names a patch of `from` itself.
std::string patchKey(const std::string& from, const std::string& ref) {
    // From "songs/song.json", "#lead" gives "songs/song.json#lead" and "bank.json#pad" gives
    // "songs/bank.json#pad", so both spellings of one patch share a key.
    return resolve(from, ref.rfind('#', 0) == 0 ? fs::path(from).filename().string() + ref : ref);
}

}  // namespace

namespace {

// Deeper JSON than any source needs; refused before parsing, whose copies recurse per level.
constexpr size_t kMaxJsonDepth = 100;

// The offset of the first bracket that nests deeper than kMaxJsonDepth, or npos.
size_t tooDeep(const std::vector<uint8_t>& bytes) {
    // Brackets inside strings do not count; a backslash escape is tracked so that \" does not end
    // the string. The 101st nested opening bracket returns its offset.
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = bytes[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (b == '\\') escaped = true;
            else if (b == '"') inString = false;
        } else if (b == '"') {
            inString = true;
        } else if (b == '[' || b == '{') {
            if (++depth > kMaxJsonDepth) return i;
        } else if ((b == ']' || b == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string::npos;
}

// Watches a parse for a key that appears twice in one object, which the parser would silently
// resolve to the last value; knows the JSON pointer of each object for the message.
class DuplicateKeyCheck {
public:
    explicit DuplicateKeyCheck(const std::string& file) : file_(file) {}

    // Called by the parser for each event; returning true keeps every value.
    bool operator()(int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            frames_.push_back({event == Json::parse_event_t::object_start, {}, 0, {}});
            break;
        case Json::parse_event_t::key: {
            Frame& top = frames_.back();
            // The key is kept in the frame both for the duplicate test and for building the paths
            // of deeper errors.
            top.key = parsed.get<std::string>();
            if (!top.keys.insert(top.key).second) {
                std::string where;
                // Only the enclosing frames form the path, since the top frame is the object
                // holding the duplicate; e.g. {"a": [{}, {"x": 1, "x": 2}]} reports "/a/1".
                for (size_t i = 0; i + 1 < frames_.size(); ++i) {
                    where += '/';
                    where += frames_[i].object ? frames_[i].key : std::to_string(frames_[i].index);
                }
                throw SourceError(file_, where.empty() ? "/" : where, "the key \"" + shownInput(top.key) + "\" appears twice");
            }
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            // A finished container then counts as one element of its parent array.
            frames_.pop_back();
            [[fallthrough]];
        case Json::parse_event_t::value:
            // Array indices advance on each value and each closed container; positions inside
            // objects are not counted.
            if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
            break;
        }
        return true;
    }

private:
    struct Frame {
        bool object;
        std::string key;     // the key being read, in an object
        size_t index;        // the element being read, in an array
        // Keys already seen in this object.
        std::set<std::string> keys;
    };
    std::string file_;
    std::vector<Frame> frames_;
};

}  // namespace

const Json& SongSources::document(const std::string& path) {
    // Each path is read and parsed at most once per SongSources.
    const auto it = documents.find(path);
    if (it != documents.end()) return it->second;
    const auto bytes = read(path);
    inputs.push_back(path);
    // The depth check runs before parsing, so deep input never reaches the recursive parser.
    if (const size_t at = tooDeep(bytes); at != std::string::npos)
        throw SourceError(path, "byte " + std::to_string(at + 1),
                          "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
    Json j;
    try {
        DuplicateKeyCheck duplicates(path);
        // std::ref keeps a single callback object, so its frames persist across the parser's
        // calls.
        j = Json::parse(bytes.begin(), bytes.end(), std::ref(duplicates));
    } catch (const nlohmann::json::parse_error& e) {
        // The library's parse error carries the byte offset where parsing failed.
        throw SourceError(path, "byte " + std::to_string(e.byte), std::string("not valid JSON: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        // The parser's other refusals (a number too large for a double) carry no byte offset.
        throw SourceError(path, "", std::string("not valid JSON: ") + e.what());
    }
    return documents.emplace(path, std::move(j)).first->second;
}

// Checks a bank's top-level keys and the names of its patches once per path, and maps each name to
// its array index.
const std::map<std::string, size_t>& SongSources::bankIndex(const std::string& path, const Json& doc, const std::string& ref) {
    if (const auto known = banks.find(path); known != banks.end()) return known->second;
    const auto it = doc.find("patches");
    if (it == doc.end() || !it->is_array())
        throw SourceError(path, "/", "a patch bank needs a \"patches\" array (referenced as \"" + ref + "\")");
    for (const auto& [key, value] : doc.items())
        if (std::find(kBankKeys.begin(), kBankKeys.end(), key) == kBankKeys.end())
            throw SourceError(path, "/" + shownInput(key), "unknown key \"" + shownInput(key) + "\"; allowed: " + joined(kBankKeys));
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < it->size(); ++i) {
        const Json& p = (*it)[i];
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string())
            throw SourceError(path, "/patches/" + std::to_string(i), "a patch of a bank needs a \"name\"");
        // A duplicate name would make "FILE#NAME" ambiguous, so it is refused.
        if (!index.emplace(p["name"].get<std::string>(), i).second)
            throw SourceError(path, "/patches/" + std::to_string(i), "a second patch named \"" + shownInput(p["name"].get<std::string>()) + "\"");
    }
    return banks.emplace(path, std::move(index)).first->second;
}

// A "FILE" reference makes the whole document the patch, "FILE#NAME" names a patch of a bank, and
// "#NAME" names a patch of the referring file.
std::pair<const Json*, JsonPlace> SongSources::referencedPatch(const std::string& ref, const JsonPlace& from) {
    if (ref.empty()) throw SourceError(from.file, from.path, "an empty patch reference");
    const size_t hash = ref.find('#');
    // With no '#', substr(0, npos) takes the whole ref as the file.
    const std::string path = hash == 0 ? from.file : resolve(from.file, ref.substr(0, hash));
    const Json& doc = document(path);
    if (!doc.is_object()) throw SourceError(path, "/", "expected a patch object or a bank {\"patches\": [...]}");
    if (hash == std::string::npos) {
        // A bank named without a patch is refused rather than read as a patch.
        if (doc.contains("patches"))
            throw SourceError(from.file, from.path, "\"" + shownInput(ref) + "\" is a patch bank: name a patch as \"" + shownInput(ref) + "#NAME\"");
        return {&doc, JsonPlace{path, ""}};
    }
    const std::string name = ref.substr(hash + 1);
    const auto& index = bankIndex(path, doc, ref);
    if (const auto found = index.find(name); found != index.end())
        return {&doc["patches"][found->second], JsonPlace{path, "/patches/" + std::to_string(found->second)}};
    // Sorting the (index, name) pairs lists the bank's names in file order in the error.
    std::vector<std::pair<size_t, std::string>> inOrder;
    for (const auto& [n, i] : index) inOrder.emplace_back(i, n);
    std::sort(inOrder.begin(), inOrder.end());
    std::vector<std::string> names;
    for (const auto& [i, n] : inOrder) names.push_back(n);
    throw SourceError(from.file, from.path, "no patch named \"" + shownInput(name) + "\" in " + path + " (it has: " + joined(names) + ")");
}

Json SongSources::resolvedPatch(const Json& entry, const JsonPlace& entryPlace, std::vector<std::string>& chain) {
    // Walks down the bases to a patch without one (or one resolved before), then merges each layer
    // over its base on the way back; every referenced patch is resolved once and remembered.
    struct Layer {
        const Json* patch;
        JsonPlace place;
        std::string key;  // empty for a patch written in place
    };
    // Keys already on the chain, from the caller's reference onward, for cycle detection.
    std::set<std::string> onChain(chain.begin(), chain.end());
    std::vector<Layer> layers;
    // A patch written in place has no key; for a reference, resolvedEntry has pushed its key last.
    Layer at{&entry, entryPlace, chain.empty() ? std::string() : chain.back()};
    Json merged;
    for (;;) {
        // A cached result has "base" removed and its whole chain merged.
        if (const auto known = resolved.find(at.key); !at.key.empty() && known != resolved.end()) {
            merged = known->second;
            break;
        }
        const Json& p = *at.patch;
        if (!p.is_object())
            throw SourceError(at.place.file, at.place.path.empty() ? "/" : at.place.path, "expected a patch object, found " + shownInput(p.dump()));
        (void)encodePatch(p, at.place, true);
        const auto base = p.find("base");
        if (base == p.end()) {
            merged = p;
            if (!at.key.empty()) resolved[at.key] = merged;
            break;
        }
        if (!base->is_string())
            throw SourceError(at.place.file, at.place.path + "/base", "expected a patch reference \"FILE\" or \"FILE#NAME\"");
        const std::string key = patchKey(at.place.file, base->get<std::string>());
        // For example, "a.json" with base "b.json" whose base is "a.json" fails here on "a.json".
        if (onChain.count(key)) throw SourceError(at.place.file, at.place.path + "/base", "the patch bases form a cycle through " + key);
        onChain.insert(key);
        chain.push_back(key);
        layers.push_back(at);
        const auto [basePatch, basePlace] = referencedPatch(base->get<std::string>(), JsonPlace{at.place.file, at.place.path + "/base"});
        at = Layer{basePatch, basePlace, key};
    }
    // Merges from the deepest base upward with JSON merge patch: objects merge key by key, and a
    // null value removes the key.
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        Json over = *layer->patch;
        over.erase("base");
        // The base's name is dropped, so a layer without "name" does not inherit it.
        merged.erase("name");
        merged.merge_patch(over);
        // Each referenced layer is cached with its whole chain merged, so another patch on the
        // same base reuses it.
        if (!layer->key.empty()) resolved[layer->key] = merged;
        // One chain entry was pushed per layer, so the chain returns to what the caller passed.
        chain.pop_back();
    }
    return merged;
}

// For a reference, the returned place is that of the referenced patch, so encode errors point into
// its file.
std::pair<Json, JsonPlace> SongSources::resolvedEntry(const Json& entry, const JsonPlace& place) {
    std::vector<std::string> chain;
    if (entry.is_string()) {
        const auto [p, at] = referencedPatch(entry.get<std::string>(), place);
        // The reference's key starts the chain, so a base leading back to it is a cycle and the
        // result is cached under it.
        chain.push_back(patchKey(place.file, entry.get<std::string>()));
        return {resolvedPatch(*p, at, chain), at};
    }
    return {resolvedPatch(entry, place, chain), place};
}

std::vector<uint8_t> SongSources::patchEntry(const Json& entry, const JsonPlace& place) {
    const auto [merged, at] = resolvedEntry(entry, place);
    // The merged patch gets the full check, without `partial`.
    return encodePatch(merged, at);
}

namespace {

// Checks key names only; the values are read elsewhere.
void requireKeys(const Json& j, const std::vector<std::string>& allowed, const std::string& file, const std::string& path) {
    for (const auto& [key, value] : j.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        std::string list;
        for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
        throw SourceError(file, path + "/" + shownInput(key), "unknown key \"" + shownInput(key) + "\"; allowed: " + list);
    }
}

}  // namespace

std::pair<uint32_t, uint32_t> largestEventStream(const SongData& song) {
    // Per tick: the first stream holds one event of each non-note list due and every due note.
    std::map<uint32_t, uint32_t> bytes;
    for (const ChannelEvents& ch : song.channels) {
        // A channel without notes adds nothing, not even its controllers.
        if (ch.notes.empty()) continue;
        std::map<uint32_t, uint32_t> notes;
        for (const auto& e : ch.notes) ++notes[e.tick];
        std::map<uint32_t, uint32_t> controllers;  // controller lists due per tick
        for (const auto& list : ch.controllers) {
            // A set, so a controller list with several events at one tick counts once.
            std::set<uint32_t> ticks;
            for (const auto& e : list) ticks.insert(e.tick);
            for (uint32_t t : ticks) ++controllers[t];
        }
        std::set<uint32_t> programs, bends;
        for (const auto& e : ch.programs) programs.insert(e.tick);
        for (const auto& e : ch.pitchBends) bends.insert(e.tick);
        // For example, one channel with 3 notes and 2 controller lists due at a tick adds (1 + 6)
        // + (1 + 4) = 12 bytes.
        for (const auto& [t, n] : notes) bytes[t] += 1 + 2 * n;
        for (const auto& [t, n] : controllers) bytes[t] += 1 + 2 * n;
        for (uint32_t t : programs) bytes[t] += 2;
        for (uint32_t t : bends) bytes[t] += 3;
    }
    std::pair<uint32_t, uint32_t> worst{0, 0};
    // Adds 1 per tick; the strict comparison over ascending ticks reports the earliest worst tick.
    for (const auto& [t, n] : bytes)
        if (n + 1 > worst.first) worst = {n + 1, t};
    return worst;
}

namespace {

// The name a patch entry gives its patch: "FILE#NAME" names it, an object or a patch file may
// hold a "name"; otherwise none.
std::string patchName(SongSources& c, const Json& entry, const std::string& songPath) {
    // compilePatches has already ensured that the entry is a string or an object.
    if (entry.is_object()) return entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
    const std::string ref = entry.get<std::string>();
    const size_t hash = ref.find('#');
    // "bank.json#lead" and "#lead" both give "lead".
    if (hash != std::string::npos) return ref.substr(hash + 1);
    // A whole-file reference reads the cached document for its "name".
    const Json& doc = c.document(resolve(songPath, ref));
    return doc.is_object() && doc.contains("name") && doc["name"].is_string() ? doc["name"].get<std::string>() : "";
}

}  // namespace

namespace {

// The "patches" array, in program order, with each patch's name.
void compilePatches(SongSources& c, const Json& doc, const std::string& songPath, SongData& song, CompiledSong& out) {
    const auto patches = doc.find("patches");
    if (patches == doc.end() || !patches->is_array() || patches->empty())
        throw SourceError(songPath, "/patches", "the song needs \"patches\": an array of at least one patch (program 0)");
    if (patches->size() > kMaxPatches)
        throw SourceError(songPath, "/patches", std::to_string(patches->size()) + " patches; program numbers reach 127, so at most 128");
    for (size_t i = 0; i < patches->size(); ++i) {
        const Json& entry = (*patches)[i];
        const JsonPlace place{songPath, "/patches/" + std::to_string(i)};
        if (!entry.is_string() && !entry.is_object())
            throw SourceError(songPath, place.path, "expected a patch object or a reference \"FILE\" / \"FILE#NAME\"");
        // The array index is the program number; patchNames stays parallel to the patches.
        song.patches.push_back(c.patchEntry(entry, place));
        out.patchNames.push_back(patchName(c, entry, songPath));
    }
}

// The "texts" array: phonetic texts that must fit the speech block.
void compileTexts(const Json& doc, const std::string& songPath, SongData& song, CompiledSong& out) {
    const auto texts = doc.find("texts");
    if (texts == doc.end()) return;
    if (!texts->is_array()) throw SourceError(songPath, "/texts", "expected an array of phonetic texts");
    if (texts->size() > kMaxTexts)
        throw SourceError(songPath, "/texts", std::to_string(texts->size()) + " texts; a song image holds at most 256");
    // The size starts at 4 and each text adds 4 + its length + 1; texts "hi" and "abc" give 4 + 7
    // + 8 = 19.
    uint32_t speechSize = 4;
    for (size_t i = 0; i < texts->size(); ++i) {
        const Json& t = (*texts)[i];
        const std::string where = "/texts/" + std::to_string(i);
        if (!t.is_string()) throw SourceError(songPath, where, "expected a string, found " + shownInput(t.dump()));
        const std::string s = t.get<std::string>();
        if (s.find('\0') != std::string::npos) throw SourceError(songPath, where, "a text cannot hold a NUL character");
        speechSize += 4 + static_cast<uint32_t>(s.size()) + 1;
        song.texts.push_back(s);
    }
    // The size limit applies only when there are texts.
    if (!song.texts.empty() && speechSize > image::kMaxSpeechSize)
        throw SourceError(songPath, "/texts", "the texts need a speech block of " + std::to_string(speechSize) +
                                                  " bytes; a song image holds at most " +
                                                  std::to_string(image::kMaxSpeechSize));
    if (song.texts.size() > kSelectableTexts)
        out.warnings.push_back(songPath + ": /texts: texts 63 and above can never be spoken "
                                            "(controller 4 selects texts 0 to 62)");
}

// The "banner" lines (the title and credits q3player prints under its own lines) as the player
// writes them: the first after an empty line, each on a line of its own after a line break.
void compileBanner(const Json& doc, const std::string& songPath, CompiledSong& out) {
    const auto banner = doc.find("banner");
    if (banner == doc.end()) return;
    if (!banner->is_array()) throw SourceError(songPath, "/banner", "expected an array of lines");
    if (banner->size() > kMaxBannerLines)
        throw SourceError(songPath, "/banner", std::to_string(banner->size()) + " lines; a banner holds at most " +
                                                   std::to_string(kMaxBannerLines));
    for (size_t i = 0; i < banner->size(); ++i) {
        const Json& line = (*banner)[i];
        const std::string where = "/banner/" + std::to_string(i);
        if (!line.is_string()) throw SourceError(songPath, where, "expected a string, found " + shownInput(line.dump()));
        const std::string s = line.get<std::string>();
        if (s.size() > kMaxBannerLineLength)
            throw SourceError(songPath, where, std::to_string(s.size()) + " characters; a banner line holds at most " +
                                                   std::to_string(kMaxBannerLineLength));
        // A terminal takes control characters as commands, and other bytes depend on its encoding.
        for (const unsigned char c : s)
            if (c < 0x20 || c > 0x7E)
                throw SourceError(songPath, where, "a banner line holds printable ASCII characters only");
        // ["A", "B"] gives "\n\nA\n\nB\n".
        out.banner += (i == 0 ? "\n\n" : "\n") + s + "\n";
    }
}

// The "options" object: the song length.
void compileOptions(const Json& doc, const std::string& songPath, SongData& song) {
    const auto options = doc.find("options");
    if (options == doc.end()) return;
    if (!options->is_object()) throw SourceError(songPath, "/options", "expected an object");
    requireKeys(*options, {"songLength", "comment"}, songPath, "/options");
    if (const auto len = options->find("songLength"); len != options->end()) {
        // Negative numbers, floats and values above 32 bits are refused, since none of them is an
        // unsigned integer up to that limit.
        if (!len->is_number_unsigned() || len->get<uint64_t>() > 0xFFFFFFFFu)
            throw SourceError(songPath, "/options/songLength", "expected a tick count 0 to 4294967295");
        song.songLength = len->get<uint32_t>();
    }
}

// Notes, tempo and time signature from the MIDI file that "midi" names; its path goes to midiPath.
MidiImport readSongMidi(SongSources& c, const Json& doc, const std::string& songPath, std::string& midiPath,
                        CompiledSong& out) {
    const auto midiRef = doc.find("midi");
    if (midiRef == doc.end() || !midiRef->is_string())
        throw SourceError(songPath, "/midi", "the song needs \"midi\": the name of its MIDI file");
    // The MIDI path is relative to the song file and is recorded in `inputs`, like the JSON files.
    midiPath = resolve(songPath, midiRef->get<std::string>());
    const auto midiBytes = c.read(midiPath);
    c.inputs.push_back(midiPath);
    MidiImport midi;
    try {
        midi = readMidiFile(midiBytes.data(), midiBytes.size());
    } catch (const MidiError& e) {
        // MIDI errors are reported against the MIDI file.
        throw SourceError(midiPath, "", e.what());
    }
    for (const auto& w : midi.warnings) out.warnings.push_back(midiPath + ": " + w);
    return midi;
}

}  // namespace

CompiledSong compileSong(const std::string& songPath, const SourceReader& read, int32_t rate) {
    SongSources c(read);
    CompiledSong out;
    const Json& doc = c.document(songPath);
    if (!doc.is_object()) throw SourceError(songPath, "/", "expected a song object {\"midi\", \"patches\", ...}");
    // "title" and "comment" are accepted and not read.
    requireKeys(doc, {"title", "comment", "banner", "midi", "patches", "globals", "texts", "options"}, songPath, "");

    SongData sources;
    compilePatches(c, doc, songPath, sources, out);
    const auto globals = doc.find("globals");
    // Missing globals encode from an empty object, so every globals byte takes its default.
    sources.globals = encodeGlobals(globals == doc.end() ? Json::object() : *globals, JsonPlace{songPath, "/globals"});
    compileTexts(doc, songPath, sources, out);
    compileOptions(doc, songPath, sources);
    compileBanner(doc, songPath, out);

    std::string midiPath;
    // The MIDI is read after the JSON sections, so JSON errors are reported first.
    MidiImport midi = readSongMidi(c, doc, songPath, midiPath, out);
    // The MIDI supplies channels and tempos; the JSON parts then replace patches, globals, texts
    // and the song length.
    SongData song = std::move(midi.song);
    song.patches = std::move(sources.patches);
    song.globals = std::move(sources.globals);
    song.texts = std::move(sources.texts);
    song.songLength = sources.songLength;

    out.inputs = c.inputs;
    // `inputs` is copied before finishSong so the file list is set even if finishSong throws.
    finishSong(std::move(song), songPath, midiPath, rate, out);
    return out;
}

void finishSong(SongData&& song, const std::string& songPath, const std::string& midiPath, int32_t rate, CompiledSong& out) {
    // The limits of the image, named in the sources' terms.
    for (int ch = 0; ch < 16; ++ch)
        for (const auto& p : song.channels[ch].programs)
            if (p.value >= song.patches.size())
                throw SourceError(midiPath, "channel " + std::to_string(ch + 1) + ", tick " + std::to_string(p.tick),
                                  "program " + std::to_string(p.value) + " is beyond the song's " +
                                      std::to_string(song.patches.size()) + " patches (programs 0 to " +
                                      std::to_string(song.patches.size() - 1) + ")");
    const auto [streamBytes, streamTick] = largestEventStream(song);
    if (streamBytes > kEventBufferSize)
        throw SourceError(midiPath, "tick " + std::to_string(streamTick),
                          "the events at this tick need " + std::to_string(streamBytes) +
                              " bytes; the events of one tick must fit in 4096");
    // The player scales each tempo by the rate / 100 in 32 bits: the slowest tempo depends on the rate.
    const uint64_t ratePart = uint64_t(rate > 0 ? rate : 0) / 100;
    for (const auto& t : song.tempos)
        if (ratePart && uint64_t(t.microsPerBeat) * ratePart > 0xFFFFFFFFu) {
            char bpm[32], slowest[32];
            std::snprintf(bpm, sizeof bpm, "%.3g", 60e6 / t.microsPerBeat);
            std::snprintf(slowest, sizeof slowest, "%.3g", 60e6 / double(0xFFFFFFFFu / ratePart));
            throw SourceError(midiPath, "tick " + std::to_string(t.tick),
                              "a tempo of " + std::to_string(t.microsPerBeat) + " microseconds per beat (" + bpm +
                                  " bpm) is too slow to play at " + std::to_string(rate) + " Hz; the slowest there is " +
                                  std::to_string(0xFFFFFFFFu / ratePart) + " (" + slowest + " bpm)");
        }
    try {
        // Build errors become source errors against the MIDI file.
        out.image = buildSongImage(song);
    } catch (const SongBuildError& e) {
        throw SourceError(midiPath, "", e.what());
    }
    // The built image is validated at the target rate, and a failure is reported against the song
    // file.
    const ImageCheck check = validateSongImage(out.image.data(), out.image.size(), rate);
    if (!check.ok) throw SourceError(songPath, "", "the compiled image is not valid: " + check.describe());
    const SpeechTiming speech = checkSpeechTiming(song, rate);
    if (speech.slip) out.warnings.push_back(midiPath + ": " + speech.slip->what);
    if (const auto late = describeLateVowels(song, speech.vowels)) out.warnings.push_back(midiPath + ": " + *late);
    for (int ch = 0; ch < 16; ++ch) {
        const auto& c = song.channels[ch];
        // Notes with velocity 0 are skipped when looking for a channel's first sounding note.
        const auto firstNote = std::find_if(c.notes.begin(), c.notes.end(), [](const NoteEvent& n) { return n.velocity > 0; });
        // The warning fires when a channel has no program change or its first one comes after its
        // first note.
        if (firstNote != c.notes.end() && (c.programs.empty() || c.programs.front().tick > firstNote->tick))
            out.warnings.push_back(midiPath + ": channel " + std::to_string(ch + 1) +
                                   " plays patch 0: no program change before its first note");
    }
    out.song = std::move(song);
}

// The JSON library's dump throws type_error on invalid UTF-8; in that case each byte of 0x80 and
// above is re-encoded as the UTF-8 of its Latin-1 code point, e.g. 0xE9 becomes C3 A9.
std::string jsonText(const std::string& bytes) {
    try {
        (void)Json(bytes).dump();
        return bytes;
    } catch (const Json::type_error&) {
    }
    std::string text;
    for (const unsigned char c : bytes) {
        if (c < 0x80) {
            text += char(c);
        } else {
            text += char(0xC0 | c >> 6);
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

DecompiledSong decompileImage(const uint8_t* data, size_t size, bool fullPatches, const std::vector<std::string>& patchNames) {
    DecompiledSong out;
    SongData song = decodeSongImage(data, size);
    std::vector<uint8_t> midi;
    try {
        // Writing errors are reported against song.mid, the name the sources use.
        midi = writeMidiFile(song);
    } catch (const MidiError& e) {
        throw SourceError("song.mid", "", e.detail);
    }

    Json doc = Json::object();
    doc["midi"] = "song.mid";
    Json refs = Json::array();
    for (size_t i = 0; i < song.patches.size(); ++i) {
        // Indices below 10 get a leading zero: 7 gives "patches/07.json" and 12 gives
        // "patches/12.json".
        const std::string name = std::string("patches/") + (i < 10 ? "0" : "") + std::to_string(i) + ".json";
        refs.push_back(name);
        Json patch = decodePatch(song.patches[i], fullPatches);
        if (i < patchNames.size() && !patchNames[i].empty()) {
            // A name of other bytes than UTF-8 (from another tool) is kept as its Latin-1 reading,
            // as info shows it, rather than with its bytes replaced.
            Json named = {{"name", jsonText(patchNames[i])}};
            // "name" comes first, followed by the decoded fields in table order.
            for (const auto& [key, value] : patch.items()) named[key] = value;
            patch = std::move(named);
        }
        // The replace handler keeps invalid UTF-8 from throwing during the dump.
        const std::string text = patch.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
        out.files.push_back({name, std::vector<uint8_t>(text.begin(), text.end())});
    }
    doc["patches"] = refs;
    doc["globals"] = decodeGlobals(song.globals, fullPatches);
    if (song.globals.size() > size_t(globals::kSize))
        out.warnings.push_back("the globals block holds " + std::to_string(song.globals.size()) +
                               " bytes; the song file keeps the " + std::to_string(globals::kSize) +
                               " the synthesizer reads");
    if (!song.texts.empty()) doc["texts"] = song.texts;
    // songLength is written only when it differs from lastEventTick, the value used when options
    // give none.
    if (song.songLength != lastEventTick(song)) doc["options"] = {{"songLength", song.songLength}};
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // song.json goes first and song.mid second, ahead of the patch files.
    out.files.insert(out.files.begin(), {"song.json", std::vector<uint8_t>(text.begin(), text.end())});
    out.files.insert(out.files.begin() + 1, {"song.mid", std::move(midi)});

    // Compile what was written and compare.
    std::map<std::string, const std::vector<uint8_t>*> byName;
    // The pointers point into out.files, which is not changed after this, so they stay valid
    // during the compile below.
    for (const auto& [name, bytes] : out.files) byName[name] = &bytes;
    // The compiler resolves "patches/00.json" against "song.json" to "patches/00.json", so the
    // written names are found as they stand.
    const SourceReader memory = [&](const std::string& path) {
        const auto it = byName.find(path);
        if (it == byName.end()) throw SourceError(path, "", "no such file");
        return *it->second;
    };
    try {
        const CompiledSong again = compileSong("song.json", memory);
        const std::vector<uint8_t> image(data, data + size);
        if (again.image != image) {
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
