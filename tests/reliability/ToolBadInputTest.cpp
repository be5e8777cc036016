// Every q3 subcommand meets bad input the same way: exit code 1, one line on stderr that names the
// file and the problem, no output file left behind, never a crash or a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../TestSongs.h"
#include "song/MidiFile.h"
#include "synth/PatchLayout.h"
#include "song/SongImageBuilder.h"

#include <nlohmann/json.hpp>

namespace q3 {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;  // exit code; -1 when the program died from a signal
    std::string err;
};

struct BadInputDir {
    fs::path path = fs::temp_directory_path() / ("q3bad-" + std::to_string(getpid()));
    BadInputDir() { fs::create_directories(path); }
    ~BadInputDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Runs q3 with a time limit; a hang shows as exit code 124 from timeout.
Outcome runQ3(const BadInputDir& dir, const std::string& args) {
    const std::string err = dir / "stderr.txt";
    const std::string cmd =
        "timeout 120 " + std::string(Q3_BINARY_DIR) + "/q3 " + args + " > " + (dir / "stdout.txt") + " 2> " + err;
    const int raw = std::system(cmd.c_str());
    std::ifstream in(err);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes `content` to the file `name` in `dir` and returns its path.
std::string writeText(const BadInputDir& dir, const std::string& name, const std::string& content) {
    std::ofstream(dir / name) << content;
    return dir / name;
}

// A MIDI file of one note on channel 0.
std::vector<uint8_t> oneNoteMidi() {
    SongData s = test::emptySong();
    s.channels[0].notes = {{0, 60, 100}, {96, 60, 0}};
    return writeMidiFile(s);
}

// One note on channel 0 with one basic patch: the globals size then lies at 122, the patch block
// at 152 (map of one entry, then the patch) and the speech block after it.
std::vector<uint8_t> oneNoteSong(const std::vector<std::string>& texts = {}) {
    SongData s = test::emptySong();
    s.channels[0].notes = {{0, 60, 100}, {96, 60, 0}};
    s.texts = texts;
    return buildSongImage(s);
}

void putU32(std::vector<uint8_t>& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct BadImage {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* problem;  // part of the expected message
};

std::vector<BadImage> badImages() {
    std::vector<BadImage> cases;
    // A file whose first field cannot be a tick count is no image at all.
    cases.push_back({"empty", {}, "not a song image, MIDI file or song file"});
    cases.push_back({"text", {'h', 'e', 'l', 'l', 'o', '\n', 0, 0}, "not a song image, MIDI file or song file"});
    auto song = oneNoteSong();
    const std::vector<uint8_t> cut(song.begin(), song.begin() + 130);
    cases.push_back({"truncated", cut, "offset 126: globals block needs 22 bytes but the image ends after 4"});
    EXPECT_EQ(readU32(song.data() + 122), 22u);
    EXPECT_EQ(readU32(song.data() + 148), 94u);
    auto globalCount = song;
    putU32(globalCount, 8, 0xFFFFFFFFu);
    cases.push_back({"global-count", globalCount, "offset 12: global list of 4294967295 events needs 42949672950 bytes"});
    auto globals = song;
    putU32(globals, 122, 1u << 20);
    cases.push_back({"globals-size", globals, "offset 122: globals size 1048576 is above 16384"});
    auto map = song;
    putU32(map, 152, 2000);
    cases.push_back({"patch-map", map, "offset 152: patch map entry 0 is 2000"});
    auto patchByte = song;
    patchByte[156 + 20] = 200;
    cases.push_back({"patch-byte", patchByte, "offset 176: patch for program 0: parameter byte 20 is 200, above 127"});
    auto poly = song;
    poly[156 + patch::kModCount] = 40;
    cases.push_back({"mod-entries", poly, "offset 245: patch for program 0: 40 modulation entries run past the patch block"});
    SongData program = test::emptySong();
    program.channels[2].notes = {{0, 60, 100}};
    program.channels[2].programs = {{0, 0}};
    auto programImage = buildSongImage(program);
    programImage[36] = 5;  // the program list's value plane: header, two empty channels, one note
    cases.push_back({"program", programImage, "offset 36: channel 3 selects program 5 but the patch map has 1 patches"});
    auto noNul = oneNoteSong({"hello"});
    noNul.back() = 'x';
    cases.push_back({"speech-text", noNul, "text 0 has no terminating NUL inside the speech block"});
    SongData slow = test::emptySong();
    slow.channels[0].notes = {{0, 60, 100}, {10, 60, 0}};
    slow.tempos = {{0, 0xFFFFFFFFu}};
    cases.push_back({"tempo", buildSongImage(slow), "microseconds per beat is too slow"});
    // Noise: whatever the validator names first, the contract holds.
    std::vector<uint8_t> noise(4096);
    uint32_t seed = 12345;
    for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    cases.push_back({"noise", noise, "not a song image, MIDI file or song file"});
    noise[0] = 96, noise[1] = noise[2] = noise[3] = 0;  // a plausible tick count: then the validator names the offset
    cases.push_back({"noise-96", noise, "offset "});
    return cases;
}

void expectOneLine(const Outcome& r, const std::string& file, const std::string& problem, const std::string& what) {
    EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
    ASSERT_FALSE(r.err.empty()) << what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": not one line:\n" << r.err;
    EXPECT_EQ(r.err.rfind("q3: " + file + ": ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(problem), std::string::npos) << what << ": " << r.err;
}

TEST(ToolBadInput, EveryImageCommandRefusesBadImages) {
    BadInputDir dir;
    for (const auto& c : badImages()) {
        const std::string image = dir / (std::string(c.name) + ".img");
        writeBytes(image, c.bytes);
        const std::string wav = dir / "out.wav";
        expectOneLine(runQ3(dir, "render " + image + " -o " + wav), image, c.problem, std::string("render ") + c.name);
        EXPECT_FALSE(fs::exists(wav)) << c.name;
        EXPECT_FALSE(fs::exists(wav + ".tmp")) << c.name;
        expectOneLine(runQ3(dir, "info " + image), image, c.problem, std::string("info ") + c.name);
        expectOneLine(runQ3(dir, "info --json " + image), image, c.problem, std::string("info --json ") + c.name);
        // decompile and play refuse the image before they write a file or open a sound device.
        const std::string out = dir / "sources";
        expectOneLine(runQ3(dir, "decompile " + image + " -o " + out), image, c.problem, std::string("decompile ") + c.name);
        EXPECT_FALSE(fs::exists(out)) << c.name;
        expectOneLine(runQ3(dir, "play " + image + " < /dev/null"), image, c.problem, std::string("play ") + c.name);
    }
}

TEST(ToolBadInput, EveryCommandRefusesFilesItCannotRead) {
    BadInputDir dir;
    fs::create_directories(dir / "folder.img");
    // A FIFO nobody writes would block an opening that waits for a writer.
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* problem;
    } cases[] = {
        {dir / "missing.img", "cannot open: No such file or directory"},
        {dir / "folder.img", "is a directory, not a file"},
        {dir / "fifo.img", "is a FIFO, not a file; inputs are regular files"},
    };
    for (const auto& c : cases) {
        const std::string wav = dir / "out.wav";
        expectOneLine(runQ3(dir, "render " + c.path + " -o " + wav), c.path, c.problem, "render " + c.path);
        EXPECT_FALSE(fs::exists(wav));
        expectOneLine(runQ3(dir, "info " + c.path), c.path, c.problem, "info " + c.path);
        expectOneLine(runQ3(dir, "decompile " + c.path + " -o " + (dir / "sources")), c.path, c.problem,
                      "decompile " + c.path);
        expectOneLine(runQ3(dir, "play " + c.path + " < /dev/null"), c.path, c.problem, "play " + c.path);
        expectOneLine(runQ3(dir, "compile " + c.path + " -o " + (dir / "out.img")), c.path, c.problem,
                      "compile " + c.path);
        EXPECT_FALSE(fs::exists(dir / "out.img"));
    }
}

// Song sources that cannot compile: the message names the file at fault (the song file or the
// MIDI file it names) and the place in it; no image is written.
TEST(ToolBadInput, CompileRefusesBadSources) {
    BadInputDir dir;
    fs::create_directories(dir / "folder.mid");
    ASSERT_EQ(mkfifo((dir / "fifo.mid").c_str(), 0600), 0);
    auto text = [&](const std::string& name, const std::string& content) { return writeText(dir, name, content); };
    text("bad.mid", "MThd garbage");
    std::vector<uint8_t> cutMidi = oneNoteMidi();
    cutMidi.resize(cutMidi.size() - 6);
    writeBytes(dir / "cut.mid", cutMidi);
    const struct {
        std::string file;     // the file the message must name
        std::string song;     // the song file to compile
        const char* problem;
    } cases[] = {
        {dir / "broken.json", text("broken.json", "{\"midi\": "), "byte 10: not valid JSON"},
        {dir / "array.json", text("array.json", "[1, 2]"), "/: expected a song object"},
        {dir / "nopatch.json", text("nopatch.json", R"({"midi": "bad.mid", "patches": []})"), "/patches: the song needs"},
        {dir / "huge.json", text("huge.json", R"({"midi": "bad.mid", "patches": [{"polyphony": 1E999}]})"),
         "not valid JSON: [json.exception.out_of_range.406] number overflow"},
        {dir / "key.json", text("key.json", R"({"midi": "bad.mid", "patches": [{}], "tempo": 3})"), "/tempo: unknown key"},
        {dir / "range.json", text("range.json", R"({"midi": "bad.mid", "patches": [{"polyphony": 300}]})"),
         "/patches/0/polyphony"},
        // Past the signed 64-bit range a number parses unsigned; it is named as written.
        {dir / "unsigned.json", text("unsigned.json", R"({"midi": "bad.mid", "patches": [{"polyphony": 18446744073709551615}]})"),
         "/patches/0/polyphony: 18446744073709551615 is out of range: allowed 1 to 127"},
        {dir / "missing.mid", text("missing.json", R"({"midi": "missing.mid", "patches": [{}]})"), "cannot open"},
        {dir / "folder.mid", text("folder.json", R"({"midi": "folder.mid", "patches": [{}]})"), "is a directory"},
        {dir / "fifo.mid", text("fifo.json", R"({"midi": "fifo.mid", "patches": [{}]})"), "is a FIFO"},
        {dir / "bad.mid", text("badmidi.json", R"({"midi": "bad.mid", "patches": [{}]})"), "offset 0: not a Standard MIDI File"},
        {dir / "cut.mid", text("cut.json", R"({"midi": "cut.mid", "patches": [{}]})"), "offset "},
        // Nesting this deep once overflowed the stack while the parsed document was copied.
        {dir / "deep.json", text("deep.json", std::string(100000, '[')), "byte 101: nested more than 100 levels deep"},
        {dir / "twice.json", text("twice.json", R"({"midi": "bad.mid", "patches": [{}, {"polyphony": 2, "polyphony": 3}]})"),
         "/patches/1: the key \"polyphony\" appears twice"},
        {dir / "twice-top.json", text("twice-top.json", R"({"midi": "bad.mid", "midi": "cut.mid", "patches": [{}]})"),
         "/: the key \"midi\" appears twice"},
    };
    for (const auto& c : cases) {
        const std::string image = dir / "out.img";
        expectOneLine(runQ3(dir, "compile " + c.song + " -o " + image), c.file, c.problem, "compile " + c.song);
        EXPECT_FALSE(fs::exists(image)) << c.song;
        EXPECT_FALSE(fs::exists(image + ".tmp")) << c.song;
    }
}

// A MIDI file given to render, compile, play or info is compiled with a General MIDI bank: a bad
// MIDI file or a bad --bank is named with its problem, and nothing is written.
TEST(ToolBadInput, MidiCommandsRefuseBadMidiFilesAndBanks) {
    BadInputDir dir;
    auto text = [&](const std::string& name, const std::string& content) { return writeText(dir, name, content); };
    std::vector<uint8_t> good = oneNoteMidi();
    writeBytes(dir / "good.mid", good);
    EXPECT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    good.resize(good.size() - 6);
    writeBytes(dir / "cut.mid", good);
    // A bank of one patch "p" (given as JSON) that every program names but the last, which names `last`.
    auto bank = [&](const std::string& name, const std::string& patch, const std::string& last) {
        std::string programs;
        for (int p = 0; p < 127; ++p) programs += R"("p", )";
        return text(name, R"({"patches": [)" + patch + R"(], "drums": {"patch": "p"}, "programs": [)" + programs +
                              "\"" + last + "\"]}");
    };
    const struct {
        std::string file;  // the file the message must name
        std::string args;  // after the subcommand
        const char* problem;
    } cases[] = {
        {text("bad.mid", "MThd garbage"), dir / "bad.mid", "offset 0: not a Standard MIDI File"},
        {dir / "cut.mid", dir / "cut.mid", "offset "},
        {dir / "missing.mid", dir / "missing.mid", "cannot open"},
        {dir / "none.json", dir / "good.mid --bank " + (dir / "none.json"), "cannot open"},
        {dir / "fifo.json", dir / "good.mid --bank " + (dir / "fifo.json"), "is a FIFO"},
        {text("broken.json", "{"), dir / "good.mid --bank " + (dir / "broken.json"), "byte 2: not valid JSON"},
        {text("short.json", R"({"patches": [], "programs": []})"), dir / "good.mid --bank " + (dir / "short.json"),
         "/programs: expected an array of 128 patch names"},
        {bank("unknown.json", R"({"name": "p"})", "nope"), dir / "good.mid --bank " + (dir / "unknown.json"),
         "/programs/127: no patch named \"nope\""},
        {bank("range.json", R"({"name": "p", "polyphony": 999})", "p"), dir / "good.mid --bank " + (dir / "range.json"),
         "/patches/0/polyphony: 999 is out of range"},
        {text("deep.json", "{\"patches\": " + std::string(100000, '[')), dir / "good.mid --bank " + (dir / "deep.json"),
         "byte 112: nested more than 100 levels deep"},
    };
    for (const auto& c : cases) {
        const std::string wav = dir / "out.wav", image = dir / "out.img";
        expectOneLine(runQ3(dir, "render " + c.args + " -o " + wav), c.file, c.problem, "render " + c.args);
        EXPECT_FALSE(fs::exists(wav)) << c.args;
        EXPECT_FALSE(fs::exists(wav + ".tmp")) << c.args;
        expectOneLine(runQ3(dir, "compile " + c.args + " -o " + image), c.file, c.problem, "compile " + c.args);
        EXPECT_FALSE(fs::exists(image)) << c.args;
        EXPECT_FALSE(fs::exists(image + ".tmp")) << c.args;
        expectOneLine(runQ3(dir, "play " + c.args + " < /dev/null"), c.file, c.problem, "play " + c.args);
    }
    // The same files compile and render once they are sound.
    const auto ok = runQ3(dir, "render --seconds 0.5 " + (dir / "good.mid") + " -o " + (dir / "out.wav"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(fs::exists(dir / "out.wav"));
}

TEST(ToolBadInput, RefusesOutputsItCannotWrite) {
    BadInputDir dir;
    fs::create_directories(dir / "taken.wav");
    const struct {
        std::string path;
        const char* problem;
    } cases[] = {
        {dir / "no/such/dir/out.wav", "cannot write"},
        {dir / "taken.wav", "cannot write: is a directory"},
    };
    for (const auto& c : cases) {
        expectOneLine(runQ3(dir, "render --seconds 0.5 -o " + c.path), c.path, c.problem, "render -o " + c.path);
        EXPECT_FALSE(fs::exists(c.path + ".tmp"));
    }
    EXPECT_TRUE(fs::is_directory(dir / "taken.wav"));
    const std::string demo = std::string(Q3_SOURCE_DIR) + "/data/demo/demo.json";
    expectOneLine(runQ3(dir, "compile " + demo + " -o " + (dir / "no/dir/out.img")), dir / "no/dir/out.img",
                  "cannot write", "compile -o into a missing folder");
    std::ofstream(dir / "plain") << "x";
    expectOneLine(runQ3(dir, "decompile -o " + (dir / "plain")), dir / "plain", "cannot create", "decompile -o a file");
}

}  // namespace
}  // namespace q3

namespace q3 {
namespace {

// Rates outside 8000 to 96468 Hz are refused; the lowest and highest accepted rates render finite audio.
TEST(ToolBadInput, RenderTakesRatesFrom8000To96468Hz) {
    BadInputDir dir;
    for (int rate : {7999, 96469, -1}) {
        const std::string hz = std::to_string(rate);
        const auto refused = runQ3(dir, "render --rate " + hz + " -o " + (dir / "refused.wav"));
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("the sample rate " + hz + " Hz lies outside 8000 to 96468 Hz"), std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(dir / "refused.wav"));
    }
    for (int rate : {8000, 96468}) {
        const std::string hz = std::to_string(rate);
        const std::string wav = dir / (hz + ".wav");
        const auto r = runQ3(dir, "render --rate " + hz + " --format f32 --start 20 --seconds 3 -o " + wav);
        ASSERT_EQ(r.status, 0) << r.err;
        SF_INFO info{};
        SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> samples(size_t(info.frames) * 2);
        sf_readf_float(f, samples.data(), info.frames);
        sf_close(f);
        EXPECT_EQ(info.frames, 3 * rate);
        float peak = 0;
        for (float s : samples) {
            ASSERT_TRUE(std::isfinite(s)) << rate;
            peak = std::max(peak, std::fabs(s));
        }
        EXPECT_GT(peak, 0.01f) << rate;
        EXPECT_LT(peak, 1.5f) << rate;
    }
}

// Small inputs cannot ask for unbounded work: a song of hours renders only with --seconds or
// --max-length; files are read up to a limit per kind; deep JSON is refused; a bank whose patches
// each build on the next compiles in linear time.
TEST(ToolBadInput, WorkStaysBoundedWhateverTheInputAsks) {
    BadInputDir dir;
    SongData slow = test::emptySong();
    slow.tempos = {{0, 5000000}};  // 12 bpm: 3000 beats last 15000 s
    slow.channels[0].notes = {{0, 60, 100}, {128 * 3000, 60, 0}};
    writeBytes(dir / "long.img", buildSongImage(slow));
    writeBytes(dir / "short.img", oneNoteSong());
    writeBytes(dir / "good.mid", oneNoteMidi());
    std::string chain = R"({"patches": [)";
    for (int i = 0; i < 4000; ++i)
        chain += R"({"name": "p)" + std::to_string(i) + "\"" + (i < 3999 ? R"(, "base": "#p)" + std::to_string(i + 1) + "\"" : "") +
                 R"(, "polyphony": )" + std::to_string(1 + i % 16) + "},";
    chain.back() = ']';
    chain += R"(, "drums": {"patch": "p0"}, "programs": [)";
    for (int p = 0; p < 128; ++p) chain += "\"p" + std::to_string(p * 31) + "\"" + (p < 127 ? "," : "]}");
    writeText(dir, "chain.json", chain);

    const struct {
        std::string args;
        int status;
        std::string file;     // the file the message names, for failures
        std::string problem;  // part of the message
    } cases[] = {
        {"render " + (dir / "long.img") + " -o " + (dir / "out.wav"), 1, dir / "long.img",
         "the render would last 4:10:05 (15005 s), more than the 7200 s renders take without --seconds; "
         "give --seconds 15005 (or --max-length 15005) to render it all"},
        {"render " + (dir / "long.img") + " --seconds 0.5 -o " + (dir / "out.wav"), 0, "", ""},
        {"render " + (dir / "short.img") + " --max-length 4 -o " + (dir / "out.wav"), 1, dir / "short.img", "(6 s)"},
        {"render " + (dir / "short.img") + " --max-length 6 -o " + (dir / "out.wav"), 0, "", ""},
        {"info " + (dir / "long.img"), 0, "", ""},
        {"info /dev/zero", 1, "/dev/zero", "larger than 256 MiB, the limit for song images"},
        {"compile " + (dir / "good.mid") + " --bank /dev/zero -o " + (dir / "out.img"), 1, "/dev/zero",
         "larger than 64 MiB, the limit for song sources (MIDI and JSON files)"},
        {"compile " + (dir / "good.mid") + " --bank " + (dir / "chain.json") + " -o " + (dir / "out.img"), 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = runQ3(dir, c.args);
        if (c.status == 0) {
            EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        } else {
            expectOneLine(r, c.file, c.problem, c.args);
            EXPECT_FALSE(fs::exists(dir / "out.wav")) << c.args;
            EXPECT_FALSE(fs::exists(dir / "out.img")) << c.args;
        }
        fs::remove(dir / "out.wav");
        fs::remove(dir / "out.img");
    }
}

// Messages say what the user needs: the file at fault and what in it cannot be, the system's
// reason in plain words, an option's range in one line.
TEST(ToolBadInput, MessagesNameTheFileAndTheFault) {
    BadInputDir dir;
    SongData slow = test::emptySong();
    slow.tempos = {{0, 5000000}};
    slow.channels[0].notes = {{0, 60, 100}, {128, 60, 0}};
    writeBytes(dir / "slow.mid", writeMidiFile(slow));
    const struct {
        std::string args;
        int status;
        std::string message;  // the whole of stderr
    } cases[] = {
        {"render " + (dir / "slow.mid") + " --rate 96000 --seconds 1 -o " + (dir / "out.wav"), 1,
         "q3: " + (dir / "slow.mid") + ": tick 0: a tempo of 5000000 microseconds per beat (12 bpm) is too slow to play "
         "at 96000 Hz; the slowest there is 4473924 (13.4 bpm)\n"},
        {"render --seconds 0.1 -o /sys/out.wav", 1, "q3: /sys/out.wav: cannot write: permission denied\n"},
        {"render --start -1 -o " + (dir / "out.wav"), 2,
         "--start: expected seconds (90, 90.5) or minutes:seconds (1:30), at most a day\nRun with --help for more information.\n"},
    };
    for (const auto& c : cases) {
        const auto r = runQ3(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.message) << c.args;
        EXPECT_FALSE(fs::exists(dir / "out.wav")) << c.args;
    }
    // The same tempo plays at 44100 Hz.
    EXPECT_EQ(runQ3(dir, "render " + (dir / "slow.mid") + " --seconds 1 -o " + (dir / "out.wav")).status, 0);
}

// info shows any valid image safely: a text's control bytes escaped on the terminal, bytes above
// 127 as valid JSON, and bytes after the last block as a warning.
TEST(ToolBadInput, InfoShowsAnyTextSafely) {
    BadInputDir dir;
    auto image = oneNoteSong({"\x1b]0;owned\x07\x1b[2J", "caf\xe9"});
    const size_t used = image.size();
    image.insert(image.end(), {'j', 'u', 'n', 'k'});
    const std::string path = dir / "texts.img";
    writeBytes(path, image);
    const std::string warning =
        "q3: warning: " + path + ": offset " + std::to_string(used) + ": 4 bytes after the speech block are not part of the song\n";

    const auto text = runQ3(dir, "info " + path);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, warning);
    std::ifstream out(dir / "stdout.txt", std::ios::binary);
    const std::string shown((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(shown.find(R"(0: "\x1b]0;owned\x07\x1b[2J")"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"(1: "caf\xe9")"), std::string::npos) << shown;
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](char c) { return (c < 0x20 && c != '\n') || c == 0x7F; }), 0);

    const auto json = runQ3(dir, "info --json " + path);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, warning);
    std::ifstream jsonOut(dir / "stdout.txt", std::ios::binary);
    const auto doc = nlohmann::json::parse(jsonOut);
    EXPECT_EQ(doc["texts"][0], "\x1b]0;owned\x07\x1b[2J");
    EXPECT_EQ(doc["texts"][1], "caf\xc3\xa9");  // each byte as the code point of its value
}

}  // namespace
}  // namespace q3
