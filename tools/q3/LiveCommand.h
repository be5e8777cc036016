#pragma once
// q3 live: a JACK client named q3 that plays a file's sound from MIDI in real time, and takes up
// every save of the file (and of the files it names) while it plays.
#include <string>

#include "output/PullBackend.h"

namespace q3 {

struct LiveOptions {
    std::string file;          // song file, patch file, bank, image or MIDI file; empty: the embedded song
    int channel = -1;          // 0 to 15: every MIDI channel plays on this synthesizer channel
    int program = -1;          // 0 to 127: the program every channel starts with
    bool watch = true;
    bool connect = true;       // to the playback ports and every physical MIDI source
    std::string clientName = "q3";
};

// Returns after Escape, SIGINT or SIGTERM, or when the JACK server goes away. No JACK server, a
// file that does not compile or a rate the synthesizer cannot play raise ToolError or SourceError
// before anything plays. Saves that do not compile are reported on standard error, one line each.
void liveCommand(const LiveOptions& options);

// One JACK period of the live player (`player` is the LivePlayer): the period's MIDI, then its audio.
void playLivePeriod(void* player, const PullPeriod& period);

}  // namespace q3
