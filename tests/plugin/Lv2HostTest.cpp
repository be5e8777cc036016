// The LV2 plugin in a host of the tests' own on lilv: the bundle from the build tree, its ports,
// MIDI in host blocks of any length rendering sample for sample as `q3 render` renders a MIDI file
// of the same notes, the patch file through patch:Set and through saved and restored state, a save
// of the file taken up, and a missing or broken file keeping the sound with one log line.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/plugin/PluginTestFiles.h"

namespace {

using namespace q3test;

constexpr const char* kPluginUri = "urn:q3:instrument";
constexpr const char* kPatchFileUri = "urn:q3:instrument#patchFile";

int logVprintf(LV2_Log_Handle handle, LV2_URID, const char* format, va_list args);

int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = logVprintf(handle, type, format, args);
    va_end(args);
    return n;
}

const void* noPortValue(const char*, void*, uint32_t* size, uint32_t* type) {
    *size = *type = 0;
    return nullptr;
}

// The host: URIDs, a log that keeps its lines, a worker run after each block, the plugin's ports.
class Host {
public:
    explicit Host(double rate = kRate) {
        world = lilv_world_new();
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, Q3_LV2_BUNDLE);
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world, kPluginUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
        map = {this, [](LV2_URID_Map_Handle h, const char* u) { return static_cast<Host*>(h)->urid(u); }};
        unmap = {this, [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<Host*>(h)->uris[id - 1].c_str(); }};
        log = {this, logPrintf, logVprintf};
        schedule = {this, [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
                        auto* host = static_cast<Host*>(h);
                        host->jobs.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                        return LV2_WORKER_SUCCESS;
                    }};
        features = {{LV2_URID__map, &map}, {LV2_URID__unmap, &unmap}, {LV2_LOG__log, &log}, {LV2_WORKER__schedule, &schedule}};
        for (auto& f : features) featureList.push_back(&f);
        featureList.push_back(nullptr);
        if (plugin) instance = lilv_plugin_instantiate(plugin, rate, featureList.data());
        if (instance) {
            worker = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
            lilv_instance_connect_port(instance, 0, control.data());
            lilv_instance_connect_port(instance, 1, notify.data());
            lv2_atom_forge_init(&forge, &map);
            lilv_instance_activate(instance);
        }
    }
    ~Host() {
        if (instance) {
            lilv_instance_deactivate(instance);
            lilv_instance_free(instance);
        }
        lilv_world_free(world);
    }

    LV2_URID urid(const char* uri) {
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri) return LV2_URID(i + 1);
        uris.emplace_back(uri);
        return LV2_URID(uris.size());
    }

    // Plays `total` frames in blocks of `block` (0: the pattern 1, 64, 500, 4096 repeated), each
    // message in its block; a patch:Set of `patchFile` goes first when given. Returns interleaved frames.
    std::vector<float> play(const std::vector<Message>& midi, uint32_t total, uint32_t block,
                            const std::string* patchFile = nullptr,
                            const std::function<void(uint32_t)>& beforeBlock = nullptr) {
        static const uint32_t pattern[] = {1, 64, 500, 4096};
        std::vector<float> out(2 * size_t(total));
        std::vector<float> left, right;
        size_t next = 0, turn = 0;
        for (uint32_t at = 0; at < total;) {
            const uint32_t n = std::min(block ? block : pattern[turn++ % 4], total - at);
            if (beforeBlock) beforeBlock(at);
            left.assign(n, 0.0f);
            right.assign(n, 0.0f);
            lilv_instance_connect_port(instance, 2, left.data());
            lilv_instance_connect_port(instance, 3, right.data());
            lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(control.data()), control.size() * 8);
            LV2_Atom_Forge_Frame sequence;
            lv2_atom_forge_sequence_head(&forge, &sequence, 0);
            if (patchFile && at == 0) setPatchFile(*patchFile);
            for (; next < midi.size() && midi[next].frame < at + n; ++next) {
                lv2_atom_forge_frame_time(&forge, midi[next].frame - at);
                lv2_atom_forge_atom(&forge, uint32_t(midi[next].bytes.size()), urid(LV2_MIDI__MidiEvent));
                lv2_atom_forge_write(&forge, midi[next].bytes.data(), uint32_t(midi[next].bytes.size()));
            }
            lv2_atom_forge_pop(&forge, &sequence);
            reinterpret_cast<LV2_Atom*>(notify.data())->size = uint32_t(notify.size() * 8 - sizeof(LV2_Atom));
            lilv_instance_run(instance, n);
            runWorker();
            for (uint32_t i = 0; i < n; ++i) {
                out[2 * size_t(at + i)] = left[i];
                out[2 * size_t(at + i) + 1] = right[i];
            }
            at += n;
        }
        return out;
    }

    // One block of `frames` whose MIDI messages carry the time stamps given, however wild; a
    // patch:Set of each path in `patchFiles` goes first. Returns the left output.
    std::vector<float> runBlock(const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& midi, uint32_t frames,
                                const std::vector<std::string>& patchFiles = {}) {
        std::vector<float> left(frames), right(frames);
        lilv_instance_connect_port(instance, 2, left.data());
        lilv_instance_connect_port(instance, 3, right.data());
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(control.data()), control.size() * 8);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        for (const auto& path : patchFiles) setPatchFile(path);
        for (const auto& [time, bytes] : midi) {
            lv2_atom_forge_frame_time(&forge, time);
            lv2_atom_forge_atom(&forge, uint32_t(bytes.size()), urid(LV2_MIDI__MidiEvent));
            lv2_atom_forge_write(&forge, bytes.data(), uint32_t(bytes.size()));
        }
        lv2_atom_forge_pop(&forge, &sequence);
        reinterpret_cast<LV2_Atom*>(notify.data())->size = uint32_t(notify.size() * 8 - sizeof(LV2_Atom));
        lilv_instance_run(instance, frames);
        runWorker();
        return left;
    }

    void setPatchFile(const std::string& path) {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &object, 0, urid(LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, urid(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, urid(kPatchFileUri));
        lv2_atom_forge_key(&forge, urid(LV2_PATCH__value));
        lv2_atom_forge_path(&forge, path.c_str(), uint32_t(path.size()));
        lv2_atom_forge_pop(&forge, &object);
    }

    // The host's worker, run to the end after each block (as a host whose worker keeps up), unless
    // the host has stopped running it (its jobs wait) or delivering its answers (they are lost).
    void runWorker() {
        while (workerRuns && !jobs.empty()) {
            const std::vector<uint8_t> job = jobs.front();
            jobs.pop_front();
            worker->work(lilv_instance_get_handle(instance),
                         [](LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
                             static_cast<Host*>(h)->responses.emplace_back(static_cast<const uint8_t*>(data),
                                                                          static_cast<const uint8_t*>(data) + size);
                             return LV2_WORKER_SUCCESS;
                         },
                         this, uint32_t(job.size()), job.data());
            while (answersDelivered && !responses.empty()) {
                const std::vector<uint8_t> r = responses.front();
                responses.pop_front();
                worker->work_response(lilv_instance_get_handle(instance), uint32_t(r.size()), r.data());
            }
        }
    }

    const LV2_Feature* const* featureArray() { return featureList.data(); }
    LV2_URID_Map* urids() { return &map; }
    LV2_URID_Unmap* unurids() { return &unmap; }

    // The plugin's state as a session file holds it, and that text restored into this instance.
    std::string saveState(const fs::path& sessionDir) {
        LilvState* state = lilv_state_new_from_instance(plugin, instance, &map, nullptr, nullptr, nullptr,
                                                        sessionDir.c_str(), noPortValue, nullptr,
                                                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, featureList.data());
        char* text = lilv_state_to_string(world, &map, &unmap, state, "urn:q3:test-state", nullptr);
        std::string out = text ? text : "";
        lilv_free(text);
        lilv_state_free(state);
        return out;
    }
    void restoreState(const std::string& text) {
        LilvState* state = lilv_state_new_from_string(world, &map, text.c_str());
        ASSERT_NE(state, nullptr);
        lilv_state_restore(state, instance, nullptr, nullptr, 0, featureList.data());
        lilv_state_free(state);
    }
    // The state saved into a session folder as Ardour saves it: a file outside the session is
    // linked from the session's externals/ and the state names a link to that beside state.ttl.
    void saveSession(const fs::path& session) {
        for (const char* sub : {"scratch", "files", "externals", "state"}) fs::create_directories(session / sub);
        LilvState* state = lilv_state_new_from_instance(
            plugin, instance, &map, (session / "scratch").c_str(), (session / "files").c_str(),
            (session / "externals").c_str(), (session / "state").c_str(), noPortValue, nullptr,
            LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, featureList.data());
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(lilv_state_save(world, &map, &unmap, state, nullptr, (session / "state").c_str(), "state.ttl"), 0);
        lilv_state_free(state);
    }
    void restoreSession(const fs::path& session) {
        LilvState* state = lilv_state_new_from_file(world, &map, nullptr, (session / "state" / "state.ttl").c_str());
        ASSERT_NE(state, nullptr);
        lilv_state_restore(state, instance, nullptr, nullptr, 0, featureList.data());
        lilv_state_free(state);
    }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::vector<std::string> logLines;
    std::vector<std::string> logTypes;  // the URI of each line's type (log:Error, log:Warning, ...)
    bool workerRuns = true, answersDelivered = true;

private:
    std::vector<std::string> uris;
    LV2_URID_Map map;
    LV2_URID_Unmap unmap;
    LV2_Log_Log log;
    LV2_Worker_Schedule schedule;
    std::vector<LV2_Feature> features;
    std::vector<const LV2_Feature*> featureList;
    const LV2_Worker_Interface* worker = nullptr;
    std::deque<std::vector<uint8_t>> jobs, responses;
    LV2_Atom_Forge forge;
    std::vector<uint64_t> control = std::vector<uint64_t>(8192);
    std::vector<uint64_t> notify = std::vector<uint64_t>(8192);
};

constexpr uint32_t kFrames = 60000;  // 1.36 s: the sequence and the release of its last note
constexpr double kSeconds = kFrames / kRate;
// A patch file set through patch:Set is loaded by the worker after the first block and taken up at
// a control-frame boundary: the notes come after the longest block.
constexpr uint32_t kLate = 320;  // ticks: 14700 frames

int logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
    char line[4096];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    auto* host = static_cast<Host*>(handle);
    host->logLines.emplace_back(line);
    host->logTypes.emplace_back(type ? host->unurids()->unmap(host, type) : "");
    return n;
}

class Lv2Host : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("q3-lv2-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        writeMidiFile(dir / "notes.mid", kSequence);
        writeMidiFile(dir / "late.mid", later(kSequence, kLate));
        // A bank of the built-in bank's programs, brighter: every sine and trisaw oscillator a pulse.
        std::ifstream in(std::string(Q3_SOURCE_DIR) + "/data/patches/general-midi.json");
        std::string bank((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char* osc : {"osc1", "osc2", "osc3"})
            for (const char* mode : {"sine", "trisaw"})
                replaceAll(bank, "\"" + std::string(osc) + "\": {\"mode\": \"" + mode + "\"",
                           "\"" + std::string(osc) + "\": {\"mode\": \"pulse\"");
        std::ofstream(dir / "bright.json") << bank;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};


TEST_F(Lv2Host, BundleHasItsPorts) {
    Host host;
    ASSERT_NE(host.plugin, nullptr) << "no plugin " << kPluginUri << " in " << Q3_LV2_BUNDLE;
    ASSERT_EQ(lilv_plugin_get_num_ports(host.plugin), 4u);
    LilvWorld* w = host.world;
    LilvNode* input = lilv_new_uri(w, LV2_CORE__InputPort);
    LilvNode* output = lilv_new_uri(w, LV2_CORE__OutputPort);
    LilvNode* audio = lilv_new_uri(w, LV2_CORE__AudioPort);
    LilvNode* atom = lilv_new_uri(w, LV2_ATOM__AtomPort);
    LilvNode* midi = lilv_new_uri(w, LV2_MIDI__MidiEvent);
    struct Expected {
        const char* symbol;
        LilvNode* direction;
        LilvNode* type;
    } expected[] = {{"midi_in", input, atom}, {"notify", output, atom}, {"out_left", output, audio}, {"out_right", output, audio}};
    for (uint32_t i = 0; i < 4; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(host.plugin, i);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(host.plugin, port)), expected[i].symbol);
        EXPECT_TRUE(lilv_port_is_a(host.plugin, port, expected[i].direction)) << i;
        EXPECT_TRUE(lilv_port_is_a(host.plugin, port, expected[i].type)) << i;
    }
    EXPECT_TRUE(lilv_port_supports_event(host.plugin, lilv_plugin_get_port_by_index(host.plugin, 0), midi));
    for (LilvNode* n : {input, output, audio, atom, midi}) lilv_node_free(n);
    // What hosts show of it: name, maker, the project's version, a short description.
    const auto value = [&](LilvNode* node) {
        std::string text = node ? lilv_node_as_string(node) : "";
        lilv_node_free(node);
        return text;
    };
    const auto property = [&](const char* uri) {
        LilvNode* predicate = lilv_new_uri(w, uri);
        LilvNodes* nodes = lilv_plugin_get_value(host.plugin, predicate);
        std::string text = nodes ? lilv_node_as_string(lilv_nodes_get_first(nodes)) : "";
        lilv_nodes_free(nodes);
        lilv_node_free(predicate);
        return text;
    };
    EXPECT_EQ(value(lilv_plugin_get_name(host.plugin)), "q3");
    EXPECT_EQ(value(lilv_plugin_get_author_name(host.plugin)), "The q3 maintainers");
    EXPECT_EQ(property(LV2_CORE__minorVersion), std::to_string(Q3_VERSION_MINOR));
    EXPECT_EQ(property(LV2_CORE__microVersion), std::to_string(Q3_VERSION_MICRO));
    EXPECT_NE(property("http://usefulinc.com/ns/doap#shortdesc").find("synthesizer"), std::string::npos);
    EXPECT_NE(host.instance, nullptr);
    EXPECT_TRUE(host.logLines.empty());
}

// A rate the synthesizer cannot play: no instance, one line in the host's log.
TEST_F(Lv2Host, RefusesRatesOutsideTheSynthesizersRange) {
    const struct {
        double rate;
        const char* message;
    } cases[] = {{7999.0, "the sample rate 7999 Hz lies outside 8000 to 96468 Hz"},
                 {96469.0, "the sample rate 96469 Hz lies outside 8000 to 96468 Hz"},
                 {192000.0, "the sample rate 192000 Hz lies outside 8000 to 96468 Hz"},
                 {44100.5, "sample rate of 44100.5 Hz is not a whole number of hertz"}};
    for (const auto& c : cases) {
        Host host(c.rate);
        EXPECT_EQ(host.instance, nullptr) << c.rate;
        ASSERT_EQ(host.logLines.size(), 1u) << c.rate;
        EXPECT_NE(host.logLines[0].find(c.message), std::string::npos) << host.logLines[0];
    }
    Host lowest(8000), highest(96468);
    EXPECT_NE(lowest.instance, nullptr);
    EXPECT_NE(highest.instance, nullptr);
}

// Whatever blocks the host asks for, the plugin renders what `q3 render` renders of the same notes
// as a MIDI file, with the built-in bank and with a bank file set through patch:Set.
TEST_F(Lv2Host, RendersAsQ3RenderInBlocksOfAnyLength) {
    const std::vector<float> builtIn = render(dir / "notes.mid", "", kSeconds, dir / "ref.wav");
    // With a bank file: the MIDI file compiled with it by `q3 compile`, the round trip from a host's
    // export back to a song image.
    const std::string compile = std::string(Q3_TOOL) + " compile " + (dir / "late.mid").string() + " --bank " +
                                (dir / "bright.json").string() + " -o " + (dir / "late.img").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
    const std::vector<float> lateBright = render(dir / "late.img", "", (kFrames + frameOf(kLate)) / kRate, dir / "late.wav");
    ASSERT_EQ(builtIn.size(), 2 * size_t(kFrames));
    ASSERT_NE(std::vector<float>(lateBright.begin() + 2 * frameOf(kLate), lateBright.end()), builtIn);
    const std::string brightPath = (dir / "bright.json").string();
    for (uint32_t block : {1u, 64u, 500u, 4096u, 0u}) {
        Host host;
        ASSERT_NE(host.instance, nullptr);
        EXPECT_EQ(firstDifference(host.play(messages(kSequence), kFrames, block), builtIn), -1) << "block " << block;
        Host withFile;
        EXPECT_EQ(firstDifference(withFile.play(messages(later(kSequence, kLate)), kFrames + frameOf(kLate), block, &brightPath),
                                  lateBright), -1)
            << "block " << block;
        EXPECT_TRUE(withFile.logLines.empty()) << withFile.logLines.front();
    }
}

// MIDI channel 16 is the speech channel: with a song file as the patch file, its notes sing the
// song's text as the song itself sings it.
TEST_F(Lv2Host, ChannelSixteenSingsTheSongsText) {
    // Controller 5 at 64 (the formants as they are) at 0 s, where the song starts.
    const std::vector<Event> speech = {{0, {0xCF, 0}},  {0, {0xBF, 5, 64}}, {64, {0x9F, 57, 100}}, {448, {0x8F, 57, 0}},
                                       {512, {0x9F, 57, 100}}, {896, {0x8F, 57, 0}}};
    writeMidiFile(dir / "speech.mid", speech);
    std::ofstream(dir / "voice.json") << R"({"patches": [{"name": "voice", "osc1": {"mode": "pulse"},
        "env1": {"attack": 2, "decay": 60, "sustain": 90, "sustainTime": 127, "release": 20, "amplify": 100}}]})";
    std::ofstream(dir / "speech.json") << R"({"midi": "speech.mid", "patches": ["voice.json#voice"],
        "texts": ["!hEH_ !lOW_ !wER_ !ld_ "]})";
    const uint32_t frames = frameOf(1280);
    const std::vector<float> sung = render(dir / "speech.json", "", frames / kRate, dir / "speech.wav");
    float peak = 0;
    for (float v : sung) peak = std::max(peak, std::abs(v));
    ASSERT_GT(peak, 0.01f);
    // The file set, its state saved and restored into a new instance: the song's sound from the start.
    const std::string path = (dir / "speech.json").string();
    std::string state;
    {
        Host setUp;
        setUp.play({}, 512, 512, &path);
        state = setUp.saveState(dir / "session");
    }
    Host host;
    host.restoreState(state);
    EXPECT_EQ(firstDifference(host.play(messages(speech), frames, 500), sung), -1);
    EXPECT_TRUE(host.logLines.empty()) << host.logLines[0];
}

// The state saves the patch file's path; restored into a new instance (the session reopened) it
// gives the same sound, and a state without a file brings back the built-in bank.
TEST_F(Lv2Host, StateRestoresTheSound) {
    const std::string brightPath = (dir / "bright.json").string();
    std::string withFile, withoutFile;
    {
        Host host;
        host.play({}, 4096, 4096, &brightPath);
        withFile = host.saveState(dir / "session");
        Host fresh;
        withoutFile = fresh.saveState(dir / "session");
    }
    EXPECT_NE(withFile.find("bright.json"), std::string::npos) << withFile;
    Host reopened;
    reopened.restoreState(withFile);
    EXPECT_EQ(firstDifference(reopened.play(messages(kSequence), kFrames, 500),
                              render(dir / "notes.mid", "--bank " + brightPath, kSeconds, dir / "bright.wav")),
              -1);
    Host cleared;
    cleared.play({}, 4096, 4096, &brightPath);
    cleared.restoreState(withoutFile);
    EXPECT_EQ(firstDifference(cleared.play(messages(kSequence), kFrames, 500),
                              render(dir / "notes.mid", "", kSeconds, dir / "ref.wav")),
              -1);
    EXPECT_TRUE(reopened.logLines.empty() && cleared.logLines.empty());
}

// A session saved with a song file as the sound (the state names a host's link to it, as Ardour's
// does) reopens with the song's sound: the files the song names are found beside the song, not
// beside the link; with the song's folder moved away, from the files the state kept (a warning says
// so), through a second save too; with the folder back and a file of it saved since, with that save.
TEST_F(Lv2Host, SessionKeepsTheSongsSoundWhenItsFolderMoves) {
    const fs::path src = dir / "src";
    writeLeadSong(src, "sine");
    const std::vector<Event>& tune = kLeadTune;
    const std::string pulse = leadPatch("pulse");
    const std::string song = (src / "song.json").string();
    const std::vector<float> songSound = render(song, "", kSeconds, dir / "song.wav");
    ASSERT_NE(firstDifference(songSound, render(src / "notes.mid", "", kSeconds, dir / "piano.wav")), -1);
    {
        Host setUp;
        setUp.play({}, 512, 512, &song);
        setUp.saveSession(dir / "session");
        ASSERT_TRUE(setUp.logLines.empty()) << setUp.logLines[0];
    }
    // A link to the song set through patch:Set (as a file chooser may hand it over) plays the song
    // as its own path does: the files it names are found beside the song.
    {
        fs::create_directories(dir / "links");
        fs::create_symlink(src / "song.json", dir / "links" / "song.json");
        const std::string link = (dir / "links" / "song.json").string();
        Host direct, linked;
        const std::vector<float> viaPath = direct.play(messages(tune), kFrames, 500, &song);
        EXPECT_NE(firstDifference(viaPath, render(src / "notes.mid", "", kSeconds, dir / "piano.wav")), -1);
        EXPECT_EQ(firstDifference(linked.play(messages(tune), kFrames, 500, &link), viaPath), -1);
        EXPECT_TRUE(linked.logLines.empty()) << linked.logLines[0];
    }
    {
        Host reopened;
        reopened.restoreSession(dir / "session");
        EXPECT_EQ(firstDifference(reopened.play(messages(tune), kFrames, 500), songSound), -1);
        EXPECT_TRUE(reopened.logLines.empty()) << reopened.logLines[0];
    }
    fs::rename(src, dir / "moved");
    {
        Host reopened;
        reopened.restoreSession(dir / "session");
        EXPECT_EQ(firstDifference(reopened.play(messages(tune), kFrames, 500), songSound), -1);
        ASSERT_EQ(reopened.logLines.size(), 1u);
        EXPECT_EQ(reopened.logTypes[0], LV2_LOG__Warning);
        EXPECT_NE(reopened.logLines[0].find(song), std::string::npos) << reopened.logLines[0];
        EXPECT_NE(reopened.logLines[0].find("kept with the session"), std::string::npos) << reopened.logLines[0];
        reopened.saveSession(dir / "session2");
    }
    {
        Host reopened;
        reopened.restoreSession(dir / "session2");
        EXPECT_EQ(firstDifference(reopened.play(messages(tune), kFrames, 500), songSound), -1);
        EXPECT_EQ(reopened.logLines.size(), 1u);
    }
    fs::rename(dir / "moved", src);
    std::ofstream(src / "sounds" / "lead.json") << pulse;
    const std::vector<float> pulseSound = render(song, "", kSeconds, dir / "pulse.wav");
    ASSERT_NE(firstDifference(pulseSound, songSound), -1);
    Host reopened;
    reopened.restoreSession(dir / "session");
    EXPECT_EQ(firstDifference(reopened.play(messages(tune), kFrames, 500), pulseSound), -1);
    EXPECT_TRUE(reopened.logLines.empty()) << reopened.logLines[0];
    // Kept files cut short ("q3sf", one file, nothing more) in an edited session: the files on disk
    // play, and a warning says what was wrong with the kept ones.
    std::string text;
    {
        std::ifstream in(dir / "session" / "state" / "state.ttl");
        text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const size_t from = text.find("\"\"\"", text.find("#sources>")), to = text.find("\"\"\"", from + 3);
    ASSERT_NE(to, std::string::npos) << text;
    text.replace(from + 3, to - from - 3, "cTNzZgEAAAA=");
    std::ofstream(dir / "session" / "state" / "state.ttl") << text;
    Host damaged;
    damaged.restoreSession(dir / "session");
    EXPECT_EQ(firstDifference(damaged.play(messages(tune), kFrames, 500), pulseSound), -1);
    ASSERT_EQ(damaged.logLines.size(), 1u);
    EXPECT_EQ(damaged.logTypes[0], LV2_LOG__Warning);
    EXPECT_NE(damaged.logLines[0].find("cut short"), std::string::npos) << damaged.logLines[0];
}

// A patch file that is missing or does not compile leaves the sound as it was (the built-in bank)
// and says so in one line of the host's log naming the file; a save that mends it is taken up.
TEST_F(Lv2Host, MissingOrBrokenFileKeepsTheSoundAndLogsOneLine) {
    std::string bank;
    {
        std::ifstream in(dir / "bright.json");
        bank.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string broken = bank;
    replaceAll(broken, R"("osc1": {"mode": "pulse")", R"("osc1": {"mode": "pulsar")");
    std::ofstream(dir / "broken.json") << broken;
    constexpr uint32_t kLater = 640;  // ticks: after the first look for saves that follows the mending save
    writeMidiFile(dir / "later.mid", later(kSequence, kLater));
    const std::vector<float> builtIn = render(dir / "later.mid", "", (kFrames + frameOf(kLater)) / kRate, dir / "b.wav");
    const std::vector<float> bright = render(dir / "later.mid", "--bank " + (dir / "bright.json").string(),
                                             (kFrames + frameOf(kLater)) / kRate, dir / "m.wav");
    // A FIFO nobody writes: opening it to read would wait for a writer for ever.
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    for (const char* name : {"missing.json", "missing/bank.json", "broken.json", "fifo.json"}) {
        const std::string path = (dir / name).string();
        Host host;
        EXPECT_EQ(firstDifference(host.play(messages(later(kSequence, kLater)), kFrames + frameOf(kLater), 500, &path),
                                  builtIn), -1) << name;
        ASSERT_EQ(host.logLines.size(), 1u) << name;
        EXPECT_EQ(host.logTypes[0], LV2_LOG__Error) << name;
        EXPECT_NE(host.logLines[0].find(path), std::string::npos) << host.logLines[0];
        EXPECT_EQ(host.logLines[0].find('\n'), host.logLines[0].size() - 1) << host.logLines[0];
    }
    // The broken file mended by a save (a new file renamed over it, as editors save) after the
    // first block: the worker's next look for saves loads it, before the notes.
    const std::string path = (dir / "broken.json").string();
    Host host;
    const auto mend = [&](uint32_t at) {
        if (at != 500) return;
        std::ofstream(dir / "new.json") << bank;
        fs::rename(dir / "new.json", dir / "broken.json");
    };
    EXPECT_EQ(firstDifference(host.play(messages(later(kSequence, kLater)), kFrames + frameOf(kLater), 500, &path, mend),
                              bright), -1);
    EXPECT_EQ(host.logLines.size(), 1u);
}

// What the compiler warns of reaches the host's log as a warning, one line each, and the sound
// loads; what fails is an error (above).
TEST_F(Lv2Host, WarningsReachTheLogAsWarnings) {
    writeMidiFile(dir / "tune.mid", {{0, {0x90, 60, 100}}, {64, {0x80, 60, 0}}});
    std::ofstream(dir / "tune.json") << R"({"midi": "tune.mid", "patches": [{"osc1": {"mode": "pulse"}}]})";
    const std::string path = (dir / "tune.json").string();
    Host host;
    host.runBlock({}, 512, {path});
    ASSERT_EQ(host.logLines.size(), 1u);
    EXPECT_EQ(host.logTypes[0], LV2_LOG__Warning);
    EXPECT_EQ(host.logLines[0], "q3: warning: " + (dir / "tune.mid").string() +
                                    ": channel 1 plays patch 0: no program change before its first note\n");
    EXPECT_NE(host.saveState(dir / "session").find("tune.json"), std::string::npos);
}

// The state holds the sound that plays: a patch file that fails to load after a good one leaves
// the good one playing and in the state.
TEST_F(Lv2Host, StateKeepsThePlayingSoundAfterAFailedLoad) {
    const std::string brightPath = (dir / "bright.json").string();
    Host host;
    host.play({}, 4096, 4096, &brightPath);
    const std::string bad = (dir / "missing" / "x.json").string();
    host.runBlock({}, 512, {bad});
    ASSERT_EQ(host.logLines.size(), 1u);
    const std::string state = host.saveState(dir / "session");
    EXPECT_NE(state.find("bright.json"), std::string::npos) << state;
    EXPECT_EQ(state.find("missing"), std::string::npos) << state;
    Host reopened;
    reopened.restoreState(state);
    EXPECT_EQ(firstDifference(reopened.play(messages(kSequence), kFrames, 500),
                              render(dir / "notes.mid", "--bank " + brightPath, kSeconds, dir / "bright.wav")),
              -1);
}

// Events a host stamps outside the block count at its edge: however many and however far ahead,
// they neither fill the plugin's list of waiting messages nor keep a later note from sounding.
TEST_F(Lv2Host, WildTimeStampsCountAtTheBlocksEdge) {
    for (const int64_t stamp : {int64_t(1000000000), INT64_MAX, int64_t(-1000000000), INT64_MIN}) {
        Host host;
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> flood;
        // Volume at its General MIDI default: the flood changes nothing audible.
        for (int i = 0; i < 1100; ++i) flood.push_back({stamp, {0xB1, 7, 100}});
        host.runBlock(flood, 256);
        host.runBlock({}, 256);
        float peak = 0;
        for (int block = 0; block < 8; ++block)
            for (float v : host.runBlock(block == 0 ? std::vector<std::pair<int64_t, std::vector<uint8_t>>>{{10, {0x90, 60, 110}}}
                                                    : std::vector<std::pair<int64_t, std::vector<uint8_t>>>{},
                                         512))
                peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.01f) << stamp;
    }
}

// A host that closes the plugin with a sound in flight (loaded but its answer never delivered, or
// let go and its job to free it never run): the plugin frees it. (AddressSanitizer's leak check
// fails the test otherwise.)
TEST_F(Lv2Host, ClosingFreesSoundsInFlight) {
    const std::string brightPath = (dir / "bright.json").string();
    {
        Host host;
        host.answersDelivered = false;
        host.runBlock({}, 512, {brightPath});
    }
    {
        Host host;
        host.runBlock({}, 512, {brightPath});
        host.workerRuns = false;
        for (int block = 0; block < 4; ++block) host.runBlock({}, 512);
        EXPECT_TRUE(host.logLines.empty());
    }
}

}  // namespace
