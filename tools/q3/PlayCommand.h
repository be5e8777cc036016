#pragma once
// q3 play: plays a song image through the sound card in real time until Escape.
#include <functional>
#include <string>

namespace q3 {

// `image` empty: the embedded song; a MIDI file is compiled with `bank` (empty: the built-in
// General MIDI bank) and its warnings go to `warn` before playback. The file is validated first;
// a bad file or a missing sound device raises ToolError. Returns after Escape, SIGINT, SIGTERM,
// SIGHUP or SIGQUIT, with the exit code: 0, or 128 + signal after SIGHUP or SIGQUIT.
int playSong(const std::string& image, const std::string& bank = "",
              const std::function<void(const std::string&)>& warn = {});

}  // namespace q3
