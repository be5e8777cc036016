#include "song/SongCompiler.h"

#include <gtest/gtest.h>

#include <map>

#include "data/EmbeddedSong.h"
#include "player/SongImageValidator.h"
#include "synth/PatchLayout.h"
#include "song/MidiFile.h"
#include "song/PatchCodec.h"
#include "song/SongImageBuilder.h"
#include "song/SongImageDecoder.h"
#include "song/SourceError.h"

namespace q3 {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters as bytes, without a terminating NUL.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Song sources held in memory.
struct Sources {
    // Keyed by the exact path compileSong asks for, so "song.mid" and "bank.json" in the JSON must
    // match these keys as written.
    std::map<std::string, Bytes> files;
    SourceReader reader() const {
        // The lambda captures this, so the Sources object must outlive the reader and every
        // compile that uses it. A missing path throws SourceError with an empty place, which gives
        // messages such as "song.mid: no such file".
        return [this](const std::string& path) {
            const auto it = files.find(path);
            if (it == files.end()) throw SourceError(path, "", "no such file");
            return it->second;
        };
    }
    // Compiles song.json unless another path is given.
    CompiledSong compile(const std::string& path = "song.json") const { return compileSong(path, reader()); }
};

// Channel 0 plays eight notes 48 ticks apart, each 40 ticks long: note i starts at 48 * i, so the
// last runs from 336 to 376. Channel 9 adds programs, a bend and controller slot 3, so those lists
// take part in the checks. The tempo change at 384 comes after every note.
SongData twoChannelSong() {
    SongData s;
    s.ticksPerBeat = 96;
    s.tempos = {{0, 450000, 4, 4, 8}, {384, 420000, 3, 4, 8}};
    for (uint32_t i = 0; i < 8; ++i) {
        s.channels[0].notes.push_back({i * 48, uint8_t(60 + i), 100});
        s.channels[0].notes.push_back({i * 48 + 40, uint8_t(60 + i), 0});
    }
    s.channels[9].programs = {{0, 1}, {200, 2}};
    s.channels[9].notes = {{0, 36, 120}, {0, 36, 0}, {96, 36, 110}, {96, 36, 0}};
    s.channels[9].pitchBends = {{10, 0, 64}};
    s.channels[9].controllers[3] = {{5, 30}, {50, 31}};
    return s;
}

Sources basicSources() {
    Sources src;
    // The MIDI input is produced by writeMidiFile, so these tests also depend on the writer.
    src.files["song.mid"] = writeMidiFile(twoChannelSong());
    // Patch 0 is inline, and patch 1 names a bank patch as file#name. Patch 2 takes that bank
    // patch as its base, overrides transpose and empties its mod list.
    src.files["song.json"] = text(R"({
        "title": "test",
        "midi": "song.mid",
        "patches": [
            {"osc1": {"mode": "sine"}},
            "bank.json#kick",
            {"base": "bank.json#kick", "name": "kick 2", "osc1": {"transpose": 70}, "mod": []}
        ],
        "globals": {"reverb": {"volume": 30}},
        "texts": ["!hEH_ !lOW_ "]
    })");
    src.files["bank.json"] = text(R"({"patches": [
        {"name": "kick", "osc1": {"mode": "sine", "transpose": 40}, "polyphony": 1,
         "mod": [{"source": "env2", "amount": 100, "dest": "osc1.transpose"}]},
        {"name": "hat", "osc1": {"mode": "noise"}}
    ]})");
    return src;
}

// Returns the message of the SourceError, or "(no error)" so that a missing error shows in the
// failing expectation's text; other exception types propagate.
std::string errorOf(const Sources& src) {
    try {
        src.compile();
    } catch (const SourceError& e) {
        return e.what();
    }
    return "(no error)";
}

// The build compiled the song source into the programs, and the image passes the validator.
TEST(SongCompilerTest, EmbeddedSongIsTheCompiledSongSource) {
    // Compiling Q3_SONG_SOURCE again must give the embedded image byte for byte.
    const CompiledSong song = compileSong(Q3_SONG_SOURCE);
    EXPECT_EQ(std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize), song.image);
    EXPECT_TRUE(validateSongImage(kEmbeddedSong, kEmbeddedSongSize).ok);
    // Its banner lines, as the programs carry them beside the image.
    EXPECT_EQ(std::string(kEmbeddedSongBanner), song.banner);
}

// A song's "banner" lines become the text the player writes under its own lines: today's
// player's title and credits byte for byte.
TEST(SongCompilerTest, BannerLinesAreWrittenAsThePlayerPrintsThem) {
    Sources src = basicSources();
    std::string json(src.files["song.json"].begin(), src.files["song.json"].end());
    // Inserts the banner key right after the opening brace; its trailing comma keeps the rest of
    // the object valid.
    json.insert(json.find('{') + 1, R"("banner": ["msx: 'Quandelibrium' by Morvik", "Compiled as 14kb exe music"],)");
    src.files["song.json"] = text(json);
    // Each line gets a blank line before it and the text ends with one newline. A song without a
    // banner gives an empty string.
    EXPECT_EQ(src.compile().banner, "\n\nmsx: 'Quandelibrium' by Morvik\n\nCompiled as 14kb exe music\n");
    EXPECT_EQ(basicSources().compile().banner, "");
}

TEST(SongCompilerTest, CompilesMidiPatchesBanksGlobalsAndTexts) {
    const Sources src = basicSources();
    const CompiledSong c = src.compile();
    EXPECT_TRUE(validateSongImage(c.image.data(), c.image.size()).ok);
    // Channel 1 has no program change: it plays patch 0, and the compiler says so.
    EXPECT_EQ(c.warnings, std::vector<std::string>{"song.mid: channel 1 plays patch 0: no program change before its first note"});
    // The inline patch has no name, so its entry is empty; the bank patch brings its name and the
    // override sets its own.
    EXPECT_EQ(c.patchNames, (std::vector<std::string>{"", "kick", "kick 2"}));
    // The bank is listed once although two patches refer to it.
    EXPECT_EQ(c.inputs, (std::vector<std::string>{"song.json", "bank.json", "song.mid"}));
    const SongData d = decodeSongImage(c.image.data(), c.image.size());
    EXPECT_EQ(d.ticksPerBeat, 96u);
    EXPECT_EQ(d.tempos, twoChannelSong().tempos);
    EXPECT_EQ(d.channels[0], twoChannelSong().channels[0]);
    EXPECT_EQ(d.channels[9], twoChannelSong().channels[9]);
    EXPECT_EQ(d.songLength, 384u);  // the tempo change
    ASSERT_EQ(d.patches.size(), 3u);
    // Byte 2 is oscillator 1's mode; sine is stored as 3.
    EXPECT_EQ(d.patches[0][2], 3);
    // The bank patch, and an override of it: the base's fields with the override's on top.
    EXPECT_EQ((Bytes{d.patches[1][2], d.patches[1][4], d.patches[1][patch::kPolyphony], d.patches[1][patch::kModCount]}), (Bytes{3, 40, 1, 1}));
    EXPECT_EQ((Bytes{d.patches[2][2], d.patches[2][4], d.patches[2][patch::kPolyphony], d.patches[2][patch::kModCount]}), (Bytes{3, 70, 1, 0}));
    // Globals byte 3 holds the reverb volume set to 30.
    EXPECT_EQ(d.globals[3], 30);
    EXPECT_EQ(d.texts, (std::vector<std::string>{"!hEH_ !lOW_ "}));
}

TEST(SongCompilerTest, DecompiledSourcesCompileToTheSameImage) {
    Sources fixtures;
    for (const char* name : {"one_voice.mid", "two_voices.mid"})
        fixtures.files[name] = readSourceFile(std::string(Q3_SOURCE_DIR) + "/tests/tools/fixtures/" + name);
    // The basic song plus one song for each fixture.
    std::vector<Sources> songs = {basicSources()};
    for (const char* name : {"one_voice.mid", "two_voices.mid"}) {
        Sources s = fixtures;
        // Six patches cover the programs the fixtures select (up to 5), and songLength 99999 gives
        // the options block a value to reproduce.
        s.files["song.json"] = text(std::string(R"({"midi": ")") + name + R"(", "patches": [
            {}, {"osc2": {"mode": "pulse"}, "distortion": {"mode": "bitcrusher", "depth": 3}}, {"keySync": "phase"},
            {"lfo1": {"mode": "square"}}, {"channel": {"compressor": {"mode": "peak"}}}, {"pan": 10}],
            "options": {"songLength": 99999}})");
        songs.push_back(s);
    }
    for (const Sources& song : songs) {
        const CompiledSong first = song.compile();
        const DecompiledSong sources = decompileImage(first.image.data(), first.image.size());
        // The text after << is only built when the expectation fails, so front() is not reached
        // when the list is empty.
        EXPECT_TRUE(sources.warnings.empty()) << sources.warnings.front();
        Sources again;
        // The returned files are copied into a fresh Sources and compiled like any other input,
        // and the result must match the first image byte for byte.
        for (const auto& [name, bytes] : sources.files) again.files[name] = bytes;
        EXPECT_EQ(again.compile().image, first.image);
        // The third argument asks for every field, not only those that differ from defaults; that
        // form must give the same image too.
        const DecompiledSong full = decompileImage(first.image.data(), first.image.size(), true);
        Sources againFull;
        for (const auto& [name, bytes] : full.files) againFull.files[name] = bytes;
        EXPECT_EQ(againFull.compile().image, first.image);
    }
}

TEST(SongCompilerTest, DecompileSaysWhenTheSourcesCannotReproduceTheImage) {
    const CompiledSong c = basicSources().compile();
    SongData d = decodeSongImage(c.image.data(), c.image.size());
    // Growing globals to 30 bytes, filled with 5, gives an image whose globals block the JSON form
    // cannot hold, though buildSongImage still builds it. One warning names the size and the other
    // reports that the returned sources compile to a different image.
    d.globals.resize(30, 5);
    const Bytes image = buildSongImage(d);
    const DecompiledSong out = decompileImage(image.data(), image.size());
    ASSERT_EQ(out.warnings.size(), 2u);
    EXPECT_NE(out.warnings[0].find("globals block holds 30 bytes"), std::string::npos);
    EXPECT_NE(out.warnings[1].find("gives a different image"), std::string::npos);
}

TEST(SongCompilerTest, EachKindOfErrorNamesItsFileAndPlace) {
    struct Case {
        const char* name;
        std::function<void(Sources&)> change;
        const char* message;
    };
    auto songJson = [](Sources& s, const std::string& json) { s.files["song.json"] = text(json); };
    // Writes a changed copy of twoChannelSong as song.mid, so a case can edit MIDI data as lists
    // instead of bytes.
    auto midi = [](Sources& s, const std::function<void(SongData&)>& f) {
        SongData d = twoChannelSong();
        f(d);
        s.files["song.mid"] = writeMidiFile(d);
    };
    // Each case starts from basicSources and changes one thing. MIDI offsets refer to the file
    // writeMidiFile produced. Byte 12 is the division's high byte, so 0xE7 sets the SMPTE bit, and
    // cutting to 40 bytes shortens the track chunk whose length field sits at 18.
    const std::vector<Case> cases = {
        {"missing song file", [](Sources& s) { s.files.erase("song.json"); }, "song.json: no such file"},
        {"invalid JSON", [&](Sources& s) { songJson(s, R"({"midi": "song.mid",})"); }, "song.json: byte 21: not valid JSON"},
        {"unknown song key", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}], "tempo": 3})"); },
         "song.json: /tempo: unknown key \"tempo\"; allowed: title, comment, banner, midi, patches, globals, texts, options"},
        {"banner not a list", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}], "banner": "hi"})"); },
         "song.json: /banner: expected an array of lines"},
        {"banner line with a control character",
         [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}], "banner": ["ok", "\u001b[2J"]})"); },
         "song.json: /banner/1: a banner line holds printable ASCII characters only"},
        {"banner line too long",
         [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}], "banner": [")" + std::string(77, 'x') + "\"]}"); },
         "song.json: /banner/0: 77 characters; a banner line holds at most 76"},
        {"banner of 9 lines",
         [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}], "banner": ["", "", "", "", "", "", "", "", ""]})"); },
         "song.json: /banner: 9 lines; a banner holds at most 8"},
        {"no MIDI file named", [&](Sources& s) { songJson(s, R"({"patches": [{}]})"); }, "song.json: /midi: the song needs"},
        {"missing MIDI file", [](Sources& s) { s.files.erase("song.mid"); }, "song.mid: no such file"},
        {"malformed MIDI", [](Sources& s) { s.files["song.mid"].resize(40); }, "song.mid: offset 18: truncated MTrk chunk"},
        {"SMPTE MIDI", [](Sources& s) { s.files["song.mid"][12] = 0xE7; }, "song.mid: offset 12: SMPTE"},
        {"no patches", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": []})"); },
         "song.json: /patches: the song needs \"patches\""},
        {"129 patches",
         [&](Sources& s) {
             // One patch here plus 128 more below makes 129, one more than program numbers 0 to
             // 127 can select.
             std::string p = R"({"midi": "song.mid", "patches": [{})";
             for (int i = 0; i < 128; ++i) p += ", {}";
             songJson(s, p + "]}");
         },
         "song.json: /patches: 129 patches; program numbers reach 127, so at most 128"},
        {"program beyond the patches", [&](Sources& s) { midi(s, [](SongData& d) { d.channels[9].programs[1].value = 3; }); },
         "song.mid: channel 10, tick 200: program 3 is beyond the song's 3 patches (programs 0 to 2)"},
        {"unknown patch parameter", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{"filter1": {"q": 1}}]})"); },
         "song.json: /patches/0/filter1/q: unknown key"},
        {"value out of range in a bank",
         [](Sources& s) { s.files["bank.json"] = text(R"({"patches": [{"name": "kick", "osc1": {"level": 200}}]})"); },
         "bank.json: /patches/0/osc1/level: 200 is out of range"},
        {"unknown bank patch", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": ["bank.json#snare"]})"); },
         "song.json: /patches/0: no patch named \"snare\" in bank.json (it has: kick, hat)"},
        {"bank patch without a name",
         [](Sources& s) { s.files["bank.json"] = text(R"({"patches": [{"name": "kick"}, {"osc1": {"mode": "noise"}}]})"); },
         "bank.json: /patches/1: a patch of a bank needs a \"name\""},
        {"bank with two patches of one name",
         [](Sources& s) { s.files["bank.json"] = text(R"({"patches": [{"name": "kick"}, {"name": "kick"}]})"); },
         "bank.json: /patches/1: a second patch named \"kick\""},
        {"bank without a patch name", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": ["bank.json"]})"); },
         "\"bank.json\" is a patch bank"},
        {"cycle of bases",
         [&](Sources& s) {
             // Each file names the other as its base; the error is reported against b.json's
             // /base.
             s.files["a.json"] = text(R"({"base": "b.json"})");
             s.files["b.json"] = text(R"({"base": "a.json"})");
             songJson(s, R"({"midi": "song.mid", "patches": ["a.json"]})");
         },
         "b.json: /base: the patch bases form a cycle through a.json"},
        {"globals out of range", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}], "globals": {"lowCut": 300}})"); },
         "song.json: /globals/lowCut: 300 is out of range"},
        {"257 texts",
         [&](Sources& s) {
             // Three patches keep the MIDI's programs 0 to 2 valid, and one text plus 256 more
             // makes 257, one over the limit.
             std::string t = R"({"midi": "song.mid", "patches": [{}, {}, {}], "texts": ["a")";
             for (int i = 0; i < 256; ++i) t += R"(, "a")";
             songJson(s, t + "]}");
         },
         "song.json: /texts: 257 texts; a song image holds at most 256"},
        {"speech block too large",
         [&](Sources& s) {
             // 8200 characters need a speech block of 8209 bytes, 18 over the 8191 limit.
             songJson(s, R"({"midi": "song.mid", "patches": [{}, {}, {}], "texts": [")" + std::string(8200, 'a') + R"("]})");
         },
         "song.json: /texts: the texts need a speech block of 8209 bytes; a song image holds at most 8191"},
        {"text with NUL", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}, {}, {}], "texts": ["a\u0000b"]})"); },
         "song.json: /texts/0: a text cannot hold a NUL"},
        {"one tick's events over 4096 bytes",
         [&](Sources& s) {
             // 2048 notes at tick 500 need 1 + 2 * 2048 bytes for the channel plus 1 to end the
             // tick: 4098, two over the limit.
             midi(s, [](SongData& d) {
                 for (int i = 0; i < 2048; ++i) d.channels[2].notes.push_back({500, uint8_t(i % 128), 1});
             });
         },
         "song.mid: tick 500: the events at this tick need 4098 bytes; the events of one tick must fit in 4096"},
        {"list gap over 24 bits",
         [&](Sources& s) { midi(s, [](SongData& d) { d.channels[0].notes.push_back({20000000, 60, 0}); }); },
         "follows the previous one by more than 16777215 ticks"},
        {"image the player would refuse",
         [&](Sources& s) {
             // The gap from 376 to 16000000 stays under 16777215, so only validating the finished
             // image refuses it, and that error is reported against song.json.
             midi(s, [](SongData& d) {
                 d.ticksPerBeat = 1;
                 d.tempos = {{0, 9000000, 4, 4, 8}};
                 d.channels[0].notes.push_back({16000000, 60, 0});
             });
         },
         "song.json: the compiled image is not valid: offset 0: the gap before tick"},
        {"bad song length", [&](Sources& s) { songJson(s, R"({"midi": "song.mid", "patches": [{}, {}, {}], "options": {"songLength": -4}})"); },
         "song.json: /options/songLength: expected a tick count"},
    };
    // A fresh basicSources for each case keeps one case's change from reaching the next.
    for (const Case& c : cases) {
        Sources src = basicSources();
        c.change(src);
        const std::string error = errorOf(src);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << "\n  got: " << error;
    }
}

TEST(SongCompilerTest, OneTicksEventsMayFillThePlayersBufferExactly) {
    // Channel 2: 2047 notes at tick 500 need 1 + 2 * 2047 bytes, with the terminator 4096.
    Sources src = basicSources();
    SongData d = twoChannelSong();
    for (int i = 0; i < 2047; ++i) d.channels[2].notes.push_back({500, uint8_t(i % 128), 1});
    src.files["song.mid"] = writeMidiFile(d);
    const CompiledSong c = src.compile();
    // largestEventStream gives the size and the tick of the largest tick: exactly 4096 bytes at
    // tick 500 is still accepted.
    EXPECT_EQ(largestEventStream(c.song), (std::pair<uint32_t, uint32_t>{4096, 500}));
    // A program change and a controller on another channel at that tick add 2 + 3 bytes.
    d.channels[9].programs.push_back({500, 0});
    d.channels[9].controllers[0].push_back({500, 9});
    src.files["song.mid"] = writeMidiFile(d);
    // Events of every channel at one tick count together against the limit: 4096 + 5 = 4101 is
    // refused.
    EXPECT_NE(errorOf(src).find("need 4101 bytes"), std::string::npos) << errorOf(src);
}

TEST(SongCompilerTest, WarnsAboutDroppedEventsAndUnreachableTexts) {
    Sources src = basicSources();
    // Controller 64 in the MIDI file: dropped with one warning.
    const Bytes track = {0x00, 0x90, 60, 90, 0x00, 0xB0, 64, 127, 0x10, 64, 0, 0x00, 0x90, 60, 0, 0x00, 0xFF, 0x2F, 0};
    // A hand-built format 0 file with division 96. The 19-byte track fits the one low length byte,
    // and after tick 16 running status on 0xB0 sends controller 64's value 0.
    Bytes midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0, uint8_t(track.size())};
    midi.insert(midi.end(), track.begin(), track.end());
    src.files["song.mid"] = midi;
    std::string json = R"({"midi": "song.mid", "patches": [{}], "texts": ["a")";
    // Text "a" plus 63 more makes 64 texts, indexes 0 to 63.
    for (int i = 0; i < 63; ++i) json += R"(, "b")";
    src.files["song.json"] = text(json + "]}");
    const CompiledSong c = src.compile();
    // The warnings come in this order: texts from song.json, then the MIDI reader's dropped
    // events, then the patch 0 notice.
    ASSERT_EQ(c.warnings.size(), 3u);
    EXPECT_NE(c.warnings[0].find("song.json: /texts: texts 63 and above can never be spoken"), std::string::npos) << c.warnings[0];
    EXPECT_NE(c.warnings[1].find("song.mid: controller 64: 2 events dropped"), std::string::npos) << c.warnings[1];
    EXPECT_NE(c.warnings[2].find("song.mid: channel 1 plays patch 0"), std::string::npos) << c.warnings[2];
}

}  // namespace
}  // namespace q3
