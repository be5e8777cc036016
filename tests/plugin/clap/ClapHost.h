/*
 * Loads a CLAP module, makes its one plugin and drives it the way a session host would. The
 * constructor runs each setup step in turn and stops at the first that fails, so `ready` is true
 * only when every step worked and callers must check it. `midi` queues events into the fixed
 * `events` array, which `inEvents_` hands to the plugin. `process` runs one block, writes into
 * `left` and `right`, and then empties the queue. `play` cuts a sequence into blocks around those
 * two calls, and `save` and `load` move state through in-memory streams.
 */
#pragma once
// A small CLAP host for the tests: loads the module, makes one instance (its state loaded before
// activation when given, as hosts restore a session), plays MIDI in blocks of any length into
// fixed buffers, and saves the state.
#include <dlfcn.h>

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/state.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/process.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace q3test {

class ClapHost {
public:
    // MIDI messages of one block, at most this many (a host's fixed event list).
    static constexpr uint32_t kMaxEvents = 256;
    // The maximum frame count given to `activate` and the length of `left` and `right`, so no
    // block passed to `process` may be longer.
    static constexpr uint32_t kMaxBlock = 4096;

    explicit ClapHost(const char* module, double rate = 44100, const std::vector<uint8_t>* state = nullptr) {
        handle_ = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(handle_, "clap_entry"));
        if (!entry_ || !entry_->init(module)) return;
        factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        // Only a factory with exactly one plugin is accepted, because index 0 is taken as the
        // plugin under test.
        if (!factory_ || factory_->get_plugin_count(factory_) != 1) return;
        descriptor = factory_->get_plugin_descriptor(factory_, 0);
        // Set before `create_plugin` so that any host callback the plugin makes can reach this
        // object through `host_data`.
        host_.host_data = this;
        plugin = factory_->create_plugin(factory_, &host_, descriptor->id);
        if (!plugin || !plugin->init(plugin)) return;
        stateExt = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        // Given state is loaded after `init` but before `activate`; a missing state extension or a
        // failed load leaves `ready` false.
        if (state && !(stateExt && load(*state))) return;
        if (!plugin->activate(plugin, rate, 1, kMaxBlock) || !plugin->start_processing(plugin)) return;
        ready = true;
    }
    // Only the steps that succeeded are undone. Stop and deactivate need `ready`, because `ready`
    // is set only after both `activate` and `start_processing` succeed.
    ~ClapHost() {
        if (plugin) {
            if (ready) {
                plugin->stop_processing(plugin);
                plugin->deactivate(plugin);
            }
            plugin->destroy(plugin);
        }
        if (entry_) entry_->deinit();
        if (handle_) dlclose(handle_);
    }
    // Copies are deleted because `inEvents_` and `outEvents_` hold `this`, and the destructor
    // releases the plugin and the module handle; a copy would point at the original and release
    // them a second time.
    ClapHost(const ClapHost&) = delete;
    ClapHost& operator=(const ClapHost&) = delete;

    // One block of `frames` with the MIDI messages given as (frame, bytes); the outputs land in
    // left and right. Returns the plugin's status.
    clap_process_status process(uint32_t frames) {
        float* channels[2] = {left, right};
        clap_audio_buffer_t output{};
        output.data32 = channels;
        output.channel_count = 2;
        clap_process_t p{};
        // The steady time counts frames since construction: after blocks of 1 and 64, the third
        // block starts at 65.
        p.steady_time = steady_;
        p.frames_count = frames;
        p.audio_outputs = &output;
        p.audio_outputs_count = 1;
        p.in_events = &inEvents_;
        p.out_events = &outEvents_;
        steady_ += frames;
        const clap_process_status status = plugin->process(plugin, &p);
        // The queue is cleared here, so each queued message reaches exactly one block.
        eventCount = 0;
        return status;
    }
    // Queues a MIDI message for the next block.
    void midi(uint32_t frame, const std::vector<uint8_t>& bytes) {
        // Once a block already holds 256 messages, any further ones are dropped without notice.
        if (eventCount == kMaxEvents) return;
        clap_event_midi_t& e = events[eventCount++];
        // The header's time is the message's frame offset within the block; flags are 0.
        e.header = {sizeof(clap_event_midi_t), frame, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
        e.port_index = 0;
        // Zeroing first leaves a two-byte message such as {0xC1, 40} with a third byte of 0; bytes
        // past the third are cut off.
        std::memset(e.data, 0, 3);
        std::memcpy(e.data, bytes.data(), std::min<size_t>(bytes.size(), 3));
    }

    // Plays `total` frames in blocks of `block` (0: the pattern 1, 64, 500, 4096 repeated), each
    // message in its block. Returns interleaved frames.
    template <typename Messages>
    std::vector<float> play(const Messages& messages, uint32_t total, uint32_t block) {
        static const uint32_t pattern[] = {1, 64, 500, 4096};
        std::vector<float> out(2 * size_t(total));
        size_t next = 0, turn = 0;
        for (uint32_t at = 0; at < total;) {
            // With `block` 0 and 600 frames in total, the blocks are 1, 64 and 500, then min(4096,
            // 35) = 35.
            const uint32_t n = std::min(block ? block : pattern[turn++ % 4], total - at);
            // The messages must be sorted by frame. Each one whose frame falls before the end of
            // this block is queued with its offset from `at`.
            for (; next < messages.size() && messages[next].frame < at + n; ++next) midi(messages[next].frame - at, messages[next].bytes);
            process(n);
            for (uint32_t i = 0; i < n; ++i) {
                out[2 * size_t(at + i)] = left[i];
                out[2 * size_t(at + i) + 1] = right[i];
            }
            at += n;
        }
        return out;
    }

    // The stream appends every write to `out`. A missing state extension or a failed save gives an
    // empty vector.
    std::vector<uint8_t> save() {
        std::vector<uint8_t> out;
        clap_ostream_t stream{&out, [](const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
                                  auto& bytes = *static_cast<std::vector<uint8_t>*>(s->ctx);
                                  bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                                  return int64_t(size);
                              }};
        if (!stateExt || !stateExt->save(plugin, &stream)) out.clear();
        return out;
    }
    // Calls through `stateExt` without a check, so it must be non-null, as the constructor
    // ensures. Reads near the end return fewer bytes, and 0 once all are read.
    bool load(const std::vector<uint8_t>& state) {
        struct Reader {
            const std::vector<uint8_t>* bytes;
            size_t at;
        } reader{&state, 0};
        clap_istream_t stream{&reader, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
                                  auto& r = *static_cast<Reader*>(s->ctx);
                                  const size_t n = std::min<size_t>(size, r.bytes->size() - r.at);
                                  std::memcpy(buffer, r.bytes->data() + r.at, n);
                                  r.at += n;
                                  return int64_t(n);
                              }};
        return stateExt->load(plugin, &stream);
    }

    const clap_plugin_descriptor_t* descriptor = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_state_t* stateExt = nullptr;
    bool ready = false;
    // The plugin writes one block into these buffers, and `play` copies them out after each
    // `process`.
    float left[kMaxBlock] = {}, right[kMaxBlock] = {};
    clap_event_midi_t events[kMaxEvents] = {};
    uint32_t eventCount = 0;

private:
    void* handle_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    int64_t steady_ = 0;
    // The host offers no extensions and ignores every request made through the callbacks.
    clap_host_t host_{CLAP_VERSION, nullptr, "q3 tests", "q3", "", "1",
                      [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                      [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {}};
    // The plugin sees the queue as `eventCount` entries, each one being the header of `events[i]`.
    clap_input_events_t inEvents_{this,
                                  [](const clap_input_events_t* l) { return static_cast<const ClapHost*>(l->ctx)->eventCount; },
                                  [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
                                      return &static_cast<const ClapHost*>(l->ctx)->events[i].header;
                                  }};
    // Output events from the plugin are accepted and dropped.
    clap_output_events_t outEvents_{this, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
};

}  // namespace q3test
