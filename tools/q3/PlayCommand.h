#pragma once
// q3 play: plays a song through the sound card in real time, from a start time to its end (the
// last event and the tail a render keeps) or until Escape, optionally looping a stretch, with a
// live line of position, level and load on a terminal and keys to pause and seek.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace q3 {

struct PlayOptions {
    std::string image;                    // song image, song file or MIDI file; empty: the embedded song
    std::string bank;                     // General MIDI bank for a MIDI file; empty: the built-in one
    std::string device = "alsa:default";  // "alsa:NAME" (or "alsa") or "jack"
    bool watch = false;                   // recompile on every save and restart where the song stands
    int32_t startMs = 0;
    bool loop = false;                    // repeat from loopFromMs to loopToMs (default: the whole song)
    int32_t loopFromMs = 0;
    std::optional<int32_t> loopToMs;
};

// The keys a player reacts to.
enum class PlayKey { None, Escape, Space, Left, Right };

// Splits the bytes a keyboard sent into keys: Space, the cursor keys Left and Right (ESC [ D,
// ESC [ C and their ESC O forms) and a lone Escape (one the bytes end with, or one followed by
// another Escape); other keys and sequences are skipped. Calls `key` for each.
void scanPlayKeys(const uint8_t* bytes, size_t count, const std::function<void(PlayKey)>& key);

// The file is validated first; a bad file, a bad --device or a missing sound device raises
// ToolError, a start or loop outside the song UsageError; warnings (and, with watch, a save that
// does not compile) go to `warn`. Returns at the end of the tail (never with `loop`) or after
// Escape, SIGINT, SIGTERM, SIGHUP or SIGQUIT, with the exit code: 0, or 128 + signal after SIGHUP
// or SIGQUIT.
int playSong(const PlayOptions& options, const std::function<void(const std::string&)>& warn = {});

}  // namespace q3
