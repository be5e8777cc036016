/*
 * Converts the parameters of a patch and of the globals block between nested JSON objects and
 * fixed byte blocks, driven by one field list per block. The field-list templates are walked by
 * two builders: LayoutCheck at compile time, to prove that each byte of the layout is named once,
 * and Table at run time, whose Field entries drive key checking, encoding, decoding and modulation
 * destination names. Encoding first rejects unknown keys. It then writes defaults or parsed values
 * for the plain fields, and only after that the distortion parameters, whose accepted names and
 * defaults depend on the mode byte already encoded. Decoding writes only the fields that differ
 * from their defaults unless `full` is set, and names each distortion parameter after the mode
 * found in the bytes. A patch's 3-byte modulation entries follow its header.
 */
#include "song/PatchCodec.h"

#include <algorithm>
#include <map>
#include <set>

#include "synth/PatchLayout.h"
#include "song/SourceError.h"

namespace q3 {

namespace {

// Selects how a field's value is read and written: a plain integer, a name from a list or an
// integer, a boolean or an integer, or a distortion parameter whose key and default follow a mode
// byte.
enum class Kind { Number, Enum, Flag, DistParam };

// One named byte of a patch or of the globals block.
struct Field {
    std::string path;  // dotted, e.g. "channel.chorus.rate"
    // Offset of the field within its block; encoding and decoding index the byte vector with it
    // directly.
    int byte;
    Kind kind;
    // Points at one of the namespace-scope name lists below, so the pointer stays valid for as
    // long as the tables exist.
    const std::vector<std::string>* names = nullptr;  // Enum
    // Written when the key is absent, and omitted by decoding when the byte equals it, unless
    // `full` is set.
    uint8_t def = 0;
    // Lowest accepted number; only polyphony sets one (1).
    uint8_t min = 0;
    int modeByte = -1;  // DistParam: the byte of the distortion mode
    int slot = 0;       // DistParam: 1 or 2
};

// A name's index in its list is its byte value, e.g. "pulse" encodes as 2; decoded bytes past the
// end of a list stay numbers.
const std::vector<std::string> kOscModes = {"off", "trisaw", "pulse", "sine", "noise", "fm", "aux1", "aux2"};
const std::vector<std::string> kFilterModes = {"off",   "lowpass",       "bandpass",       "highpass",
                                               "notch", "low-band-high", "ladder-lowpass", "ladder-highpass"};
const std::vector<std::string> kRoutings = {"single", "serial", "parallel"};
// Indices 5 to 11 are the filter modes, which distParams maps to cutoff and resonance.
const std::vector<std::string> kDistModes = {"off",      "overdrive", "clip",          "bitcrusher",
                                             "decimator", "lowpass",  "bandpass",      "highpass",
                                             "notch",    "low-band-high", "ladder-lowpass", "ladder-highpass"};
const std::vector<std::string> kLfoModes = {"saw", "triangle", "square", "sine", "random"};
const std::vector<std::string> kPolarities = {"positive", "negative", "bipolar"};
const std::vector<std::string> kKeySyncModes = {"none", "phase", "full"};
const std::vector<std::string> kFxOrders = {"distortion-first", "chorus-first"};
const std::vector<std::string> kCompModes = {"off", "peak", "rms"};
const std::vector<std::string> kStereo = {"linked", "separate"};
// The index is a modulation entry's source byte, e.g. "env1" is 8; modulationSources hands out
// this list.
const std::vector<std::string> kSources = {"velocity", "cc1", "cc2", "cc3",  "cc4",  "cc5", "cc6",
                                           "cc7",      "env1", "env2", "lfo1", "lfo2", "note"};

// Names and defaults of the two distortion parameters, by mode (modes 5 and up are filters).
struct DistParams {
    const char* name1;
    const char* name2;
    uint8_t def1, def2;
};
// Modes 1 and 2 share names; mode 0 and any mode above 11 fall back to the generic names with
// default 0, e.g. mode 3 gives "depth" and "xor", both defaulting to 0.
DistParams distParams(int mode) {
    switch (mode) {
    case 1:
    case 2: return {"level", "bias", 100, 64};
    case 3: return {"depth", "xor", 0, 0};
    case 4: return {"rate", "param2", 96, 0};
    default:
        if (mode >= 5 && mode <= 11) return {"cutoff", "resonance", 64, 0};
        return {"param1", "param2", 0, 0};
    }
}
// Every mode-specific name each slot can take across all modes; "param1" and "param2" are handled
// as generic names, so they are not listed here.
const std::set<std::string> kAliases1 = {"level", "depth", "rate", "cutoff"};
const std::set<std::string> kAliases2 = {"bias", "xor", "resonance"};

// The fields of a patch and of the globals block, in table order, handed to a builder: the Table
// that the codec uses, or the LayoutCheck that holds the table against the layout at compile time.
// A field is named by its object path (empty at the top) and its key.
template <class T>
constexpr void oscillatorFields(T& t, const char* p, int b, uint8_t mode) {
    // The mode default differs per oscillator: osc1 passes 1 ("trisaw") and the others pass 0
    // ("off").
    t.choice(p, "mode", b + block::kOscMode, kOscModes, mode);
    t.flag(p, "ringMod", b + block::kOscRingMod, 0);
    t.num(p, "transpose", b + block::kOscTranspose, 64);
    t.num(p, "detune", b + block::kOscDetune, 64);
    t.num(p, "color", b + block::kOscColor, 64);
    t.num(p, "level", b + block::kOscLevel, 100);
}

// Each helper adds block-relative offsets to the base `b`, so one field set serves every instance,
// e.g. filter1 and filter2.
template <class T>
constexpr void filterFields(T& t, const char* p, int b) {
    t.choice(p, "mode", b + block::kFilterMode, kFilterModes, 0);
    t.num(p, "cutoff", b + block::kFilterCutoff, 127);
    t.num(p, "resonance", b + block::kFilterResonance, 0);
}

// Each parameter records the mode byte of its own block, so the channel distortion follows its own
// mode, not the patch's.
template <class T>
constexpr void distortionFields(T& t, const char* p, int b) {
    t.choice(p, "mode", b + block::kDistortionMode, kDistModes, 0);
    t.num(p, "inputGain", b + block::kDistortionInputGain, 32);
    t.distParam(p, "param1", b + block::kDistortionParam1, b + block::kDistortionMode, 1);
    t.distParam(p, "param2", b + block::kDistortionParam2, b + block::kDistortionMode, 2);
}

template <class T>
constexpr void envelopeFields(T& t, const char* p, int b) {
    t.num(p, "attack", b + block::kEnvAttack, 0);
    t.num(p, "decay", b + block::kEnvDecay, 0);
    t.num(p, "sustain", b + block::kEnvSustain, 127);
    t.num(p, "sustainTime", b + block::kEnvSustainTime, 64);
    t.num(p, "release", b + block::kEnvRelease, 32);
    t.num(p, "amplify", b + block::kEnvAmplify, 127);
}

// Mode 3 is "sine" and polarity 2 is "bipolar".
template <class T>
constexpr void lfoFields(T& t, const char* p, int b) {
    t.choice(p, "mode", b + block::kLfoMode, kLfoModes, 3);
    t.flag(p, "keySync", b + block::kLfoKeySync, 0);
    t.flag(p, "envMode", b + block::kLfoEnvMode, 0);
    t.num(p, "rate", b + block::kLfoRate, 64);
    t.num(p, "phase", b + block::kLfoPhase, 0);
    t.choice(p, "polarity", b + block::kLfoPolarity, kPolarities, 2);
    t.num(p, "amplify", b + block::kLfoAmplify, 127);
}

template <class T>
constexpr void compressorFields(T& t, const char* p, int b) {
    t.choice(p, "mode", b + block::kCompMode, kCompModes, 0);
    t.choice(p, "stereo", b + block::kCompStereo, kStereo, 0);
    t.flag(p, "autoGain", b + block::kCompAutoGain, 0);
    t.num(p, "lookahead", b + block::kCompLookahead, 2);
    t.num(p, "threshold", b + block::kCompThreshold, 90);
    t.num(p, "ratio", b + block::kCompRatio, 64);
    t.num(p, "attack", b + block::kCompAttack, 16);
    t.num(p, "release", b + block::kCompRelease, 64);
    t.num(p, "outputGain", b + block::kCompOutputGain, 64);
}

// The defaults come in as arguments because chorus (40, 48, 48, 24, 0) and the global delay (64,
// 64, 0, 0, 64) differ.
template <class T>
constexpr void modDelayFields(T& t, const char* p, int b, uint8_t left, uint8_t right, uint8_t rate, uint8_t depth,
                              uint8_t phase) {
    t.num(p, "amount", b + block::kDelayAmount, 64);
    t.num(p, "feedback", b + block::kDelayFeedback, 64);
    t.num(p, "delayLeft", b + block::kDelayLeft, left);
    t.num(p, "delayRight", b + block::kDelayRight, right);
    t.num(p, "rate", b + block::kDelayRate, rate);
    t.num(p, "depth", b + block::kDelayDepth, depth);
    t.num(p, "phase", b + block::kDelayPhase, phase);
}

// Table order matters: decoding writes keys in this order, and readDestination and destinationName
// take the first field whose byte matches. An empty object path puts a key at the top level.
template <class T>
constexpr void patchFields(T& t) {
    using namespace patch;
    t.num("", "pan", kPan, 64);
    t.num("", "transpose", kTranspose, 64);
    oscillatorFields(t, "osc1", kOsc1, 1);
    oscillatorFields(t, "osc2", kOsc2, 0);
    oscillatorFields(t, "osc3", kOsc3, 0);
    filterFields(t, "filter1", kFilter1);
    filterFields(t, "filter2", kFilter2);
    t.choice("", "filterRouting", kFilterRouting, kRoutings, 0);
    t.num("", "filterBalance", kFilterBalance, 64);
    distortionFields(t, "distortion", kDistortion);
    envelopeFields(t, "env1", kEnvelope1);
    envelopeFields(t, "env2", kEnvelope2);
    lfoFields(t, "lfo1", kLfo1);
    lfoFields(t, "lfo2", kLfo2);
    t.choice("", "keySync", kKeySync, kKeySyncModes, 0);
    // Channel fields are offsets relative to the first channel byte.
    const int c = kChannelFirst;
    t.num("channel", "volume", c + channel::kVolume, 100);
    t.num("channel", "aux1Return", c + channel::kAux1Return, 0);
    t.num("channel", "aux2Return", c + channel::kAux2Return, 0);
    t.num("channel", "aux1Send", c + channel::kAux1Send, 0);
    t.num("channel", "aux2Send", c + channel::kAux2Send, 0);
    t.num("channel", "reverbSend", c + channel::kReverbSend, 0);
    t.num("channel", "delaySend", c + channel::kDelaySend, 0);
    t.choice("channel", "effectOrder", c + channel::kEffectOrder, kFxOrders, 0);
    t.num("channel", "bassBoost", c + channel::kBassBoost, 0);
    distortionFields(t, "channel.distortion", c + channel::kDistortion);
    modDelayFields(t, "channel.chorus", c + channel::kChorus, 40, 48, 48, 24, 0);
    compressorFields(t, "channel.compressor", c + channel::kCompressor);
    // Polyphony has a minimum of 1. readDestination skips bytes from kPolyphony on, so polyphony
    // cannot be a modulation destination.
    t.num("", "polyphony", kPolyphony, 8, 1);
}

template <class T>
constexpr void globalsFields(T& t) {
    t.num("reverb", "time", globals::kReverb + block::kReverbTime, 64);
    t.num("reverb", "highCut", globals::kReverb + block::kReverbHighCut, 64);
    t.num("reverb", "lowCut", globals::kReverb + block::kReverbLowCut, 16);
    t.num("reverb", "volume", globals::kReverb + block::kReverbVolume, 0);
    modDelayFields(t, "delay", globals::kDelay, 64, 64, 0, 0, 64);
    t.num("", "lowCut", globals::kLowCut, 0);
    t.num("", "highCut", globals::kHighCut, 127);
    compressorFields(t, "compressor", globals::kCompressor);
}

// Counts how often the fields name each byte: a table that matches the layout names every byte once.
template <int N>
struct LayoutCheck {
    // How many fields name each byte: 0 is a gap and 2 or more is a clash.
    int covered[N] = {};
    // Set when any field names a byte outside 0 to N-1.
    bool outside = false;
    constexpr void mark(int byte) {
        if (byte < 0 || byte >= N) outside = true;
        else ++covered[byte];
    }
    // These methods mirror Table's signatures so the same field templates compile against both;
    // only the byte is used.
    constexpr void num(const char*, const char*, int byte, uint8_t, uint8_t = 0) { mark(byte); }
    constexpr void choice(const char*, const char*, int byte, const std::vector<std::string>&, uint8_t) { mark(byte); }
    constexpr void flag(const char*, const char*, int byte, uint8_t) { mark(byte); }
    constexpr void distParam(const char*, const char*, int byte, int, int) { mark(byte); }
    // For example, with N = 3 and fields at bytes 0, 1 and 1, covered is {1, 2, 0} and the check
    // fails.
    constexpr bool eachOnce() const {
        for (int b = 0; b < N; ++b)
            if (covered[b] != 1) return false;
        return !outside;
    }
};

// Evaluated by the static_asserts below, so a layout change that leaves a byte unnamed or named
// twice stops the build.
constexpr bool patchTableMatchesLayout() {
    LayoutCheck<patch::kParamBytes> check;
    patchFields(check);
    return check.eachOnce();
}
constexpr bool globalsTableMatchesLayout() {
    LayoutCheck<globals::kSize> check;
    globalsFields(check);
    return check.eachOnce();
}
static_assert(patchTableMatchesLayout(), "the patch table must name every parameter byte of the layout once");
static_assert(globalsTableMatchesLayout(), "the globals table must name every byte of the layout once");

// The run-time builder: each call appends one Field with its dotted path.
struct Table {
    std::vector<Field> fields;
    // ("", "pan") gives "pan"; ("channel.chorus", "rate") gives "channel.chorus.rate".
    static std::string path(const char* object, const char* key) {
        return *object ? std::string(object) + "." + key : std::string(key);
    }
    void num(const char* o, const char* k, int byte, uint8_t def, uint8_t min = 0) {
        // The aggregate fills Field in member order, so modeByte and slot keep -1 and 0.
        fields.push_back({path(o, k), byte, Kind::Number, nullptr, def, min});
    }
    void choice(const char* o, const char* k, int byte, const std::vector<std::string>& names, uint8_t def) {
        fields.push_back({path(o, k), byte, Kind::Enum, &names, def});
    }
    void flag(const char* o, const char* k, int byte, uint8_t def) {
        fields.push_back({path(o, k), byte, Kind::Flag, nullptr, def});
    }
    void distParam(const char* o, const char* k, int byte, int modeByte, int slot) {
        // def stays 0 here; encoding and decoding take the real default from distParams for the
        // current mode.
        fields.push_back({path(o, k), byte, Kind::DistParam, nullptr, 0, 0, modeByte, slot});
    }
};

// Built on first use as a function-local static; the returned reference stays valid until program
// end.
const Table& patchTable() {
    static const Table t = [] {
        Table t;
        patchFields(t);
        return t;
    }();
    return t;
}

const Table& globalsTable() {
    static const Table t = [] {
        Table t;
        globalsFields(t);
        return t;
    }();
    return t;
}

// "a.b" gives {"a", "b"}, a path with no dot gives one part, and "" gives {""}. When no dot is
// found, `dot - start` is huge and substr takes the rest.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// Base "/patches/3" with "filter1.cutoff" gives "/patches/3/filter1/cutoff"; table paths hold
// neither '/' nor '~', so no pointer escaping is needed.
std::string pointer(const std::string& base, const std::string& dotted) {
    std::string out = base;
    for (const auto& part : split(dotted)) out += "/" + part;
    return out;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
    return s;
}

// Reads a byte from an integer 0..127 (at least `min`).
uint8_t readNumber(const Json& v, uint8_t min, const JsonPlace& at, const std::string& where, const std::string& extra) {
    // Floats such as 64.0 are not integers to the JSON library, so they are refused here.
    if (!v.is_number_integer())
        throw SourceError(at.file, where, "expected a number " + std::to_string(min) + " to 127" + extra + ", found " + shownInput(v.dump()));
    // Numbers past the signed 64-bit range parse unsigned: read as signed they would wrap negative.
    const bool fits = v.is_number_unsigned() ? v.get<uint64_t>() >= min && v.get<uint64_t>() <= 127
                                             : v.get<int64_t>() >= min && v.get<int64_t>() <= 127;
    if (!fits)
        throw SourceError(at.file, where, v.dump() + " is out of range: allowed " + std::to_string(min) + " to 127" + extra);
    // The value is now within min to 127, so the signed read is exact even for a number stored as
    // unsigned.
    return static_cast<uint8_t>(v.get<int64_t>());
}

// A name gives its index, e.g. "notch" in kFilterModes gives 4. An integer from 0 to 127 is taken
// as the raw byte, even past the list's end.
uint8_t readChoice(const Json& v, const std::vector<std::string>& names, const JsonPlace& at, const std::string& where) {
    if (v.is_string()) {
        const auto it = std::find(names.begin(), names.end(), v.get<std::string>());
        if (it == names.end())
            throw SourceError(at.file, where, "unknown name " + shownInput(v.dump()) + "; allowed: " + joinNames(names) + " (or a number 0 to 127)");
        return static_cast<uint8_t>(it - names.begin());
    }
    if (!v.is_number_integer())
        throw SourceError(at.file, where, "expected one of " + joinNames(names) + " (or a number 0 to 127), found " + shownInput(v.dump()));
    return readNumber(v, 0, at, where, " or one of " + joinNames(names));
}

uint8_t readFlag(const Json& v, const JsonPlace& at, const std::string& where) {
    // Numbers are accepted too, so a decoded byte other than 0 or 1 (kept as a number) encodes
    // back to the same byte.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (!v.is_number_integer()) throw SourceError(at.file, where, "expected true, false or a number 0 to 127, found " + shownInput(v.dump()));
    return readNumber(v, 0, at, where, " or true/false");
}

// The child objects and leaf names allowed in each object of a table, by dotted object path.
std::map<std::string, std::vector<std::string>> allowedKeys(const Table& t) {
    std::map<std::string, std::vector<std::string>> keys;
    auto add = [&](const std::string& obj, const std::string& key) {
        auto& list = keys[obj];
        // Linear search keeps first-seen order, which is the order error messages list.
        if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
    };
    for (const Field& f : t.fields) {
        const auto parts = split(f.path);
        std::string obj;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            add(obj, parts[i]);
            obj += (obj.empty() ? "" : ".") + parts[i];
        }
        // The object accepts every alias of the slot whatever the mode; encodeFields checks that
        // the alias matches the mode.
        if (f.kind == Kind::DistParam) {
            for (const auto& a : f.slot == 1 ? kAliases1 : kAliases2) add(obj, a);
        }
        add(obj, parts.back());
    }
    return keys;
}

// Rejects unknown keys and non-object values where objects belong, recursively.
void checkKeys(const Json& j, const std::map<std::string, std::vector<std::string>>& keys, const std::string& obj,
               const std::vector<std::string>& extra, const JsonPlace& at, const std::string& where) {
    if (!j.is_object()) throw SourceError(at.file, where.empty() ? "/" : where, "expected an object, found " + shownInput(j.dump()));
    // `obj` is "" or a child path taken from this map, so at() finds it.
    const auto& allowed = keys.at(obj);
    for (const auto& [key, value] : j.items()) {
        if (key == "comment") continue;
        // `extra` applies only at the root; the recursive calls pass an empty list.
        if (std::find(extra.begin(), extra.end(), key) != extra.end()) continue;
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            std::vector<std::string> all = allowed;
            all.insert(all.end(), extra.begin(), extra.end());
            all.push_back("comment");
            throw SourceError(at.file, where + "/" + shownInput(key), "unknown key \"" + shownInput(key) + "\"; allowed: " + joinNames(all));
        }
        const std::string child = obj.empty() ? key : obj + "." + key;
        // Leaf values are not in the map, so they are not checked here; encodeFields reads them.
        if (keys.count(child)) checkKeys(value, keys, child, {}, at, where + "/" + key);
    }
}

// Returns nullptr when a step is missing or is not an object, which encodeFields treats as "use
// the default".
const Json* lookup(const Json& j, const std::string& dotted) {
    const Json* cur = &j;
    for (const auto& part : split(dotted)) {
        if (!cur->is_object()) return nullptr;
        const auto it = cur->find(part);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// Encodes the fields of a table from `j` into `out` (sized already).
void encodeFields(const Table& t, const Json& j, const JsonPlace& at, bool partial, std::vector<uint8_t>& out) {
    for (const Field& f : t.fields) {
        if (f.kind == Kind::DistParam) continue;  // after the modes are known
        const std::string where = pointer(at.path, f.path);
        const Json* v = lookup(j, f.path);
        if (!v) {
            // An absent key gets the table default, so every field byte is written.
            out[f.byte] = f.def;
            continue;
        }
        switch (f.kind) {
        case Kind::Number: out[f.byte] = readNumber(*v, f.min, at, where, ""); break;
        case Kind::Enum: out[f.byte] = readChoice(*v, *f.names, at, where); break;
        case Kind::Flag: out[f.byte] = readFlag(*v, at, where); break;
        case Kind::DistParam: break;
        }
    }
    // Second pass: the mode bytes are set by now. With distortion mode "clip" and no parameters,
    // for example, the bytes get level 100 and bias 64.
    for (const Field& f : t.fields) {
        if (f.kind != Kind::DistParam) continue;
        const std::string objPath = f.path.substr(0, f.path.rfind('.'));
        const Json* obj = lookup(j, objPath);
        const DistParams dp = distParams(out[f.modeByte]);
        const char* own = f.slot == 1 ? dp.name1 : dp.name2;
        const std::string generic = f.slot == 1 ? "param1" : "param2";
        const auto& aliases = f.slot == 1 ? kAliases1 : kAliases2;
        out[f.byte] = f.slot == 1 ? dp.def1 : dp.def2;
        if (!obj) continue;
        std::string found;
        // Every key of the object is scanned, so two keys for one slot (e.g. "param1" and "level")
        // are refused whatever their order.
        for (const auto& [key, value] : obj->items()) {
            if (key != generic && !aliases.count(key)) continue;
            const std::string where = pointer(at.path, objPath) + "/" + key;
            if (!found.empty())
                throw SourceError(at.file, where, "\"" + key + "\" and \"" + found + "\" set the same parameter");
            // An override is merged over a base whose mode may differ, so any alias passes with
            // `partial`; the full encode of the merged patch checks the name. With mode 1,
            // "cutoff" throws, while "level" and "param1" pass.
            if (!partial && key != generic && key != own)
                throw SourceError(at.file, where, "\"" + key + "\" is not a parameter of distortion mode " +
                                                      std::to_string(out[f.modeByte]) + "; it takes \"" + own +
                                                      "\" (or \"" + generic + "\")");
            found = key;
            out[f.byte] = readNumber(value, 0, at, where, "");
        }
    }
}

// Sets `value` at the dotted path of `j`, creating objects on the way.
void put(Json& j, const std::string& dotted, Json value) {
    // operator[] turns a null value into an object and adds missing members, so every intermediate
    // object is created.
    Json* cur = &j;
    for (const auto& part : split(dotted)) cur = &(*cur)[part];
    *cur = std::move(value);
}

// `bytes` is indexed without bounds checks, so it must cover every field's byte.
Json decodeFields(const Table& t, const std::vector<uint8_t>& bytes, bool full) {
    Json j = Json::object();
    for (const Field& f : t.fields) {
        const uint8_t b = bytes[f.byte];
        std::string path = f.path;
        uint8_t def = f.def;
        if (f.kind == Kind::DistParam) {
            const DistParams dp = distParams(bytes[f.modeByte]);
            // The key follows the mode in the bytes: "distortion.param1" with mode 5 becomes
            // "distortion.cutoff".
            path = path.substr(0, path.rfind('.') + 1) + (f.slot == 1 ? dp.name1 : dp.name2);
            def = f.slot == 1 ? dp.def1 : dp.def2;
        }
        // The comparison uses the mode's default, the same one encodeFields writes, so an omitted
        // value encodes back to the same byte.
        if (!full && b == def) continue;
        Json v;
        // A value past a list or a flag above 1 stays a number, which readChoice and readFlag
        // accept on the way back.
        if (f.kind == Kind::Enum && b < f.names->size()) v = (*f.names)[b];
        else if (f.kind == Kind::Flag && b <= 1) v = b == 1;
        else v = b;
        put(j, path, std::move(v));
    }
    return j;
}

// Root keys that encodePatch accepts and does not encode.
const std::vector<std::string> kPatchMetaKeys = {"name", "base", "mod"};

// Destination byte from a name or number; distortion parameter names follow the patch's modes.
uint8_t readDestination(const Json& v, const std::vector<uint8_t>& patch, bool partial, const JsonPlace& at,
                        const std::string& where) {
    // An integer is taken as the raw destination byte from 0 to 127.
    if (v.is_number_integer()) return readNumber(v, 0, at, where, " or a parameter name");
    if (!v.is_string()) throw SourceError(at.file, where, "expected a parameter name or a number 0 to 127, found " + shownInput(v.dump()));
    const std::string name = v.get<std::string>();
    if (name == "none") return patch::kDestinationNone;
    for (const Field& f : patchTable().fields) {
        // Polyphony and any byte after it are no destinations.
        if (f.byte >= patch::kPolyphony) continue;
        // Generic names such as "distortion.param1" match here directly.
        if (f.path == name) return static_cast<uint8_t>(f.byte);
        if (f.kind != Kind::DistParam) continue;
        // E.g. "distortion." or "channel.distortion."; "channel.distortion.cutoff" does not start
        // with "distortion.", so the two blocks do not clash.
        const std::string prefix = f.path.substr(0, f.path.rfind('.') + 1);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string key = name.substr(prefix.size());
        const auto& aliases = f.slot == 1 ? kAliases1 : kAliases2;
        if (!aliases.count(key)) continue;
        const DistParams dp = distParams(patch[f.modeByte]);
        // `patch` already holds the modes encoded from this patch. With distortion mode 3,
        // "distortion.depth" gives the param1 byte, while "distortion.cutoff" throws unless
        // `partial` is set.
        if (partial || key == (f.slot == 1 ? dp.name1 : dp.name2)) return static_cast<uint8_t>(f.byte);
        throw SourceError(at.file, where, "\"" + key + "\" is not a parameter of this patch's " + prefix.substr(0, prefix.size() - 1) +
                                              " mode; use \"" + prefix + (f.slot == 1 ? dp.name1 : dp.name2) + "\"");
    }
    throw SourceError(at.file, where, "unknown destination " + shownInput(v.dump()) +
                                          "; allowed: a patch parameter such as \"filter1.cutoff\", \"osc2.detune\", "
                                          "\"channel.volume\", \"none\", or a number 0 to 127");
}

}  // namespace

std::vector<uint8_t> encodePatch(const Json& patch, const JsonPlace& at, bool partial) {
    // Built once per process from the static table.
    static const auto keys = allowedKeys(patchTable());
    checkKeys(patch, keys, "", kPatchMetaKeys, at, at.path);
    if (patch.contains("name") && !patch["name"].is_string())
        throw SourceError(at.file, at.path + "/name", "expected a string, found " + shownInput(patch["name"].dump()));
    // Header bytes start at zero, so the modulation count stays 0 when there is no "mod".
    std::vector<uint8_t> out(patch::kHeaderSize, 0);
    encodeFields(patchTable(), patch, at, partial, out);
    const auto it = patch.find("mod");
    if (it == patch.end()) return out;
    const std::string modPath = at.path + "/mod";
    if (!it->is_array()) throw SourceError(at.file, modPath, "expected an array of modulation entries, found " + shownInput(it->dump()));
    // The count must fit the single count byte.
    if (it->size() > 255) throw SourceError(at.file, modPath, std::to_string(it->size()) + " modulation entries; a patch holds at most 255");
    out[patch::kModCount] = static_cast<uint8_t>(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
        const Json& e = (*it)[i];
        const std::string where = modPath + "/" + std::to_string(i);
        if (!e.is_object()) throw SourceError(at.file, where, "expected an object {\"source\", \"amount\", \"dest\"}, found " + shownInput(e.dump()));
        // "comment" is also allowed inside each entry.
        for (const auto& [key, value] : e.items())
            if (key != "source" && key != "amount" && key != "dest" && key != "comment")
                throw SourceError(at.file, where + "/" + shownInput(key), "unknown key \"" + shownInput(key) + "\"; allowed: source, amount, dest, comment");
        for (const char* key : {"source", "amount", "dest"})
            if (!e.contains(key)) throw SourceError(at.file, where, std::string("the entry has no \"") + key + "\"");
        const uint8_t source = readChoice(e["source"], kSources, at, where + "/source");
        const uint8_t amount = readNumber(e["amount"], 0, at, where + "/amount", " (64 is no effect)");
        // Passing `out` lets distortion destination names be checked against the modes just
        // encoded.
        const uint8_t dest = readDestination(e["dest"], out, partial, at, where + "/dest");
        // Each entry appends 3 bytes after the header, in the order source, amount, dest.
        out.insert(out.end(), {source, amount, dest});
    }
    return out;
}

Json decodePatch(const std::vector<uint8_t>& bytes, bool full) {
    Json j = decodeFields(patchTable(), bytes, full);
    // `bytes` must hold the header and all of the n entries the count names.
    const int n = bytes[patch::kModCount];
    if (n == 0) return j;
    Json mods = Json::array();
    for (int i = 0; i < n; ++i) {
        // Entry i starts at kFirstModEntry + kModEntrySize * i.
        const uint8_t* e = &bytes[patch::kFirstModEntry + patch::kModEntrySize * i];
        const uint8_t source = e[patch::kModSource], dest = e[patch::kModDestination];
        Json m = Json::object();
        if (source < kSources.size()) m["source"] = kSources[source];
        else m["source"] = source;
        m["amount"] = e[patch::kModAmount];
        // Destinations below "none" get names, "none" itself is written as the word, and higher
        // bytes stay numbers.
        if (dest < patch::kDestinationNone) m["dest"] = destinationName(bytes, dest);
        else if (dest == patch::kDestinationNone) m["dest"] = "none";
        else m["dest"] = dest;
        mods.push_back(m);
    }
    j["mod"] = mods;
    return j;
}

std::string destinationName(const std::vector<uint8_t>& patch, int byte) {
    // Takes the first field with this byte, naming a distortion parameter after the mode in
    // `patch`; a byte that no field names comes back as its decimal digits.
    for (const Field& f : patchTable().fields) {
        if (f.byte != byte) continue;
        if (f.kind != Kind::DistParam) return f.path;
        const DistParams dp = distParams(patch[f.modeByte]);
        return f.path.substr(0, f.path.rfind('.') + 1) + (f.slot == 1 ? dp.name1 : dp.name2);
    }
    return std::to_string(byte);
}

std::vector<uint8_t> encodeGlobals(const Json& globals, const JsonPlace& at) {
    static const auto keys = allowedKeys(globalsTable());
    // The globals block has no meta keys, and it is encoded without `partial`.
    checkKeys(globals, keys, "", {}, at, at.path);
    std::vector<uint8_t> out(globals::kSize, 0);
    encodeFields(globalsTable(), globals, at, false, out);
    return out;
}

Json decodeGlobals(const std::vector<uint8_t>& bytes, bool full) { return decodeFields(globalsTable(), bytes, full); }

namespace {

// Maps each Kind to the label used in documentation; only modes carry their name lists.
std::vector<FieldInfo> fieldInfo(const Table& t) {
    std::vector<FieldInfo> out;
    for (const Field& f : t.fields) {
        // A distortion parameter reports def 0 here, the table value, since its real default
        // depends on the mode.
        FieldInfo i{f.path, f.byte, f.def, f.min, {}, ""};
        switch (f.kind) {
        case Kind::Number: i.kind = "number"; break;
        case Kind::Enum: i.kind = "mode"; i.names = *f.names; break;
        case Kind::Flag: i.kind = "switch"; break;
        case Kind::DistParam: i.kind = "distortion parameter"; break;
        }
        out.push_back(i);
    }
    return out;
}

}  // namespace

std::vector<FieldInfo> patchFields() { return fieldInfo(patchTable()); }
std::vector<FieldInfo> globalsFields() { return fieldInfo(globalsTable()); }
// Returns a copy of the source list.
std::vector<std::string> modulationSources() { return kSources; }

}  // namespace q3
