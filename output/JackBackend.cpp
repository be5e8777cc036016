/*
 * Runs the pulling backend on a JACK client. open joins a running server without starting one,
 * records the rate and period size, and registers the ports; start activates the client and makes
 * the connections asked for. After that the server calls process once per period on its own
 * thread: it gathers the period's MIDI into midiEvents_ and hands the callback both output
 * buffers. The server's buffer-size and shutdown callbacks write atomics that other threads read,
 * and close always deactivates before closing, so open may be called again.
 */
#include "output/JackBackend.h"

#include <jack/jack.h>
#include <jack/midiport.h>

namespace q3 {

namespace {

void quiet(const char*) {}

}  // namespace

bool JackBackend::open() {
    // Closing first lets a second open release the previous client and its ports.
    close();
    lost_.store(false, std::memory_order_relaxed);
    // The library's own messages would repeat on the terminal what error() says in one line.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    client_ = jack_client_open(options_.clientName.c_str(), JackNoStartServer, &status);
    if (!client_) {
        // A failed server or a general failure means no server answered; any other status means a
        // server answered and refused.
        error_ = (status & JackServerFailed) || (status & JackFailure)
                     ? "no JACK server is running (start one, or run under pw-jack with PipeWire)"
                     : "the JACK server refused the client";
        return false;
    }
    rate_ = jack_get_sample_rate(client_);
    // The server can change the period later, so the buffer-size callback below keeps period_
    // current for maxPeriodFrames.
    period_.store(jack_get_buffer_size(client_), std::memory_order_relaxed);
    jack_set_process_callback(client_, process, this);
    jack_set_buffer_size_callback(
        client_,
        [](jack_nframes_t frames, void* self) {
            static_cast<JackBackend*>(self)->period_.store(frames, std::memory_order_relaxed);
            return 0;
        },
        this);
    // Shutdown only raises a flag; the owner learns of it through lost().
    jack_on_shutdown(
        client_, [](void* self) { static_cast<JackBackend*>(self)->lost_.store(true, std::memory_order_relaxed); },
        this);
    left_ = jack_port_register(client_, "out_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
    right_ = jack_port_register(client_, "out_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
    if (options_.midiInput)
        midi_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
    // Closing here also drops whichever ports did register with the client.
    if (!left_ || !right_ || (options_.midiInput && !midi_)) {
        error_ = "the JACK server refused the client's ports";
        close();
        return false;
    }
    return true;
}

bool JackBackend::start(PullCallback callback, void* parameter) {
    if (!client_) return false;
    // The callback is stored before activation because process may run as soon as the client is
    // active.
    callback_ = callback;
    parameter_ = parameter;
    if (jack_activate(client_) != 0) {
        error_ = "the JACK server refused to activate the client";
        return false;
    }
    active_ = true;
    if (options_.connect) connectPorts();
    return true;
}

void JackBackend::connectPorts() {
    if (const char** playback =
            jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)) {
        // A mono playback device gets both sides.
        if (playback[0]) {
            jack_connect(client_, jack_port_name(left_), playback[0]);
            // playback[1] is null when there is only one port, so both sides go to playback[0].
            jack_connect(client_, jack_port_name(right_), playback[1] ? playback[1] : playback[0]);
        }
        jack_free(playback);
    }
    if (!midi_) return;
    if (const char** sources =
            jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsPhysical | JackPortIsOutput)) {
        // Every physical MIDI source is connected; a connection that fails is skipped.
        for (const char** s = sources; *s; ++s) jack_connect(client_, *s, jack_port_name(midi_));
        jack_free(sources);
    }
}

void JackBackend::stop() {
    // The active_ check keeps a client that was never activated from being deactivated.
    if (client_ && active_) jack_deactivate(client_);
    active_ = false;
}

void JackBackend::close() {
    stop();
    if (client_) jack_client_close(client_);
    client_ = nullptr;
    left_ = right_ = midi_ = nullptr;
}

std::string JackBackend::clientName() const { return client_ ? jack_get_client_name(client_) : options_.clientName; }

int JackBackend::process(uint32_t frames, void* self) {
    auto& b = *static_cast<JackBackend*>(self);
    // Clearing each period means the callback sees only this period's messages, and none when
    // there is no MIDI port.
    b.midiEvents_.clear();
    if (b.midi_) {
        void* buffer = jack_port_get_buffer(b.midi_, frames);
        const uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            b.midiEvents_.add(event.time, event.buffer, uint32_t(event.size));
        }
        // finish appends the All Notes Off messages for channels whose releases overflowed.
        b.midiEvents_.finish();
    }
    const PullPeriod period{frames, static_cast<float*>(jack_port_get_buffer(b.left_, frames)),
                            static_cast<float*>(jack_port_get_buffer(b.right_, frames)), b.midiEvents_.count(),
                            b.midiEvents_.messages()};
    b.callback_(b.parameter_, period);
    return 0;
}

}  // namespace q3
