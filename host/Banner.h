#pragma once
// The texts the player writes to standard output: its own three banner lines before the song
// starts (the song's own lines, its title and credits, follow them) and the prompt once it plays.
namespace q3 {

inline constexpr const char* kBanner[] = {
    "\nmo-Q3 Tiny Synth Player v0.5\n",
    "\n----------------------------\n",
    "\nSynth by Morvik, Q3 by jx/mo\n",
};
inline constexpr char kPrompt[] = "\n\npush ESC to quit\n";

}  // namespace q3
