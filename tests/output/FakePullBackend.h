#pragma once
// A pulling backend for tests: the test runs its periods (on its own thread, as a server would)
// and reads what the callback wrote; start and stop are logged.
#include <string>
#include <vector>

#include "output/PullBackend.h"

namespace q3::test {

class FakePullBackend final : public PullBackend {
public:
    uint32_t rate = 44100;
    bool refuseStart = false;
    std::vector<std::string> calls;
    std::vector<float> left, right;  // every period's output, in order

    bool open() override { return log("open"); }
    uint32_t sampleRate() const override { return rate; }
    uint32_t maxPeriodFrames() const override { return 4096; }
    bool start(PullCallback c, void* p) override {
        log("start");
        if (refuseStart) return false;
        callback = c;
        parameter = p;
        return true;
    }
    void stop() override {
        log("stop");
        callback = nullptr;
    }
    void close() override { log("close"); }
    const char* error() const override { return "fake"; }

    // One period of `frames` with these MIDI messages; false when not started.
    bool period(uint32_t frames, const std::vector<MidiInput>& midi = {}) {
        if (!callback) return false;
        std::vector<float> l(frames, 99.0f), r(frames, 99.0f);
        callback(parameter, PullPeriod{frames, l.data(), r.data(), uint32_t(midi.size()), midi.data()});
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
        return true;
    }

    PullCallback callback = nullptr;
    void* parameter = nullptr;

private:
    bool log(const std::string& call) {
        calls.push_back(call);
        return true;
    }
};

}  // namespace q3::test
