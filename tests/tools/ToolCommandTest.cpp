#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "data/EmbeddedSong.h"
#include "player/SongImageValidator.h"
#include "tools/song/SongCompiler.h"

namespace q3 {
namespace {

namespace fs = std::filesystem;

// code is the tool's exit status, or -1 when it did not exit normally; err holds only what it
// wrote to standard error.
struct ToolRun {
    int code;
    std::string err;
};

// Runs the q3 tool with the given arguments, capturing standard error.
ToolRun q3(const std::string& args) {
    // The redirections apply left to right: standard error first joins the pipe, then standard
    // output goes to /dev/null, so only error text is read back.
    const std::string cmd = std::string(Q3_BINARY_DIR) + "/q3 " + args + " 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

fs::path scratch(const std::string& name) {
    // The process id keeps runs in parallel apart; anything an earlier use of the same name left
    // is removed first.
    const fs::path dir = fs::temp_directory_path() / ("q3-tooltest-" + std::to_string(getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(ToolCommandTest, EmbeddedSongIsTheCompiledSongSourceAndValid) {
    const CompiledSong song = compileSong(Q3_SONG_SOURCE);
    EXPECT_EQ(std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize), song.image);
    EXPECT_TRUE(validateSongImage(kEmbeddedSong, kEmbeddedSongSize).ok);
}

TEST(ToolCommandTest, DecompileThenCompileReproducesTheEmbeddedImage) {
    const fs::path dir = scratch("roundtrip");
    const ToolRun dec = q3("decompile -o " + (dir / "src").string());
    ASSERT_EQ(dec.code, 0) << dec.err;
    EXPECT_EQ(dec.err, "");
    EXPECT_TRUE(fs::exists(dir / "src" / "song.mid"));
    EXPECT_TRUE(fs::exists(dir / "src" / "patches" / "00.json"));
    const ToolRun com = q3("compile " + (dir / "src" / "song.json").string() + " -o " + (dir / "out.img").string());
    ASSERT_EQ(com.code, 0) << com.err;
    const auto image = readSourceFile((dir / "out.img").string());
    EXPECT_EQ(image, std::vector<uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize));
    // The compiler writes through a temporary file beside the output, which must be renamed away
    // on success.
    EXPECT_FALSE(fs::exists(dir / "out.img.tmp"));
    fs::remove_all(dir);
}

TEST(ToolCommandTest, CompileErrorsAreOneLineAndLeaveNoOutput) {
    const fs::path dir = scratch("errors");
    {
        FILE* f = std::fopen((dir / "song.json").c_str(), "w");
        // The MIDI file named here does not exist, so compiling fails before any image is made;
        // the error names it relative to the song.json directory.
        std::fputs(R"({"midi": "none.mid", "patches": [{}]})", f);
        std::fclose(f);
    }
    const ToolRun r = q3("compile " + (dir / "song.json").string() + " -o " + (dir / "out.img").string());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "q3: " + (dir / "none.mid").string() + ": cannot open: No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "out.img"));
    // With no arguments the tool exits with 2 for a usage error, apart from the 1 of a failed
    // compile.
    EXPECT_EQ(q3("compile").code, 2);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace q3
