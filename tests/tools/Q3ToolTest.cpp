// Runs the q3 program as a user would.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../TestSongs.h"
#include "Q3Run.h"
#include "data/EmbeddedSong.h"
#include "song/SongCompiler.h"

namespace q3 {
namespace {

namespace fs = std::filesystem;

using test::Run;
using test::TempDir;

// Forwards to runQ3, so the result's out holds standard output and standard error together, and
// status is -1 if q3 died from a signal.
Run run(const std::string& args) { return test::runQ3(args); }

// Creates or truncates the file and writes the bytes as they are, so a test can hand q3 an image
// it has altered.
void write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Q3Tool, RendersTheEmbeddedSongToTheDefaultLength) {
    TempDir dir;
    const auto r = run("render -o " + dir / "song.wav");
    ASSERT_EQ(r.status, 0) << r.out;
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "song.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto infoRun = run("info --json");
    ASSERT_EQ(infoRun.status, 0) << infoRun.out;
    const auto at = infoRun.out.find("\"durationSeconds\": ");
    ASSERT_NE(at, std::string::npos);
    // Skipping 19 characters passes the key, its colon and its space, so stod reads the number
    // after them.
    const double seconds = std::stod(infoRun.out.substr(at + 19));
    // The render should be one tail of 5 seconds longer than the song; for a 60 s song that is 65
    // × 44100 = 2866500 frames, give or take one frame.
    EXPECT_NEAR(double(info.frames) / 44100.0, seconds + 5.0, 1.0 / 44100.0);
}

TEST(Q3Tool, RefusesACorruptImageAndLeavesNoFile) {
    TempDir dir;
    SongData s = test::emptySong();
    s.channels[0].notes = {{0, 60, 100}};
    auto image = buildSongImage(s);
    // Byte 19 becomes 0xFF, so the expected error names offset 19 and the value 255.
    image[19] = 0xFF;  // the note value plane: a note that decodes above 127
    write(dir / "bad.img", image);
    const auto r = run("render " + dir / "bad.img -o " + dir / "x.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("bad.img: offset 19: channel 1 note event 0 decodes to 255"), std::string::npos) << r.out;
    // A refused render must leave neither the output file nor its .tmp file behind.
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
    EXPECT_FALSE(fs::exists(dir / "x.wav.tmp"));
    const auto info = run("info " + dir / "bad.img");
    EXPECT_EQ(info.status, 1);
    // info reports the same offset on its validation line and also exits with 1.
    EXPECT_NE(info.out.find("validation      offset 19"), std::string::npos) << info.out;
}

TEST(Q3Tool, ReportsUsageAndMissingFiles) {
    TempDir dir;
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    // Status 2 marks a usage error and 1 a failure to open or write a file; the empty message in
    // the first case is always found, at position 0.
    const Case cases[] = {
        {"", 2, ""},
        {"render", 2, "--output is required"},
        {"render -o " + dir / "a.wav" + " --format mp3", 2, "mp3"},
        {"render -o " + dir / "a.wav" + " --rate 200000", 2, "200000"},
        {"render " + dir / "missing.img -o " + dir / "a.wav", 1, "missing.img: cannot open"},
        {"render -o " + dir / "nodir/a.wav" + " --seconds 0.1", 1, "nodir/a.wav: cannot write"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
    // None of the cases may leave a.wav behind, not even one that got past argument checking.
    EXPECT_FALSE(fs::exists(dir / "a.wav"));
}

TEST(Q3Tool, DecompileThenCompileReproducesTheEmbeddedImage) {
    TempDir dir;
    const auto dec = run("decompile -o " + dir / "src");
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_EQ(dec.out, "");
    EXPECT_TRUE(fs::exists(dir / "src/song.mid"));
    EXPECT_TRUE(fs::exists(dir / "src/patches/00.json"));
    const auto com = run("compile " + dir / "src/song.json" + " -o " + dir / "out.img");
    ASSERT_EQ(com.status, 0) << com.out;
    // The compiled image must equal the embedded song byte for byte.
    EXPECT_EQ(readSourceFile(dir / "out.img"), std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize));
    EXPECT_FALSE(fs::exists(dir / "out.img.tmp"));
}

TEST(Q3Tool, CompileErrorsAreOneLineAndLeaveNoOutput) {
    TempDir dir;
    std::ofstream(dir / "song.json") << R"({"midi": "none.mid", "patches": [{}]})";
    const auto r = run("compile " + dir / "song.json" + " -o " + dir / "out.img");
    EXPECT_EQ(r.status, 1);
    // The MIDI path is taken relative to the folder of song.json, and the whole error is a single
    // line that starts with "q3: ".
    EXPECT_EQ(r.out, "q3: " + dir / "none.mid" + ": cannot open: No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "out.img"));
    // This overwrites the first song.json; the MIDI file is still missing, yet the test expects
    // the patch error, so the patch check runs before the MIDI file is opened.
    std::ofstream(dir / "song.json") << R"({"midi": "none.mid", "patches": [{"osc1": {"mode": "square"}}]})";
    const auto mode = run("compile " + dir / "song.json" + " -o " + dir / "out.img");
    EXPECT_EQ(mode.status, 1);
    EXPECT_NE(mode.out.find("song.json: /patches/0/osc1/mode: unknown name \"square\"; allowed: off, trisaw, pulse"),
              std::string::npos)
        << mode.out;
    EXPECT_EQ(run("compile").status, 2);
    EXPECT_EQ(run("decompile").status, 2);
}

}  // namespace
}  // namespace q3
