#include "host/Console.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace q3 {

namespace {

constexpr uint8_t kEscape = 0x1B;
constexpr long kPollIntervalNs = 10'000'000;

volatile sig_atomic_t stopSignalled = 0;

void onStopSignal(int) { stopSignalled = 1; }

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
    sigaction(SIGPIPE, &oldPipe_, nullptr);
}

void Console::enterRawMode() {
    if (!terminal_ || raw_ || restored_ || !inForeground()) return;
    termios raw = saved_;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL);
    raw.c_cc[VMIN] = 0;   // reads return at once, with what is there
    raw.c_cc[VTIME] = 0;
    raw_ = setTerminal(raw);
}

void Console::restore() {
    if (restored_) return;
    restored_ = true;
    if (raw_) setTerminal(saved_);
    raw_ = false;
}

bool Console::pollOnce() {
    if (terminal_) {
        // A background job must not read the terminal; it waits for a signal instead.
        if (!inForeground()) return false;
        enterRawMode();
    }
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
    if (terminal_) {
        if (!inForeground()) return 0;
        enterRawMode();
    }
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
