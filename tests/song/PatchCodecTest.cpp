/*
 * Checks encodePatch and decodePatch, which turn patch JSON into a byte block and back, and
 * encodeGlobals and decodeGlobals for the song-wide block. The tests pin the defaults and chosen
 * named fields to their byte positions and push random byte blocks through JSON text and back.
 * They also check that SourceError messages carry the file name, the JSON pointer below kAt and
 * the allowed values. Omitted fields take defaults, and decoding a default block gives an empty
 * object, so patch JSON only needs to list what differs.
 */
#include "song/PatchCodec.h"

#include <gtest/gtest.h>

#include <random>

#include "synth/PatchLayout.h"
#include "song/SourceError.h"

namespace q3 {
namespace {

using Bytes = std::vector<uint8_t>;

// Every encode call in this file gets this place, so error messages start with bank.json and
// extend the pointer /patches/2.
const JsonPlace kAt{"bank.json", "/patches/2"};

TEST(PatchCodecTest, DefaultsAndTheNamedFieldsLandOnTheirBytes) {
    const Bytes defaults = encodePatch(Json::object(), kAt);
    // An empty object still gives the full 90-byte header, because every field has a default; no
    // mod entries follow.
    ASSERT_EQ(defaults.size(), 90u);
    EXPECT_EQ(defaults[0], 64);   // centre pan
    EXPECT_EQ(defaults[2], 1);    // oscillator 1: triangle/saw
    EXPECT_EQ(defaults[8], 0);    // oscillator 2 off
    EXPECT_EQ(defaults[21], 127); // filter 1 open
    EXPECT_EQ(defaults[34], 127); // envelope 1 sustain
    EXPECT_EQ(defaults[59], 100); // channel volume
    EXPECT_EQ(defaults[72], 64);  // chorus amount: bypass
    EXPECT_EQ(defaults[79], 0);   // channel compressor off
    EXPECT_EQ(defaults[patch::kPolyphony], 8);
    EXPECT_EQ(defaults[patch::kModCount], 0);
    // By default decodePatch leaves out fields that hold their default value, so an all-default
    // block decodes to an empty object.
    EXPECT_EQ(decodePatch(defaults), Json::object());

    const Json p = Json::parse(R"({
        "osc1": {"mode": "pulse", "transpose": 52, "color": 32},
        "osc3": {"mode": "noise", "ringMod": true},
        "filter1": {"mode": "ladder-lowpass", "cutoff": 70},
        "filterRouting": "parallel",
        "distortion": {"mode": "overdrive", "level": 90, "bias": 70},
        "lfo2": {"mode": "random", "polarity": "negative", "keySync": true},
        "keySync": "full",
        "channel": {"reverbSend": 30, "effectOrder": "chorus-first",
                    "distortion": {"mode": "ladder-highpass", "cutoff": 20, "resonance": 50},
                    "chorus": {"amount": 90}, "compressor": {"mode": "rms", "stereo": "separate", "autoGain": 1}},
        "polyphony": 3,
        "mod": [{"source": "velocity", "amount": 100, "dest": "filter1.cutoff"},
                {"source": "cc7", "amount": 127, "dest": "channel.volume"},
                {"source": "note", "amount": 40, "dest": "channel.distortion.cutoff"},
                {"source": 20, "amount": 0, "dest": "none"}]
    })");
    const Bytes b = encodePatch(p, kAt);
    // Four mod entries of 3 bytes each follow the header: 90 + 12.
    ASSERT_EQ(b.size(), 90u + 12u);
    // Named modes become small numbers, so pulse is stored as 2 at byte 2, while transpose 52 and
    // color 32 land at bytes 4 and 6. Bytes 3, 5 and 7 are not set in the JSON and hold 0, 64 and
    // 100.
    EXPECT_EQ((Bytes{b[2], b[3], b[4], b[5], b[6], b[7]}), (Bytes{2, 0, 52, 64, 32, 100}));
    EXPECT_EQ(b[14], 4);
    EXPECT_EQ(b[15], 1);
    EXPECT_EQ((Bytes{b[20], b[21], b[22]}), (Bytes{6, 70, 0}));
    EXPECT_EQ(b[26], 2);
    EXPECT_EQ((Bytes{b[28], b[29], b[30], b[31]}), (Bytes{1, 32, 90, 70}));
    EXPECT_EQ((Bytes{b[51], b[52], b[56]}), (Bytes{4, 1, 1}));
    EXPECT_EQ(b[58], 2);
    EXPECT_EQ(b[64], 30);
    EXPECT_EQ(b[66], 1);
    EXPECT_EQ((Bytes{b[68], b[70], b[71]}), (Bytes{11, 20, 50}));
    EXPECT_EQ(b[72], 90);
    EXPECT_EQ((Bytes{b[79], b[80], b[81]}), (Bytes{2, 1, 1}));
    EXPECT_EQ(b[patch::kPolyphony], 3);
    EXPECT_EQ(b[patch::kModCount], 4);
    // Each mod entry is source, amount, destination. Velocity is source 0, cc7 is 7 and note is
    // 12, and a numeric source such as 20 is stored as given. Destinations match the fields' own
    // byte offsets: filter1.cutoff is 21, channel.volume 59 and channel.distortion.cutoff 70.
    EXPECT_EQ(Bytes(b.begin() + patch::kFirstModEntry, b.end()), (Bytes{0, 100, 21, 7, 127, 59, 12, 40, 70, 20, 0, 88}));
    // Decoding and encoding again reproduces every byte, mod entries included.
    EXPECT_EQ(encodePatch(decodePatch(b), kAt), b);
    // destinationName takes the whole patch, so the name of a distortion byte can follow the
    // patch's modes. With overdrive set, byte 30 reads as level.
    EXPECT_EQ(destinationName(b, 30), "distortion.level");
    EXPECT_EQ(destinationName(b, 70), "channel.distortion.cutoff");
}

// Any byte content a song can hold decodes to JSON that encodes back to the same bytes, whether
// the JSON lists every field or only those that differ from the defaults.
TEST(PatchCodecTest, EveryPatchAndGlobalsBlockSurvivesJsonText) {
    std::mt19937 rng(7);
    // Draws an inclusive range lo..hi from the shared generator.
    auto byte = [&](int lo, int hi) { return static_cast<uint8_t>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    for (int round = 0; round < 400; ++round) {
        Bytes p(patch::kHeaderSize);
        // Small values often, so that enumerated names, flags and distortion modes all occur.
        for (int i = 0; i < patch::kPolyphony; ++i) p[i] = round % 2 ? byte(0, 127) : byte(0, 12);
        // encodePatch refuses polyphony 0, so the random value starts at 1.
        p[patch::kPolyphony] = byte(1, 127);
        p[patch::kModCount] = byte(0, 6);
        // Mod entries get any 0..127 bytes, so the JSON form must be able to hold every source,
        // amount and destination value.
        for (int i = 0; i < p[patch::kModCount]; ++i) p.insert(p.end(), {byte(0, 127), byte(0, 127), byte(0, 127)});
        for (bool full : {false, true}) {
            // The JSON goes through dump and parse so only what survives as text counts. Both the
            // sparse form and the full listing must encode back to p.
            const Json text = Json::parse(decodePatch(p, full).dump());
            ASSERT_EQ(encodePatch(text, kAt), p) << text.dump();
        }
        Bytes g(globals::kSize);
        // Globals bytes alternate between the full 0..127 range and 0..3 from round to round, as
        // the patch bytes do.
        for (auto& v : g) v = round % 2 ? byte(0, 127) : byte(0, 3);
        for (bool full : {false, true}) ASSERT_EQ(encodeGlobals(Json::parse(decodeGlobals(g, full).dump()), kAt), g);
    }
}

TEST(PatchCodecTest, GlobalsNameTheirBytes) {
    const Json g = Json::parse(R"({"reverb": {"time": 100, "volume": 50}, "delay": {"amount": 80, "delayLeft": 30},
                                   "lowCut": 3, "highCut": 120,
                                   "compressor": {"mode": "peak", "threshold": 70, "outputGain": 72}})");
    const Bytes b = encodeGlobals(g, kAt);
    // The whole 22-byte block is compared, so the test also fixes every default the JSON leaves
    // out and the position of each named field.
    const Bytes expected = {100, 64, 16, 50, 80, 64, 30, 64, 0, 0, 64, 3, 120, 1, 0, 0, 2, 70, 64, 16, 64, 72};
    EXPECT_EQ(b, expected);
}

TEST(PatchCodecTest, ErrorsNameTheFileThePathAndWhatIsAllowed) {
    struct Case {
        const char* json;
        const char* message;
    };
    // The allowed lists are checked only as far as each case spells them, so "allowed: mode,
    // ringMod" fixes just the first keys. The distortion cases show that a mode limits which
    // parameter names it takes. Cutoff together with param1 is refused because both set one
    // parameter.
    const std::vector<Case> cases = {
        {R"({"osc1": {"colour": 3}})", "bank.json: /patches/2/osc1/colour: unknown key \"colour\"; allowed: mode, ringMod"},
        {R"({"oscillator1": {}})", "/patches/2/oscillator1: unknown key"},
        {R"({"filter1": {"mode": "lowpas"}})",
         "/patches/2/filter1/mode: unknown name \"lowpas\"; allowed: off, lowpass, bandpass, highpass, notch, "
         "low-band-high, ladder-lowpass, ladder-highpass"},
        {R"({"osc2": {"level": 128}})", "/patches/2/osc2/level: 128 is out of range: allowed 0 to 127"},
        {R"({"pan": -1})", "/patches/2/pan: -1 is out of range"},
        {R"({"pan": 3.5})", "/patches/2/pan: expected a number 0 to 127, found 3.5"},
        {R"({"env1": {"attack": "fast"}})", "/patches/2/env1/attack: expected a number"},
        {R"({"polyphony": 0})", "/patches/2/polyphony: 0 is out of range: allowed 1 to 127"},
        {R"({"lfo1": {"keySync": "yes"}})", "/patches/2/lfo1/keySync: expected true, false or a number"},
        {R"({"osc1": 5})", "/patches/2/osc1: expected an object"},
        {R"({"distortion": {"mode": "clip", "cutoff": 10}})",
         "/patches/2/distortion/cutoff: \"cutoff\" is not a parameter of distortion mode 2; it takes \"level\""},
        {R"({"distortion": {"mode": "lowpass", "cutoff": 10, "param1": 3}})", "set the same parameter"},
        {R"({"mod": {"source": "velocity"}})", "/patches/2/mod: expected an array"},
        {R"({"mod": [{"source": "velocity", "amount": 90}]})", "/patches/2/mod/0: the entry has no \"dest\""},
        {R"({"mod": [{"source": "speed", "amount": 90, "dest": "pan"}]})",
         "/patches/2/mod/0/source: unknown name \"speed\"; allowed: velocity, cc1"},
        {R"({"mod": [{"source": "lfo1", "amount": 90, "dest": "filter3.cutoff"}]})",
         "/patches/2/mod/0/dest: unknown destination \"filter3.cutoff\""},
        {R"({"mod": [{"source": "lfo1", "amount": 90, "dest": "distortion.cutoff"}]})",
         "/patches/2/mod/0/dest: \"cutoff\" is not a parameter of this patch's distortion mode"},
        {R"({"mod": [{"source": "lfo1", "amount": 90, "dest": "pan", "depth": 3}]})", "/patches/2/mod/0/depth: unknown key"},
        {R"({"name": 7})", "/patches/2/name: expected a string"},
    };
    // Only SourceError is caught; any other exception escapes the loop and fails the test.
    for (const Case& c : cases) {
        try {
            encodePatch(Json::parse(c.json), kAt);
            ADD_FAILURE() << c.json << ": no error";
        } catch (const SourceError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << "\n" << e.what();
        }
    }
    try {
        // Globals have their own key set and take the place given here, so the message begins with
        // song.json: /globals.
        encodeGlobals(Json::parse(R"({"reverb": {"size": 3}})"), JsonPlace{"song.json", "/globals"});
        ADD_FAILURE() << "no error";
    } catch (const SourceError& e) {
        EXPECT_NE(std::string(e.what()).find("song.json: /globals/reverb/size: unknown key \"size\"; allowed: time, highCut, lowCut, volume"),
                  std::string::npos)
            << e.what();
    }
}

TEST(PatchCodecTest, PartialPatchesMayNameParametersOfAnotherDistortionMode) {
    // An override that sets only the cutoff of a base patch's filter distortion.
    const Json over = Json::parse(R"({"distortion": {"cutoff": 40}, "mod": [{"source": 0, "amount": 80, "dest": "distortion.cutoff"}]})");
    // The third argument marks the JSON as partial. With it, cutoff is accepted although no
    // distortion mode is given; without it the same JSON is refused.
    EXPECT_NO_THROW(encodePatch(over, kAt, true));
    EXPECT_THROW(encodePatch(over, kAt, false), SourceError);
}

}  // namespace
}  // namespace q3
