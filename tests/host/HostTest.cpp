// Runs q3player (and q3 play) as a user would: standard input from a pipe or a pseudo-terminal,
// standard output captured. The ALSA configuration names a sound card that does not exist, or
// one whose opening never finishes, so these tests run without sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace q3 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kExpectedOutput = std::string("\nmo-Q3 Tiny Synth Player v0.5\n") +
                                    "\n----------------------------\n" +
                                    "\nSynth by Morvik, Q3 by jx/mo\n" +
                                    "\n\nmsx: 'Quandelibrium' by Morvik\n" +
                                    "\nCompiled as 14kb exe music\n" +
                                    "\n\npush ESC to quit\n";

struct Child {
    pid_t pid = -1;
    int input = -1;     // pipe or pseudo-terminal master
    int terminal = -1;  // the pseudo-terminal's slave, kept to read its modes
    int output = -1;
    int errors = -1;
    std::string out, err;
    termios initial{};  // the terminal's modes before the program started

    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {input, terminal, output, errors})
            if (fd >= 0) close(fd);
    }

    void send(const std::string& bytes) const { ASSERT_EQ(write(input, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    void drain() {
        for (auto [fd, text] : {std::pair{output, &out}, std::pair{errors, &err}}) {
            char buffer[4096];
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                text->append(buffer, size_t(n));
            }
        }
    }

    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            drain();
            if (out.find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    // The exit code, or -1 after a signal or when the child was still running after `limit`.
    int wait(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(5ms);
        }
        pid = -1;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    termios modes() const {
        termios t{};
        tcgetattr(terminal, &t);
        return t;
    }
};

class HostTest : public ::testing::Test {
protected:
    fs::path dir;
    std::string noDevice, nullDevice, neverOpens;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("q3host-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        noDevice = (dir / "no-device.conf").string();
        std::ofstream(noDevice) << "pcm.!default { type hw card 97 device 0 }\n";
        // Opening a FIFO that nobody reads blocks: a device whose set-up never finishes.
        const std::string fifo = (dir / "fifo").string();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        nullDevice = (dir / "null-device.conf").string();
        std::ofstream(nullDevice) << "pcm.!default { type null }\n";
        neverOpens = (dir / "never-opens.conf").string();
        std::ofstream(neverOpens) << "pcm.!default { type file slave.pcm { type null } file \"" << fifo
                                  << "\" format raw }\n";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Starts `program` with standard input from a pipe (holding `typedAhead`) or a pseudo-terminal.
    void launch(Child& c, const std::vector<std::string>& args, bool terminal, const std::string& alsaConfig,
                const std::string& typedAhead = "") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ALSA_CONFIG_PATH=", 17) != 0) env.emplace_back(*e);
        env.push_back("ALSA_CONFIG_PATH=" + alsaConfig);
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);

        int in[2] = {-1, -1}, out[2], err[2];
        int master = -1, slave = -1;
        if (terminal) {
            ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            ASSERT_EQ(tcgetattr(slave, &c.initial), 0);
            fcntl(master, F_SETFD, FD_CLOEXEC);
            fcntl(slave, F_SETFD, FD_CLOEXEC);
        } else {
            ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
            ASSERT_EQ(write(in[1], typedAhead.data(), typedAhead.size()), ssize_t(typedAhead.size()));
        }
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (terminal) {
                setsid();
                ioctl(slave, TIOCSCTTY, 0);
                dup2(slave, 0);
            } else {
                dup2(in[0], 0);
            }
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        c.pid = pid;
        c.input = terminal ? master : in[1];
        c.terminal = slave;
        if (!terminal) close(in[0]);
        close(out[1]);
        close(err[1]);
        c.output = out[0];
        c.errors = err[0];
    }

    void launchPlayer(Child& c, bool terminal, const std::string& typedAhead = "") {
        launch(c, {std::string(Q3_BINARY_DIR) + "/q3player"}, terminal, noDevice, typedAhead);
    }

    // q3player (on its prompt) or `q3 play` (playing into ALSA's null device), on a terminal that
    // the program has set up; false when it did not within 10 s.
    bool launchOnTerminal(Child& c, bool tool) {
        if (tool)
            launch(c, {std::string(Q3_BINARY_DIR) + "/q3", "play"}, true, nullDevice);
        else
            launchPlayer(c, true);
        if (!tool && !c.waitForOutput("push ESC to quit\n")) return false;
        for (int i = 0; i < 2000 && (c.modes().c_lflag & ICANON); ++i) std::this_thread::sleep_for(5ms);
        return !(c.modes().c_lflag & ICANON);
    }
};

const struct {
    const char* name;
    bool tool;
} kTerminalPrograms[] = {{"q3player", false}, {"q3 play", true}};

TEST_F(HostTest, EscapeTypedAheadEndsTheFirstPollAndTheOutputIsExactlyBannerAndPrompt) {
    ASSERT_EQ(kExpectedOutput.size(), 30u + 30 + 30 + 33 + 28 + 19);
    Child c;
    launchPlayer(c, false, "\x1b");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(c.out, kExpectedOutput);
    EXPECT_EQ(c.err, "");
}

TEST_F(HostTest, EndOfInputDoesNotEndTheProgramButSigtermDoes) {
    Child c;
    launchPlayer(c, false, "typed ahead\n");
    close(c.input);
    c.input = -1;
    ASSERT_TRUE(c.waitForOutput("push ESC to quit\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c.running());
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(c.out, kExpectedOutput);
}

TEST_F(HostTest, OnATerminalOtherKeysAreIgnoredAndEscapeEndsWithTheModesRestored) {
    Child c;
    launchPlayer(c, true);
    const termios before = c.initial;
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(c.waitForOutput("push ESC to quit\n"));

    const termios during = c.modes();
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);
    EXPECT_TRUE(during.c_oflag & OPOST);

    c.send("hello q\r\n");
    c.send("\x1b[A\x1b[B\x1b[1;5D\x1bOP\x1b[15~\x1b[[A\x1bx");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c.running());
    c.send("\x1b");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(c.out, kExpectedOutput);  // nothing typed was echoed

    const termios after = c.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

// Every signal that ends the player ends it in order, the terminal's modes restored: SIGINT and
// SIGTERM with code 0 as ever, a hang-up or a quit with 128 + signal.
TEST_F(HostTest, EndingSignalsRestoreTheModesAndGiveTheirExitCodes) {
    const struct {
        const char* name;
        int signal;     // sent with kill
        const char* key;  // or typed at the terminal
        int code;
    } cases[] = {
        {"SIGTERM", SIGTERM, nullptr, 0},
        {"Ctrl-C", 0, "\x03", 0},
        {"SIGHUP", SIGHUP, nullptr, 128 + SIGHUP},
        {"SIGQUIT", SIGQUIT, nullptr, 128 + SIGQUIT},
        {"Ctrl-\\", 0, "\x1c", 128 + SIGQUIT},
    };
    for (const auto& program : kTerminalPrograms) {
        for (const auto& k : cases) {
            Child c;
            ASSERT_TRUE(launchOnTerminal(c, program.tool)) << program.name;
            const termios before = c.initial;
            if (k.key)
                c.send(k.key);
            else
                kill(c.pid, k.signal);
            EXPECT_EQ(c.wait(), k.code) << program.name << ", " << k.name;
            EXPECT_EQ(c.modes().c_lflag, before.c_lflag) << program.name << ", " << k.name;
        }
    }
}

// A job stopped and continued (Ctrl-Z, then fg; the shell puts its own modes back meanwhile)
// sets the terminal up again, so Escape still ends it.
TEST_F(HostTest, AfterAStopAndContinueTheTerminalIsSetUpAgain) {
    for (const auto& program : kTerminalPrograms) {
        SCOPED_TRACE(program.name);
        Child c;
        ASSERT_TRUE(launchOnTerminal(c, program.tool));
        const termios before = c.initial;
        kill(c.pid, SIGSTOP);
        int status = 0;
        ASSERT_EQ(waitpid(c.pid, &status, WUNTRACED), c.pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        ASSERT_EQ(tcsetattr(c.terminal, TCSANOW, &before), 0);  // what the shell does
        kill(c.pid, SIGCONT);
        for (int i = 0; i < 200 && (c.modes().c_lflag & ICANON); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(c.modes().c_lflag & ICANON);
        EXPECT_FALSE(c.modes().c_lflag & ECHO);
        // Ctrl-Z reaching the program (its group cannot stop here, having no shell) gives the terminal
        // back and takes it again once the stop is over.
        kill(c.pid, SIGTSTP);
        for (int i = 0; i < 200 && (c.modes().c_lflag & ICANON); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(c.modes().c_lflag & ICANON);
        c.send("\x1b");
        EXPECT_EQ(c.wait(), 0);
        EXPECT_EQ(c.modes().c_lflag, before.c_lflag);
    }
}

TEST_F(HostTest, ADeviceThatNeverOpensIsGivenUpAndEscapeStillEnds) {
    Child c;
    launch(c, {std::string(Q3_BINARY_DIR) + "/q3player"}, false, neverOpens);
    ASSERT_TRUE(c.waitForOutput("push ESC to quit\n", 10s));
    c.send("\x1b");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(c.out, kExpectedOutput);
}

TEST_F(HostTest, PlayToolRefusesABadFileAndAMissingSoundDevice) {
    Child bad;
    launch(bad, {std::string(Q3_BINARY_DIR) + "/q3", "play", (dir / "missing.img").string()}, false, noDevice, "\x1b");
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_NE(bad.err.find("missing.img"), std::string::npos) << bad.err;

    Child silent;
    launch(silent, {std::string(Q3_BINARY_DIR) + "/q3", "play"}, false, noDevice, "\x1b");
    EXPECT_EQ(silent.wait(), 1);
    EXPECT_EQ(silent.err, "q3: no usable sound device (ALSA \"default\")\n");

    // A start or a loop outside the song is a usage error that gives the song's length.
    const std::string demo = std::string(Q3_SOURCE_DIR) + "/data/demo/demo.json";
    const struct {
        std::vector<std::string> options;
        const char* message;
    } outside[] = {
        {{"--start", "9"}, "q3: --start 0:09.0: the song lasts 0:06.4\n"},
        {{"--loop", "3-2"}, "q3: --loop: the stretch must start before it ends, inside the song's 0:06.4\n"},
        {{"--loop", "7-8"}, "q3: --loop: the stretch must start before it ends, inside the song's 0:06.4\n"},
        {{"--loop", "100-200"}, "q3: --loop: the stretch must start before it ends, inside the song's 0:06.4\n"},
    };
    for (const auto& o : outside) {
        std::vector<std::string> args = {std::string(Q3_BINARY_DIR) + "/q3", "play", demo};
        args.insert(args.end(), o.options.begin(), o.options.end());
        Child c;
        launch(c, args, false, nullDevice, "\x1b");
        EXPECT_EQ(c.wait(), 2) << o.options[1];
        // (after the compiler's warnings about the demo's channels)
        const std::string message = o.message;
        EXPECT_TRUE(c.err.size() >= message.size() && c.err.ends_with(message)) << c.err;
    }
    // A stretch that ends past the song ends with it, and the song plays.
    Child past;
    launch(past, {std::string(Q3_BINARY_DIR) + "/q3", "play", demo, "--loop", "3-100"}, false, nullDevice);
    ASSERT_TRUE(past.waitForOutput("push ESC to quit\n"));
    past.send("\x1b");
    EXPECT_EQ(past.wait(), 0);
    EXPECT_NE(past.err.find("q3: warning: --loop: the song ends at 0:06.4, before 1:40.0; the loop ends there\n"),
              std::string::npos)
        << past.err;
}

// Whatever a watched file becomes, even a FIFO that nobody writes, the reload refuses it at once
// with a message and Escape, SIGINT and SIGTERM still end the program.
TEST_F(HostTest, PlayWatchEndsWhateverTheWatchedFileBecomes) {
    const std::string source = std::string(Q3_SOURCE_DIR) + "/data/demo/";
    fs::copy_file(source + "demo.json", dir / "demo.json");
    fs::copy_file(source + "demo.mid", dir / "demo.mid");
    for (int ending : {0, SIGINT, SIGTERM}) {
        Child c;
        // --loop: into ALSA's null device, which takes samples as fast as they come, the song
        // would reach its end (and the program its own) at once.
        launch(c, {std::string(Q3_BINARY_DIR) + "/q3", "play", "--watch", (dir / "demo.json").string(), "--loop"}, false,
               nullDevice);
        ASSERT_TRUE(c.waitForOutput("push ESC to quit\n")) << c.err;
        // The song's MIDI file replaced by a FIFO, as an editor replaces a file; again every 200 ms
        // until the reload says so, as the watcher starts a little after the prompt.
        const std::string refused = (dir / "demo.mid").string() + ": is a FIFO, not a file";
        for (int i = 0; i < 1000 && c.err.find(refused) == std::string::npos; ++i) {
            if (i % 20 == 0) {
                ASSERT_EQ(mkfifo((dir / "new.mid").c_str(), 0600), 0);
                fs::rename(dir / "new.mid", dir / "demo.mid");
            }
            std::this_thread::sleep_for(10ms);
            c.drain();
        }
        EXPECT_NE(c.err.find(refused), std::string::npos) << c.err;
        if (ending == 0) c.send("\x1b");
        else kill(c.pid, ending);
        EXPECT_EQ(c.wait(), 0) << "not ended by " << (ending ? strsignal(ending) : "Escape");
        fs::remove(dir / "demo.mid");
        fs::copy_file(source + "demo.mid", dir / "demo.mid");
    }
}

}  // namespace
}  // namespace q3
