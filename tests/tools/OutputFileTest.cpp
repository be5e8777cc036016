// Outputs of the tools are never half-written nor wrongly replaced: temporaries are unique and
// removed on every failure and on the signals that end a program; devices and FIFOs are written
// into, other kinds refused; a decompile replaces its folder's files only once all are written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "tools/q3/OutputFile.h"
#include "tools/q3/AudioWriter.h"
#include "tools/q3/RenderCommand.h"
#include "loader/ToolError.h"
#include "song/SongCompiler.h"

namespace q3 {
namespace {

namespace fs = std::filesystem;

struct Dir {
    fs::path path = fs::temp_directory_path() / ("q3out-" + std::to_string(getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Dir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Dir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    // Names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct Result {
    int status;  // exit code, or -signal
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Result runQ3(const Dir& dir, const std::string& args) {
    const std::string cmd = "timeout 120 " + std::string(Q3_BINARY_DIR) + "/q3 " + args + " 2> " + (dir / "err.txt");
    const int raw = std::system(cmd.c_str());
    const std::string err = slurp(dir / "err.txt");
    fs::remove(dir / "err.txt");
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err};
}

// Starts q3 in its own process; stderr goes to `err`.
pid_t startQ3(const std::vector<std::string>& args, const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(err.c_str(), "w", stderr);
        std::vector<char*> argv;
        const std::string program = std::string(Q3_BINARY_DIR) + "/q3";
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int waitStatus(pid_t pid) {
    int raw = 0;
    waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
}

// Each of the signals that end a program, sent while a render is writing: the temporary file is
// removed, "interrupted" is said, and the exit code is 128 + signal.
// The stems' folder, created by the render, goes too.
TEST(OutputFile, SignalsDuringARenderRemoveTheTemporaryFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        Dir dir;
        const pid_t pid = startQ3({"render", "--seconds", "3000", "-o", dir / "out.wav", "--stems", dir / "new/stems"},
                                  dir / "err.txt");
        // Waits until the temporary file has grown, so the render loop is running.
        bool writing = false;
        for (int i = 0; i < 3000 && !writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const auto& e : fs::directory_iterator(dir.path))
                if (e.path().filename().string().rfind(".out.wav.", 0) == 0 && e.file_size() > 100000) writing = true;
        }
        ASSERT_TRUE(writing) << strsignal(sig);
        kill(pid, sig);
        EXPECT_EQ(waitStatus(pid), 128 + sig) << strsignal(sig);
        EXPECT_EQ(slurp(dir / "err.txt"), "q3: interrupted\n") << strsignal(sig);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"err.txt"}) << strsignal(sig);
    }
}

// A reader that quits (a pipe's, a FIFO's) ends the render with a message naming the output and
// exit code 1, and no temporary file nor created folder stays behind.
TEST(OutputFile, AReaderThatQuitsLeavesNoTemporaries) {
    Dir dir;
    const std::string q3 = "timeout 120 " + std::string(Q3_BINARY_DIR) + "/q3 render --seconds 600 ";
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string command;  // bash; prints q3's exit code
        std::string message;
    } cases[] = {
        {q3 + "-o - 2> " + (dir / "err.txt") + " | head -c 100 > /dev/null; echo ${PIPESTATUS[0]}",
         "q3: standard output: cannot write: broken pipe (the program reading it quit)\n"},
        {q3 + "-o - --stems " + (dir / "st") + " 2> " + (dir / "err.txt") + " | head -c 100 > /dev/null; echo ${PIPESTATUS[0]}",
         "q3: standard output: cannot write: broken pipe (the program reading it quit)\n"},
        {"(head -c 100 < " + fifo + " > /dev/null &); " + q3 + "-o " + fifo + " --stems " + (dir / "st") + " 2> " +
             (dir / "err.txt") + "; echo $?",
         "q3: " + fifo + ": cannot write: broken pipe (the program reading it quit)\n"},
    };
    for (const auto& c : cases) {
        FILE* shell = popen(("bash -c '" + c.command + "'").c_str(), "r");
        char status[16] = {};
        ASSERT_NE(std::fgets(status, sizeof status, shell), nullptr);
        pclose(shell);
        EXPECT_EQ(std::atoi(status), 1) << c.command;
        EXPECT_EQ(slurp(dir / "err.txt"), c.message);
        fs::remove(dir / "err.txt");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"pipe.wav"}) << c.command;
    }
}

// No output may name an input (the same file under any name) nor another output of the same
// command: each is refused with exit code 2 before anything is written, and the files stay as they were.
TEST(OutputFile, OutputsNeverOverwriteInputsNorEachOther) {
    Dir dir;
    const std::string source = std::string(Q3_SOURCE_DIR) + "/data/demo/";
    fs::copy_file(source + "demo.json", dir / "demo.json");
    fs::copy_file(source + "demo.mid", dir / "demo.mid");
    fs::copy_file(source + "demo.mid", dir / "x.mid");
    fs::copy_file(std::string(Q3_SOURCE_DIR) + "/data/patches/general-midi.json", dir / "bank.json");
    fs::copy_file(source + "demo.json", dir / "song.wav");
    fs::copy_file(dir / "bank.json", dir / "bank.wav");
    fs::create_symlink(dir / "demo.mid", dir / "link.mid");
    fs::create_hard_link(dir / "demo.json", dir / "hard.json");
    fs::create_directories(dir / "col");
    fs::copy_file(source + "demo.json", dir / "col/returns.wav");  // a song file, told by its content
    fs::copy_file(source + "demo.mid", dir / "col/demo.mid");
    ASSERT_EQ(runQ3(dir, "compile " + (dir / "demo.json") + " -o " + (dir / "song.mid")).status, 0);  // an image
    fs::create_directories(dir / "src");
    fs::copy_file(dir / "song.mid", dir / "src/song.mid");
    const std::string demo = dir / "demo.json";
    const struct {
        std::string args;
        std::string message;  // part of the one line
    } cases[] = {
        {"compile " + demo + " -o " + (dir / "demo.mid"), (dir / "demo.mid") + ": would overwrite the input " + (dir / "demo.mid")},
        {"compile " + demo + " -o " + demo, demo + ": would overwrite the input " + demo},
        {"compile " + (dir / "x.mid") + " -o " + (dir / "x.mid"), "x.mid: would overwrite the input " + (dir / "x.mid")},
        {"compile " + (dir / "x.mid") + " --bank " + (dir / "bank.json") + " -o " + (dir / "bank.json"), "bank.json: would overwrite the input"},
        {"compile " + demo + " -o " + (dir / "link.mid"), "link.mid: would overwrite the input " + (dir / "demo.mid")},
        {"compile " + demo + " -o " + (dir / "hard.json"), "hard.json: would overwrite the input " + demo},
        // Song files and banks are told by their content, whatever their names.
        {"render " + (dir / "song.wav") + " --seconds 1 -o " + (dir / "song.wav"), "song.wav: would overwrite the input"},
        {"render " + (dir / "x.mid") + " --seconds 1 --bank " + (dir / "bank.wav") + " -o " + (dir / "bank.wav"),
         "bank.wav: would overwrite the input"},
        {"render " + (dir / "col/returns.wav") + " --seconds 1 --stems " + (dir / "col") + " -o " + (dir / "mix.wav"),
         "returns.wav: would overwrite the input"},
        {"decompile " + (dir / "src/song.mid") + " -o " + (dir / "src"), "song.mid: would overwrite the input"},
        // The mix and the stems.
        {"render " + demo + " --seconds 1 -o " + (dir / "col/channel-01.wav") + " --stems " + (dir / "col"),
         "-o " + (dir / "col/channel-01.wav") + ": the stems write " + (dir / "col/channel-01.wav")},
        {"render " + demo + " --seconds 1 -o " + (dir / "col/./returns.wav") + " --stems " + (dir / "col"), "the stems write"},
        {"render " + demo + " --seconds 1 -o " + (dir / "new/channel-16.wav") + " --stems " + (dir / "new/"), "the stems write"},
        {"render " + demo + " --seconds 1 -o " + (dir / "col") + " --stems " + (dir / "col"), "is the --stems folder"},
    };
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(dir.path))
        if (e.is_regular_file()) before[e.path().string()] = slurp(e.path().string());
    for (const auto& c : cases) {
        const auto r = runQ3(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        std::map<std::string, std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(dir.path))
            if (e.is_regular_file()) after[e.path().string()] = slurp(e.path().string());
        EXPECT_EQ(after, before) << c.args;
        EXPECT_FALSE(fs::exists(dir / "new")) << c.args;
    }
}

// The same cleanup for a file and a folder in the making (compile and decompile write through
// these): the child is ended by the signal part-way.
TEST(OutputFile, SignalsRemoveUnfinishedFilesAndFolders) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        Dir dir;
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen((dir / "err.txt").c_str(), "w", stderr);
            OutputFile file(dir / "out.img");
            file.write("abc", 3);
            OutputFolder folder(dir / "src");
            folder.write("song.json", {'{', '}'});
            folder.write("patches/00.json", {'{', '}'});
            raise(sig);
            _exit(0);
        }
        EXPECT_EQ(waitStatus(pid), 128 + sig) << strsignal(sig);
        EXPECT_EQ(slurp(dir / "err.txt"), "q3: interrupted\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"err.txt"}) << strsignal(sig);
    }
}

// What -o may name. Devices and FIFOs are written into and stay what they are; a symlink at the
// old fixed temporary name is not followed; a name of 255 bytes works; other kinds are refused
// with one line; a full device says so.
TEST(OutputFile, EachKindOfTargetIsWrittenOrRefusedAsItShouldBe) {
    Dir dir;
    const std::string render = "render --seconds 0.5 -o ";
    // A FIFO gets the same bytes a file gets, though it cannot seek back to finish the header.
    for (const char* format : {"s16", "f32"}) {
        const std::string fifo = dir / "pipe.wav";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string reader = "cat " + fifo + " > " + (dir / "copy.wav") + " &";
        ASSERT_EQ(std::system(reader.c_str()), 0);
        const auto piped = runQ3(dir, "render --seconds 1.5 --format " + std::string(format) + " -o " + fifo);
        ASSERT_EQ(piped.status, 0) << piped.err;
        for (int i = 0; i < 500 && fs::file_size(dir / "copy.wav") < 100; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / "copy.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << format << ": " << sf_strerror(nullptr);
        std::vector<float> streamed(size_t(info.frames) * 2);
        EXPECT_EQ(sf_readf_float(f, streamed.data(), info.frames), info.frames);
        sf_close(f);
        EXPECT_EQ(info.frames, 66150) << format;
        const auto file = runQ3(dir, "render --seconds 1.5 --format " + std::string(format) + " -o " + (dir / "file.wav"));
        ASSERT_EQ(file.status, 0) << file.err;
        f = sf_open((dir / "file.wav").c_str(), SFM_READ, &info);
        std::vector<float> written(size_t(info.frames) * 2);
        sf_readf_float(f, written.data(), info.frames);
        sf_close(f);
        EXPECT_EQ(streamed, written) << format;
        if (std::string(format) == "s16") {
            EXPECT_EQ(slurp(dir / "copy.wav"), slurp(dir / "file.wav"));
        }
        fs::remove(fifo);
    }

    // A symlink to /dev/null stays one, and /dev/null stays a device.
    fs::create_symlink("/dev/null", dir / "null.wav");
    EXPECT_EQ(runQ3(dir, render + (dir / "null.wav")).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "null.wav"));
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);

    // The old fixed temporary name: a user's file there is kept, a symlink there is not followed.
    std::ofstream(dir / "mine.wav.tmp") << "mine";
    std::ofstream(dir / "victim") << "victim";
    fs::create_symlink(dir / "victim", dir / "link.wav.tmp");
    EXPECT_EQ(runQ3(dir, render + (dir / "mine.wav")).status, 0);
    EXPECT_EQ(runQ3(dir, render + (dir / "link.wav")).status, 0);
    EXPECT_EQ(slurp(dir / "mine.wav.tmp"), "mine");
    EXPECT_EQ(slurp(dir / "victim"), "victim");

    const std::string longName = dir / (std::string(251, 'n') + ".wav");
    const auto longRun = runQ3(dir, render + longName);
    EXPECT_EQ(longRun.status, 0) << longRun.err;
    EXPECT_TRUE(fs::is_regular_file(longName));

    // A socket is refused; a full device reports the lack of space; neither leaves a file.
    const std::string socketPath = dir / "sock.wav";
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const struct {
        std::string target;
        std::string message;
    } refusals[] = {
        {socketPath, "q3: " + socketPath + ": cannot write: a socket; outputs are regular files, character devices or FIFOs\n"},
        // Through a link, so that a build without the fix replaces only the link, never the device.
        {dir / "full.wav", "q3: " + (dir / "full.wav") + ": cannot write: no space left on device\n"},
        {dir / "taken", "q3: " + (dir / "taken") + ": cannot write: is a directory\n"},
    };
    fs::create_directories(dir / "taken");
    fs::create_symlink("/dev/full", dir / "full.wav");
    const auto before = dir.names();
    for (const auto& r : refusals) {
        const auto result = runQ3(dir, render + r.target);
        EXPECT_EQ(result.status, 1) << r.target;
        EXPECT_EQ(result.err, r.message);
        const auto compiled = runQ3(dir, "compile " + std::string(Q3_SOURCE_DIR) + "/data/demo/demo.json -o " + r.target);
        EXPECT_EQ(compiled.status, 1) << r.target;
        EXPECT_EQ(compiled.err, r.message);
        EXPECT_EQ(dir.names(), before) << r.target;
    }
    close(s);
}

// A decompile over an earlier one replaces the files only when all new ones are written, says
// which it replaced, and a failure leaves the earlier files as they were.
TEST(OutputFile, DecompileReplacesAFolderWholeOrNotAtAll) {
    Dir dir;
    const std::string demo = std::string(Q3_SOURCE_DIR) + "/data/demo/demo.json";
    ASSERT_EQ(runQ3(dir, "compile " + demo + " -o " + (dir / "demo.img")).status, 0);
    ASSERT_EQ(runQ3(dir, "decompile -o " + (dir / "src")).status, 0);
    const std::string embeddedJson = slurp(dir / "src/song.json");

    // A target that cannot take a file (a folder where patches/00.json goes) fails before any move.
    fs::remove(dir / "src/patches/00.json");
    fs::create_directories(dir / "src/patches/00.json/x");
    const auto blocked = runQ3(dir, "decompile " + (dir / "demo.img") + " -o " + (dir / "src"));
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("src/patches/00.json: cannot write: is a directory"), std::string::npos) << blocked.err;
    EXPECT_EQ(slurp(dir / "src/song.json"), embeddedJson);
    fs::remove_all(dir / "src/patches/00.json");

    const auto replaced = runQ3(dir, "decompile " + (dir / "demo.img") + " -o " + (dir / "src"));
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.err.find("src: replaced "), std::string::npos) << replaced.err;
    EXPECT_NE(replaced.err.find("song.json, song.mid"), std::string::npos) << replaced.err;
    EXPECT_NE(slurp(dir / "src/song.json"), embeddedJson);
    ASSERT_EQ(runQ3(dir, "compile " + (dir / "src/song.json") + " -o " + (dir / "again.img")).status, 0);
    EXPECT_EQ(slurp(dir / "again.img"), slurp(dir / "demo.img"));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"again.img", "demo.img", "src"}));
}

// WAV size fields are 32 bits: a render whose data would pass 4 GiB is written as RF64.
TEST(OutputFile, RendersPastFourGibibytesUseRf64) {
    const struct {
        uint64_t frames;
        bool float32;
        int container;
    } cases[] = {
        {44100ull * 60 * 60, false, SF_FORMAT_WAV},
        {(0xFFFFFFFFull - 4096) / 4, false, SF_FORMAT_WAV},
        {(0xFFFFFFFFull - 4096) / 4 + 1, false, SF_FORMAT_RF64},
        {(0xFFFFFFFFull - 4096) / 8 + 1, true, SF_FORMAT_RF64},
        {96000ull * 60 * 100, true, SF_FORMAT_RF64},
    };
    for (const auto& c : cases) {
        const uint32_t format = wavFormatFor(c.frames, c.float32 ? SampleType::F32 : SampleType::S16);
        EXPECT_EQ(int(format & SF_FORMAT_TYPEMASK), c.container) << c.frames;
        EXPECT_EQ(int(format & SF_FORMAT_SUBMASK), c.float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    }
}

// A WAV stream on standard output cannot patch its sizes afterwards: past 4 GiB its header is
// RF64's from the start; a failed write says why in the same words as a file's.
TEST(OutputFile, StandardOutputStreamsRf64PastFourGibibytesAndNamesAFullDevice) {
    Dir dir;
    const std::string q3 = "timeout 120 " + std::string(Q3_BINARY_DIR) + "/q3 render --seconds ";
    const struct {
        const char* length;
        const char* container;
    } streams[] = {{"6000 --rate 96000 --format f32", "RF64"}, {"60", "RIFF"}};
    for (const auto& c : streams) {
        const std::string cmd = q3 + c.length + " -o - 2>/dev/null | head -c 4096 > " + (dir / "head.bin");
        std::system(cmd.c_str());
        const std::string head = slurp(dir / "head.bin");
        ASSERT_EQ(head.size(), 4096u) << c.length;
        EXPECT_EQ(head.substr(0, 4), c.container) << c.length;
    }
    const std::string full = q3 + "0.5 -o - > /dev/full 2> " + (dir / "err.txt");
    const int raw = std::system(full.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
    EXPECT_EQ(slurp(dir / "err.txt"), "q3: standard output: cannot write: no space left on device\n");
}

}  // namespace
}  // namespace q3
