/*
 * Loads a VST3 module with dlopen, calls its ModuleEntry, and takes from its factory the first
 * class whose category is "Audio Module Class"; it creates that class's component, initializes it,
 * queries its audio processor, loads any given state, sets up processing and activates it. note()
 * queues note events in a fixed array; process() hands them to the plugin through a hand-built
 * event list and then empties the array. play() cuts a run of frames into blocks, queues each
 * message in the block that holds its frame, and interleaves the left and right buffers into one
 * vector. The stream, event-list and parameter-change objects are tables of static functions built
 * once, and the destructor undoes only the steps its flags record, in reverse order.
 */
#pragma once
// A small VST3 host for the tests, on the VST3 interfaces as the plugin framework declares them in
// C (travesty): loads the bundle's module, makes the one instrument (its state set before
// activation when given), plays notes in blocks of any length, and saves the state.
#include <dlfcn.h>

#include <travesty/audio_processor.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/events.h>
#include <travesty/factory.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace q3test {

class Vst3Host {
public:
    static constexpr uint32_t kMaxEvents = 256;
    // The maximum block declared to the plugin in setup and the length of left and right, so no
    // block passed to process() may be longer.
    static constexpr int32_t kMaxBlock = 4096;

    explicit Vst3Host(const char* module, double rate = 44100, const std::vector<uint8_t>* state = nullptr) {
        handle_ = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        // Each early return leaves ready false, and the flags set so far tell the destructor how
        // much to undo.
        if (!handle_) return;
        using Entry = bool (*)(void*);
        const auto entry = reinterpret_cast<Entry>(dlsym(handle_, "ModuleEntry"));
        const auto getFactory = reinterpret_cast<void* (*)()>(dlsym(handle_, "GetPluginFactory"));
        // entered_ is set only after ModuleEntry returns true, so ModuleExit is called only for a
        // module that was entered.
        if (!entry || !getFactory || !entry(handle_)) return;
        entered_ = true;
        factory_ = static_cast<v3_plugin_factory_cpp**>(getFactory());
        if (!factory_ || (*factory_)->v1.num_classes(factory_) < 1) return;
        for (int32_t i = 0; i < (*factory_)->v1.num_classes(factory_); ++i) {
            v3_class_info_2 info{};
            // The first matching class is kept and the search stops; classInfo is also what the
            // tests read for name, vendor and version.
            if ((*factory_)->v2.get_class_info_2(factory_, i, &info) == V3_OK && std::string(info.category) == "Audio Module Class") {
                classInfo = info;
                break;
            }
        }
        if ((*factory_)->v1.create_instance(factory_, classInfo.class_id, v3_component_iid, reinterpret_cast<void**>(&component_)) != V3_OK ||
            !component_)
            return;
        if ((*component_)->base.initialize(component_, nullptr) != V3_OK) return;
        initialized_ = true;
        if ((*component_)->query_interface(component_, v3_audio_processor_iid, reinterpret_cast<void**>(&processor_)) != V3_OK ||
            !processor_)
            return;
        // The state is loaded after initialize and before setup and activation; a failed load
        // leaves the host not ready.
        if (state && !load(*state)) return;
        v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, kMaxBlock, rate};
        if ((*processor_)->proc.setup_processing(processor_, &setup) != V3_OK) return;
        if ((*component_)->comp.set_active(component_, true) != V3_OK) return;
        // Set only after activation succeeds, so the destructor stops processing and deactivates
        // only a plugin that was activated.
        active_ = true;
        (*processor_)->proc.set_processing(processor_, true);
        ready = true;
    }
    ~Vst3Host() {
        if (active_) {
            (*processor_)->proc.set_processing(processor_, false);
            (*component_)->comp.set_active(component_, false);
        }
        if (processor_) (*processor_)->unref(processor_);
        if (initialized_) (*component_)->base.terminate(component_);
        if (component_) (*component_)->unref(component_);
        // The factory comes with a reference of the host's own.
        if (factory_) (*factory_)->unref(factory_);
        if (entered_) {
            if (const auto exit = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit"))) exit();
        }
        if (handle_) dlclose(handle_);
    }
    Vst3Host(const Vst3Host&) = delete;
    Vst3Host& operator=(const Vst3Host&) = delete;

    // A note on or off for the next block (VST3 carries notes as events of their own; a velocity
    // as a fraction of 127).
    void note(int32_t frame, const std::vector<uint8_t>& bytes) {
        const uint8_t kind = bytes[0] & 0xF0;
        if (eventCount_ == kMaxEvents || bytes.size() < 3 || (kind != 0x80 && kind != 0x90)) return;
        v3_event& e = events_[eventCount_++];
        e = v3_event{};
        e.sample_offset = frame;
        // A MIDI note-on with velocity 0 is sent as a note-off: {0x90, 60, 0} becomes a note-off
        // for pitch 60 with velocity 0.
        const bool on = kind == 0x90 && bytes[2] != 0;
        e.type = on ? V3_EVENT_NOTE_ON : V3_EVENT_NOTE_OFF;
        // The fields are channel, pitch, tuning, velocity, length and note id; for example,
        // velocity 100 becomes 100 / 127 ≈ 0.787, and -1 marks no note id.
        if (on) e.note_on = {int16_t(bytes[0] & 0x0F), int16_t(bytes[1]), 0.0f, float(bytes[2]) / 127.0f, 0, -1};
        else e.note_off = {int16_t(bytes[0] & 0x0F), int16_t(bytes[1]), float(kind == 0x90 ? 0 : bytes[2]) / 127.0f, -1, 0.0f};
    }

    int32_t process(int32_t frames) {
        float* channels[2] = {left, right};
        v3_audio_bus_buffers output{};
        output.num_channels = 2;
        output.channel_buffers_32 = channels;
        v3_process_data data{};
        data.process_mode = V3_REALTIME;
        data.symbolic_sample_size = V3_SAMPLE_32;
        data.nframes = frames;
        data.num_output_buses = 1;
        data.outputs = &output;
        data.input_events = list_.object();
        // Output parameter changes go to the shared static object, which accepts them and keeps
        // none.
        data.output_params = changes()->as<v3_param_changes>();
        const int32_t result = (*processor_)->proc.process(processor_, &data);
        // The queue is emptied whatever the result, so each block sees only the events queued
        // since the last one, with offsets relative to its own start.
        eventCount_ = 0;
        return result;
    }

    // Plays `total` frames in blocks of `block` (0: the pattern 1, 64, 500, 4096 repeated), each
    // note in its block. Returns interleaved frames.
    template <typename Messages>
    std::vector<float> play(const Messages& messages, uint32_t total, uint32_t block) {
        static const uint32_t pattern[] = {1, 64, 500, 4096};
        std::vector<float> out(2 * size_t(total));
        size_t next = 0, turn = 0;
        for (uint32_t at = 0; at < total;) {
            // With block 0 the sizes cycle 1, 64, 500, 4096, 1, …, and the last block is cut to
            // what remains of total.
            const uint32_t n = std::min(block ? block : pattern[turn++ % 4], total - at);
            // Messages must be sorted by frame; one at frame 600 with blocks of 500 goes into the
            // second block at offset 100.
            for (; next < messages.size() && messages[next].frame < at + n; ++next)
                note(int32_t(messages[next].frame - at), messages[next].bytes);
            process(int32_t(n));
            for (uint32_t i = 0; i < n; ++i) {
                out[2 * size_t(at + i)] = left[i];
                out[2 * size_t(at + i) + 1] = right[i];
            }
            at += n;
        }
        return out;
    }

    std::vector<uint8_t> save() {
        Stream stream;
        // A failed get_state yields an empty vector, which the tests treat as a failure.
        if ((*component_)->comp.get_state(component_, stream.object()) != V3_OK) return {};
        return stream.bytes;
    }
    bool load(const std::vector<uint8_t>& state) {
        Stream stream;
        // The stream's read position starts at 0, so the plugin reads the state from its first
        // byte.
        stream.bytes = state;
        return (*component_)->comp.set_state(component_, stream.object()) == V3_OK;
    }

    bool ready = false;
    v3_class_info_2 classInfo{};
    float left[kMaxBlock] = {}, right[kMaxBlock] = {};

private:
    // An object as VST3 passes them: a pointer to its table of functions, first the three of
    // FUnknown (this host's objects live on the stack or in the host, so counting is not needed).
    static v3_result V3_API noInterface(void*, const v3_tuid, void** obj) {
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    // Serves as both add-ref and release; no object here is counted or freed through them.
    static uint32_t V3_API one(void*) { return 1; }

    struct StreamTable {
        v3_funknown unknown;
        v3_bstream stream;
    };
    // A stream over bytes in memory; the object is its first member, the table's address.
    struct Stream {
        // The table pointer comes first, so object() returns the Stream's own address, and the
        // functions cast self back to a Stream.
        StreamTable* table = streamTable();
        std::vector<uint8_t> bytes;
        size_t at = 0;
        v3_bstream** object() { return reinterpret_cast<v3_bstream**>(&table); }
    };
    static Stream& streamOf(void* self) { return *static_cast<Stream*>(self); }
    static StreamTable* streamTable() {
        static StreamTable table = {
        {noInterface, one, one},
        {[](void* self, void* buffer, int32_t n, int32_t* read) -> v3_result {
             Stream& s = streamOf(self);
             // Reads stop at the end of the bytes, and a negative n reads nothing: with 10 bytes,
             // at 8 and n 5, only 2 are copied.
             const size_t count = std::min<size_t>(size_t(std::max(n, 0)), s.bytes.size() - s.at);
             std::memcpy(buffer, s.bytes.data() + s.at, count);
             s.at += count;
             if (read) *read = int32_t(count);
             return V3_OK;
         },
         [](void* self, void* buffer, int32_t n, int32_t* written) -> v3_result {
             Stream& s = streamOf(self);
             // Writes always append at the end, whatever the position a seek has set.
             s.bytes.insert(s.bytes.end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + n);
             if (written) *written = n;
             return V3_OK;
         },
         [](void* self, int64_t pos, int32_t mode, int64_t* result) -> v3_result {
             Stream& s = streamOf(self);
             // Mode 0 seeks from the start, 1 from the current position, any other from the end;
             // the result is clamped, so with 10 bytes at 4, mode 1 and pos -6 it lands on 0.
             const int64_t base = mode == 0 ? 0 : mode == 1 ? int64_t(s.at) : int64_t(s.bytes.size());
             s.at = size_t(std::clamp<int64_t>(base + pos, 0, int64_t(s.bytes.size())));
             if (result) *result = int64_t(s.at);
             return V3_OK;
         },
         [](void* self, int64_t* pos) -> v3_result {
             *pos = int64_t(streamOf(self).at);
             return V3_OK;
         }}};
        return &table;
    }

    struct ListTable {
        v3_funknown unknown;
        v3_event_list list;
    };
    // The event list: the object is its first member, the table's address.
    struct List {
        ListTable* table = listTable();
        Vst3Host* host = nullptr;
        v3_event_list** object() { return reinterpret_cast<v3_event_list**>(&table); }
    };
    // The host pointer is the List's second member, read through the same self pointer the plugin
    // passes.
    static Vst3Host& hostOf(void* self) { return *static_cast<List*>(self)->host; }
    static ListTable* listTable() {
        static ListTable table = {
            {noInterface, one, one},
            {[](void* self) -> uint32_t { return hostOf(self).eventCount_; },
             [](void* self, int32_t index, v3_event* event) -> v3_result {
                 Vst3Host& h = hostOf(self);
                 // Out-of-range indexes are refused rather than read past eventCount_.
                 if (index < 0 || uint32_t(index) >= h.eventCount_) return V3_INVALID_ARG;
                 *event = h.events_[index];
                 return V3_OK;
             },
             [](void*, v3_event*) -> v3_result { return V3_NOT_IMPLEMENTED; }}};
        return &table;
    }
    // Built with this, so the event-list functions reach this host's events_ and eventCount_.
    List list_{listTable(), this};

    // Where the plugin reports parameter changes: taken and dropped (the tests read none).
    struct QueueTable {
        v3_funknown unknown;
        v3_param_value_queue queue;
    };
    struct ChangesTable {
        v3_funknown unknown;
        v3_param_changes changes;
    };
    struct Object {
        void* table;
        template <typename T>
        T** as() { return reinterpret_cast<T**>(&table); }
    };
    // One static queue with id 0 and no points; added points report index 0 and are not stored.
    static Object* queue() {
        static QueueTable table = {{noInterface, one, one},
                                   {[](void*) -> v3_param_id { return 0; }, [](void*) -> int32_t { return 0; },
                                    [](void*, int32_t, int32_t*, double*) -> v3_result { return V3_INVALID_ARG; },
                                    [](void*, int32_t, double, int32_t* index) -> v3_result {
                                        if (index) *index = 0;
                                        return V3_OK;
                                    }}};
        static Object object{&table};
        return &object;
    }
    // Reports no changes and returns the static queue for any parameter added, so the plugin
    // always gets an object to write into.
    static Object* changes() {
        static ChangesTable table = {{noInterface, one, one},
                                     {[](void*) -> int32_t { return 0; },
                                      [](void*, int32_t) -> v3_param_value_queue** { return nullptr; },
                                      [](void*, v3_param_id*, int32_t* index) -> v3_param_value_queue** {
                                          if (index) *index = 0;
                                          return queue()->as<v3_param_value_queue>();
                                      }}};
        static Object object{&table};
        return &object;
    }

private:
    void* handle_ = nullptr;
    bool entered_ = false, initialized_ = false, active_ = false;
    v3_plugin_factory_cpp** factory_ = nullptr;
    v3_component_cpp** component_ = nullptr;
    v3_audio_processor_cpp** processor_ = nullptr;
    // Fixed storage, so queuing notes allocates nothing; eventCount_ counts the events used in the
    // next block.
    v3_event events_[kMaxEvents] = {};
    uint32_t eventCount_ = 0;
};

}  // namespace q3test
