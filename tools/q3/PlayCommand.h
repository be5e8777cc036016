#pragma once
// q3 play: plays a song through the sound card in real time until Escape.
#include <functional>
#include <string>

namespace q3 {

struct PlayOptions {
    std::string image;                    // song image, song file or MIDI file; empty: the embedded song
    std::string bank;                     // General MIDI bank for a MIDI file; empty: the built-in one
    std::string device = "alsa:default";  // "alsa:NAME" (or "alsa") or "jack"
    bool watch = false;                   // recompile on every save and restart where the song stands
};

// The file is validated first; a bad file, a bad --device or a missing sound device raises
// ToolError; warnings (and, with watch, a save that does not compile) go to `warn`. Returns after
// Escape, SIGINT or SIGTERM.
void playSong(const PlayOptions& options, const std::function<void(const std::string&)>& warn = {});

}  // namespace q3
