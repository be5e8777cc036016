/*
 * Maps a --device string to an output stack that a shared pointer keeps alive. "jack" opens a JACK
 * client and pulls frames through a PullOutput at the server's rate. "alsa" or "alsa:NAME" builds
 * a RingEmulation over an ALSA backend that feeds a SoundOutput at kBaseRate. ChosenOutput holds
 * raw pointers into those parts, which stay valid only as long as its parts member lives, and
 * framesPlayed reads progress from whichever output kind was built.
 */
#include "tools/q3/SoundDeviceChoice.h"

#include "base/RateConstants.h"
#include "output/AlsaBackend.h"
#include "output/JackBackend.h"
#include "output/PullOutput.h"
#include "output/RingEmulation.h"
#include "output/SoundOutput.h"
#include "loader/ToolError.h"

namespace q3 {

namespace {

struct AlsaParts {
    // Members are built in declaration order, so name exists before backend reads its c_str, and
    // backend exists before ring wraps it.
    explicit AlsaParts(std::string pcm) : name(std::move(pcm)), backend(name.c_str()), ring(backend) {}
    std::string name;
    AlsaBackend backend;
    RingEmulation ring;
    SoundOutput output;
};

struct JackParts {
    explicit JackParts(JackBackend::Options options) : backend(std::move(options)), output(backend) {}
    JackBackend backend;
    PullOutput output;
};

}  // namespace

int64_t ChosenOutput::framesPlayed() const {
    if (jack) return int64_t(static_cast<PullOutput*>(output)->framesRendered());
    // A negative position reads as zero frames played.
    return std::max<int64_t>(0, static_cast<SoundOutput*>(output)->position() / 4);
}

ChosenOutput chooseSoundDevice(const std::string& device) {
    ChosenOutput chosen;
    if (device == "jack") {
        auto parts = std::make_shared<JackParts>(JackBackend::Options{});
        // The server is contacted here, so an unreachable JACK server fails during the device
        // choice, before any song plays.
        if (!parts->backend.open()) throw ToolError(std::string("--device jack: ") + parts->backend.error());
        chosen.name = "JACK";
        chosen.rate = int32_t(parts->backend.sampleRate());
        chosen.output = &parts->output;
        chosen.jack = &parts->backend;
        chosen.parts = parts;
        return chosen;
    }
    std::string pcm;
    if (device == "alsa")
        pcm = "default";
    else if (device.rfind("alsa:", 0) == 0 && device.size() > 5)
        pcm = device.substr(5);
    else
        throw UsageError("--device " + device + ": expected alsa, alsa:NAME or jack");
    auto parts = std::make_shared<AlsaParts>(pcm);
    parts->output.attach(&parts->ring, nullptr);
    chosen.name = "ALSA \"" + pcm + "\"";
    chosen.rate = kBaseRate;
    chosen.output = &parts->output;
    chosen.parts = parts;
    return chosen;
}

}  // namespace q3
