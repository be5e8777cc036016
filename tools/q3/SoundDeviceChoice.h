#pragma once
// The sound output a --device names: "alsa:NAME" (or "alsa": the default PCM) gives the ring over
// an ALSA PCM, as q3player plays; "jack" a JACK client named q3 whose outputs are connected to the
// system's playback ports.
#include <cstdint>
#include <memory>
#include <string>

#include "output/AudioOutput.h"

namespace q3 {

class JackBackend;

struct ChosenOutput {
    std::string name;     // for messages: "ALSA \"default\"", "JACK"
    int32_t rate = 0;     // the rate the player must render at
    AudioOutput* output = nullptr;
    JackBackend* jack = nullptr;  // when the output is a JACK client
    // Frames played (or, on JACK, rendered) since start.
    int64_t framesPlayed() const;

    std::shared_ptr<void> parts;  // everything the output is built of
};

// Checks the name and, for JACK, connects to the server (whose rate is the player's). A bad name
// or an unreachable JACK server raises ToolError.
ChosenOutput chooseSoundDevice(const std::string& device);

}  // namespace q3
