#pragma once
// The console side of playback: text to standard output, and standard input watched for a lone
// Escape key press, while SIGINT, SIGTERM, SIGHUP and SIGQUIT ask for the same orderly end.
#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace q3 {

// Finds a lone Escape in the bytes a keyboard sends, skipping the escape sequences of other keys
// (cursor and function keys: ESC [ ... final, ESC O x; Alt with a key: ESC x).
class EscapeScanner {
public:
    // True when the bytes hold a lone Escape (one followed at once by another Escape).
    bool feed(const uint8_t* bytes, size_t count);
    // No more bytes are available for now: an Escape still waiting for the rest of a sequence
    // was a key press of its own.
    bool endOfAvailable();

private:
    enum State { Ground, Escape, ControlSequence, SingleShift } state_ = Ground;
};

// Writes a NUL-terminated text to standard output in one write; the result is ignored.
void writeText(const char* text);

// While it exists: standard input, when it is a terminal, gives raw bytes without echo or line
// buffering (signal keys still work), set up again after the job is stopped and continued; SIGINT,
// SIGTERM, SIGHUP and SIGQUIT are caught; SIGPIPE is ignored so that a closed standard output
// cannot end the program. restore() (or the destructor) undoes it all.
class Console {
public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Polls standard input at once and then every 10 ms until a lone Escape arrives or SIGINT,
    // SIGTERM, SIGHUP or SIGQUIT has been caught, or `done(context)` (when given) turns true. End
    // of input does not end the wait.
    void waitForEscape(bool (*done)(void* context) = nullptr, void* context = nullptr);
    void restore();
    // The program's exit code after the wait: 0, or 128 + signal after SIGHUP or SIGQUIT.
    int exitCode() const;

    // For an interactive player: the bytes standard input holds now (at most `capacity`, raw
    // on a terminal in the foreground), without waiting; and whether SIGINT or SIGTERM came.
    size_t readAvailable(uint8_t* bytes, size_t capacity);
    static bool stopRequested();

private:
    // In the foreground with the terminal set up (again after a stop and continue); false in the background.
    bool readyToRead();
    bool pollOnce();
    void enterRawMode();

    EscapeScanner scanner_;
    bool terminal_ = false;
    bool raw_ = false;
    bool restored_ = false;
    termios saved_{};
    struct sigaction oldInt_{}, oldTerm_{}, oldHup_{}, oldQuit_{}, oldTstp_{}, oldCont_{}, oldPipe_{};
};

}  // namespace q3
