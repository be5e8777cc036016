#include "host/Console.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace q3 {

namespace {

constexpr uint8_t kEscape = 0x1B;
constexpr long kPollIntervalNs = 10'000'000;

volatile sig_atomic_t stopSignalled = 0;  // the signal that asked for the end, 0 for none
volatile sig_atomic_t resumed = 0;        // continued after a stop: the terminal needs setting up again

void onStopSignal(int signal) { stopSignalled = signal; }

bool inForeground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Changes the terminal's modes even from a background process group, which would otherwise be
// stopped by SIGTTOU.
bool setTerminal(const termios& modes) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    const bool ok = tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// The modes to give back when the job is stopped (Ctrl-Z), set while the terminal is raw.
termios suspendModes{};
volatile sig_atomic_t rawForSuspend = 0;

void onContinue(int) { resumed = 1; }

// Ctrl-Z: gives the terminal back, then stops as the default action would; once continued, the
// polling loop sets the terminal up again.
void onSuspend(int) {
    const int saved = errno;
    if (rawForSuspend) setTerminal(suspendModes);
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);
    struct sigaction again{};
    again.sa_handler = onSuspend;
    sigemptyset(&again.sa_mask);
    sigaction(SIGTSTP, &again, nullptr);
    resumed = 1;
    errno = saved;
}

}  // namespace

bool EscapeScanner::feed(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        switch (state_) {
        case Ground:
            if (b == kEscape) state_ = Escape;
            break;
        case Escape:
            if (b == kEscape) return true;  // the first of two was a key press of its own
            state_ = b == '[' ? ControlSequence : b == 'O' ? SingleShift : Ground;
            break;
        case ControlSequence:
            // Parameter and intermediate bytes run on until a final byte (0x40 to 0x7E).
            if (b == kEscape) state_ = Escape;
            else if (b >= 0x40 && b <= 0x7E) state_ = Ground;
            break;
        case SingleShift:
            state_ = b == kEscape ? Escape : Ground;
            break;
        }
    }
    return false;
}

bool EscapeScanner::endOfAvailable() {
    if (state_ != Escape) return false;
    state_ = Ground;
    return true;
}

void writeText(const char* text) {
    const ssize_t written = ::write(STDOUT_FILENO, text, std::strlen(text));
    (void)written;
}

Console::Console() {
    struct sigaction stop{};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0;  // no restart: a signal cuts the 10 ms sleep short
    sigaction(SIGINT, &stop, &oldInt_);
    sigaction(SIGTERM, &stop, &oldTerm_);
    sigaction(SIGHUP, &stop, &oldHup_);
    sigaction(SIGQUIT, &stop, &oldQuit_);
    struct sigaction suspend{};
    suspend.sa_handler = onSuspend;
    sigemptyset(&suspend.sa_mask);
    sigaction(SIGTSTP, &suspend, &oldTstp_);
    struct sigaction resume{};
    resume.sa_handler = onContinue;
    sigemptyset(&resume.sa_mask);
    sigaction(SIGCONT, &resume, &oldCont_);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &oldPipe_);
    terminal_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0;
    enterRawMode();
}

Console::~Console() {
    restore();
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGHUP, &oldHup_, nullptr);
    sigaction(SIGQUIT, &oldQuit_, nullptr);
    sigaction(SIGTSTP, &oldTstp_, nullptr);
    sigaction(SIGCONT, &oldCont_, nullptr);
    sigaction(SIGPIPE, &oldPipe_, nullptr);
}

int Console::exitCode() const {
    // SIGINT and SIGTERM are the ordinary ways to end playback; a hang-up or a quit says so.
    const int signal = stopSignalled;
    return signal == SIGHUP || signal == SIGQUIT ? 128 + signal : 0;
}

void Console::enterRawMode() {
    if (!terminal_ || raw_ || restored_ || !inForeground()) return;
    termios raw = saved_;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL);
    raw.c_cc[VMIN] = 0;   // reads return at once, with what is there
    raw.c_cc[VTIME] = 0;
    raw_ = setTerminal(raw);
    if (raw_) {
        suspendModes = saved_;
        rawForSuspend = 1;
    }
}

void Console::restore() {
    if (restored_) return;
    restored_ = true;
    rawForSuspend = 0;
    if (raw_) setTerminal(saved_);
    raw_ = false;
}

bool Console::readyToRead() {
    if (!terminal_) return true;
    // A background job must not read the terminal; it waits for a signal instead.
    if (!inForeground()) return false;
    if (resumed) {
        // The shell may have set its own modes while the job was stopped.
        resumed = 0;
        raw_ = false;
    }
    enterRawMode();
    return true;
}

bool Console::pollOnce() {
    if (!readyToRead()) return false;
    uint8_t buffer[256];
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 0) <= 0 || !(input.revents & POLLIN)) break;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        if (scanner_.feed(buffer, size_t(n))) return true;
        if (size_t(n) < sizeof buffer) break;
    }
    return scanner_.endOfAvailable();
}

size_t Console::readAvailable(uint8_t* bytes, size_t capacity) {
    if (!readyToRead()) return 0;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0 || !(input.revents & POLLIN)) return 0;
    const ssize_t n = ::read(STDIN_FILENO, bytes, capacity);
    return n > 0 ? size_t(n) : 0;
}

bool Console::stopRequested() { return stopSignalled != 0; }

void Console::waitForEscape(bool (*done)(void*), void* context) {
    for (;;) {
        if (stopSignalled) return;
        if (done && done(context)) return;
        if (pollOnce()) return;
        timespec interval{0, kPollIntervalNs};
        nanosleep(&interval, nullptr);
    }
}

}  // namespace q3
