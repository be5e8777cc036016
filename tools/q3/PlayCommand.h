#pragma once
// q3 play: plays a song image through the sound card in real time until Escape.
#include <string>

namespace q3 {

// `image` empty: the embedded song. The file is validated first; a bad file or a missing sound
// device raises ToolError. Returns after Escape, SIGINT or SIGTERM.
void playSong(const std::string& image);

}  // namespace q3
