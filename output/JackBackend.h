#pragma once
// The pulling sound backend on JACK: a client with two audio outputs (out_left, out_right) and, on
// request, a MIDI input (midi_in), whose process callback the server calls each period.
#include <atomic>
#include <cstdint>
#include <string>

#include "output/MidiPeriodQueue.h"
#include "output/PullBackend.h"

struct _jack_client;
struct _jack_port;

namespace q3 {

class JackBackend final : public PullBackend {
public:
    struct Options {
        std::string clientName = "q3";
        bool midiInput = false;
        // Outputs to the system's playback ports, the MIDI input from every physical MIDI source.
        bool connect = true;
    };

    explicit JackBackend(Options options) : options_(std::move(options)) {}
    ~JackBackend() override { close(); }

    // Opens the client without starting a server; fails at once when none runs.
    bool open() override;
    uint32_t sampleRate() const override { return rate_; }
    uint32_t maxPeriodFrames() const override { return period_.load(std::memory_order_relaxed); }
    // Activates the client and makes the connections asked for (a connection that fails is no
    // failure: the ports stay for the user to connect).
    bool start(PullCallback callback, void* parameter) override;
    void stop() override;
    void close() override;
    const char* error() const override { return error_.c_str(); }

    // The server went away (or threw the client out) after open.
    bool lost() const { return lost_.load(std::memory_order_relaxed); }
    // The client's name as the server gave it (it may add a suffix when the name is taken).
    std::string clientName() const;

private:
    static int process(uint32_t frames, void* self);
    void connectPorts();

    Options options_;
    _jack_client* client_ = nullptr;
    _jack_port* left_ = nullptr;
    _jack_port* right_ = nullptr;
    _jack_port* midi_ = nullptr;
    bool active_ = false;
    uint32_t rate_ = 0;
    std::atomic<uint32_t> period_{0};
    std::atomic<bool> lost_{false};
    PullCallback callback_ = nullptr;
    void* parameter_ = nullptr;
    std::string error_;
    MidiPeriodQueue midiEvents_;
};

}  // namespace q3
