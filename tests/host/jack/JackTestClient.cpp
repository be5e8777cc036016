// A small JACK client for the live tests: sends MIDI messages at known frames to a client's
// midi_in and records that client's out_left/out_right from the same frame on.
//   q3jackclient TARGET EVENTS SECONDS OUT.f32
// EVENTS holds one message a line, "FRAME BYTE BYTE [BYTE]" (decimal), frames counted from the
// first recorded frame; an empty file sends nothing and leaves the target's MIDI input alone. OUT.f32 gets interleaved stereo float32; standard output gets
// "rate R period P start_us T", T the time of the first recorded frame on the monotonic clock in
// microseconds, after a line "lost AT FRAMES" for each stretch of the server's frames this client
// was not called for, AT counted in recorded frames, and "xruns N" for the server's reports of a
// late client while recording (both the marks of a busy machine). Exit 1 with a line on standard
// error when anything fails.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Event {
    uint64_t frame;
    std::vector<uint8_t> bytes;
};

jack_client_t* client;
jack_port_t *midiOut, *inLeft, *inRight;
std::vector<Event> events;
std::vector<float> recording;
uint64_t total = 0;
std::atomic<bool> armed{false}, done{false};
uint64_t recorded = 0;
std::atomic<jack_time_t> startUs{0};
size_t nextEvent = 0;
// Cycles this client missed: where in the recording and how many of the server's frames.
struct Loss {
    uint64_t at, frames;
};
Loss losses[64];
std::atomic<size_t> lossCount{0};
jack_nframes_t nextFrameTime = 0;
std::atomic<unsigned> xruns{0};

int xrun(void*) {
    if (armed && !done) ++xruns;
    return 0;
}

int process(jack_nframes_t frames, void*) {
    void* midi = jack_port_get_buffer(midiOut, frames);
    jack_midi_clear_buffer(midi);
    if (!armed || done) return 0;
    const jack_nframes_t frameTime = jack_last_frame_time(client);
    if (recorded == 0) startUs = jack_frames_to_time(client, frameTime);
    else if (frameTime != nextFrameTime && lossCount < std::size(losses))
        losses[lossCount++] = {recorded, uint64_t(jack_nframes_t(frameTime - nextFrameTime))};
    nextFrameTime = frameTime + frames;
    const auto* left = static_cast<const float*>(jack_port_get_buffer(inLeft, frames));
    const auto* right = static_cast<const float*>(jack_port_get_buffer(inRight, frames));
    while (nextEvent < events.size() && events[nextEvent].frame < recorded + frames) {
        const Event& e = events[nextEvent++];
        jack_midi_event_write(midi, jack_nframes_t(e.frame - recorded), e.bytes.data(), e.bytes.size());
    }
    for (jack_nframes_t i = 0; i < frames && recorded < total; ++i, ++recorded) {
        recording[2 * recorded] = left[i];
        recording[2 * recorded + 1] = right[i];
    }
    if (recorded >= total) done = true;
    return 0;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "q3jackclient: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: q3jackclient TARGET EVENTS SECONDS OUT.f32");
    const std::string target = argv[1];
    std::ifstream in(argv[2]);
    if (!in) return fail(std::string(argv[2]) + ": cannot open");
    for (std::string line; std::getline(in, line);) {
        Event e;
        size_t at = 0;
        e.frame = std::stoull(line, &at);
        line = line.substr(at);
        while (line.find_first_not_of(' ') != std::string::npos) {
            e.bytes.push_back(uint8_t(std::stoi(line, &at)));
            line = line.substr(at);
        }
        events.push_back(e);
    }
    client = jack_client_open("q3test", JackNoStartServer, nullptr);
    if (!client) return fail("no JACK server");
    const double seconds = std::stod(argv[3]);
    total = uint64_t(seconds * jack_get_sample_rate(client));
    recording.assign(2 * total, 0.0f);
    midiOut = jack_port_register(client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    inLeft = jack_port_register(client, "in_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    inRight = jack_port_register(client, "in_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, nullptr);
    jack_set_xrun_callback(client, xrun, nullptr);
    if (jack_activate(client) != 0) return fail("cannot activate");
    const std::string self = jack_get_client_name(client);
    // Without messages to send the target needs no MIDI input (q3 play has none).
    if ((!events.empty() && jack_connect(client, (self + ":midi_out").c_str(), (target + ":midi_in").c_str()) != 0) ||
        jack_connect(client, (target + ":out_left").c_str(), (self + ":in_left").c_str()) != 0 ||
        jack_connect(client, (target + ":out_right").c_str(), (self + ":in_right").c_str()) != 0)
        return fail("cannot connect to " + target);
    // Connections take effect within a cycle or two.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    armed = true;
    while (startUs == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("recording\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 10);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const unsigned rate = jack_get_sample_rate(client), period = jack_get_buffer_size(client);
    jack_deactivate(client);
    jack_client_close(client);
    if (!done) return fail("the server stopped calling");
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(recording.data()), std::streamsize(recording.size() * sizeof(float)));
    if (!out) return fail(std::string(argv[4]) + ": cannot write");
    for (size_t i = 0; i < lossCount; ++i)
        std::printf("lost %llu %llu\n", static_cast<unsigned long long>(losses[i].at),
                    static_cast<unsigned long long>(losses[i].frames));
    std::printf("xruns %u\n", xruns.load());
    std::printf("rate %u period %u start_us %llu\n", rate, period, static_cast<unsigned long long>(startUs.load()));
    std::fflush(stdout);
    return 0;
}
