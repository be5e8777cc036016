// q3 as an LV2 instrument: MIDI from an atom port drives the live player (the same engine `q3 live`
// plays), two audio outputs carry its sound. The sound comes from the patchFile parameter (a song
// file, patch file, bank or image; none: the built-in General MIDI bank), loaded and re-read on every
// save by the host's worker thread and handed to the audio thread without allocation. The state
// keeps the path and the files the sound was made from, so that a session plays the same sound when
// those files have moved.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "player/LivePlayer.h"
#include "loader/FileWatcher.h"
#include "loader/LiveSoundFile.h"
#include "player/SongImageValidator.h"
#include "plugin/PluginSound.h"

namespace q3 {
namespace {

constexpr const char* kPluginUri = "urn:q3:instrument";
constexpr const char* kPatchFileUri = "urn:q3:instrument#patchFile";
constexpr const char* kSourcesUri = "urn:q3:instrument#sources";
constexpr uint32_t kMaxPath = kMaxPluginPath;
constexpr int kChecksPerSecond = 4;  // how often the worker looks for saves of the sound's files

enum Port : uint32_t { kControlPort = 0, kNotifyPort = 1, kLeftPort = 2, kRightPort = 3 };

// What run() asks of the worker, and what the worker answers.
enum JobKind : uint32_t { kLoad, kCheck, kFree, kLoaded };
struct Job {
    JobKind kind;
    const LiveSound* sound;  // kFree, kLoaded
    uint32_t pathSize;       // kLoad, kLoaded: bytes of the path that follows, without its end
    char path[kMaxPath];
};
constexpr uint32_t jobSize(const Job& job) { return uint32_t(offsetof(Job, path)) + job.pathSize; }

struct Uris {
    LV2_URID atomPath, atomChunk, atomSequence, atomUrid, midiEvent, patchGet, patchSet, patchProperty, patchValue, patchFile, sources;

    void init(LV2_URID_Map* map) {
        auto m = [&](const char* uri) { return map->map(map->handle, uri); };
        atomPath = m(LV2_ATOM__Path);
        atomChunk = m(LV2_ATOM__Chunk);
        atomSequence = m(LV2_ATOM__Sequence);
        atomUrid = m(LV2_ATOM__URID);
        midiEvent = m(LV2_MIDI__MidiEvent);
        patchGet = m(LV2_PATCH__Get);
        patchSet = m(LV2_PATCH__Set);
        patchProperty = m(LV2_PATCH__property);
        patchValue = m(LV2_PATCH__value);
        patchFile = m(kPatchFileUri);
        sources = m(kSourcesUri);
    }
};

struct Plugin {
    LivePlayer live;
    int32_t rate = 0;
    Uris uris{};
    LV2_Atom_Forge forge{};
    LV2_Log_Logger logger{};
    LV2_Worker_Schedule* schedule = nullptr;
    const LV2_Atom_Sequence* control = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    float* left = nullptr;
    float* right = nullptr;

    // The audio thread's: the path playing (reported on the notify port), its job buffer, the
    // frames since the last look for saves.
    Job job{};
    char playing[kMaxPath] = {};
    uint32_t playingSize = 0;
    bool announce = true;
    uint32_t sinceCheck = 0;

    // The worker's (and restore's, which never runs beside it): the path the sound comes from, the
    // watch on its files.
    std::string source;
    std::unique_ptr<FileWatcher> watcher;

    // What the state saves: the path of the last sound loaded and the files it was made from (save
    // may run beside the worker).
    std::mutex savedLock;
    std::string saved;
    std::shared_ptr<const PluginSources> savedSources;

    // Every sound made and not yet freed, whoever holds it (the player, the worker's answer on its
    // way, a job to free it), so that closing the plugin frees each one. Never touched on the audio
    // thread.
    std::mutex soundsLock;
    std::vector<std::unique_ptr<LiveSoundFile>> sounds;

    void error(const std::string& line) { lv2_log_error(&logger, "q3: %s\n", line.c_str()); }
    void warning(const std::string& line) { lv2_log_warning(&logger, "q3: warning: %s\n", line.c_str()); }

    const LiveSound* keep(std::unique_ptr<LiveSoundFile> sound) {
        std::lock_guard<std::mutex> hold(soundsLock);
        sounds.push_back(std::move(sound));
        return sounds.back().get();
    }
    void release(const LiveSound* sound) {
        if (!sound) return;
        std::unique_ptr<LiveSoundFile> freed;
        std::lock_guard<std::mutex> hold(soundsLock);
        for (auto& s : sounds)
            if (s.get() == sound) {
                freed = std::move(s);
                s = std::move(sounds.back());
                sounds.pop_back();
                break;
            }
    }

    // Off the audio thread: takes up a sound loaded (it becomes what the state saves, its files are
    // watched for saves, its warnings logged) and returns it; a failure is logged as an error and
    // gives null. A file that failed is watched all the same, so that the save that mends it is
    // taken up (unless its folder is missing too, which the failure's line says); so are the files
    // of a sound played from the files a state kept, in case they come back.
    std::unique_ptr<LiveSoundFile> takeUp(PluginSound loaded) {
        source = loaded.path;
        if (loaded.sound) {
            std::lock_guard<std::mutex> hold(savedLock);
            saved = loaded.path;
            savedSources = loaded.files;
        }
        if (watcher) {
            try {
                watcher->watch(loaded.sound ? loaded.sound->inputs
                               : loaded.path.empty() ? std::vector<std::string>{} : std::vector{loaded.path});
            } catch (const std::exception& e) {
                if (loaded.sound && !loaded.fromKept) error(e.what());
            }
        }
        if (!loaded.sound) {
            error(loaded.error + " (the sound stays as it was)");
            return nullptr;
        }
        if (!loaded.warning.empty()) warning(loaded.warning);
        for (const auto& w : loaded.sound->warnings) warning(w);
        return std::move(loaded.sound);
    }
    std::unique_ptr<LiveSoundFile> load(const std::string& path) { return takeUp(loadPluginSound(path, rate)); }
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    LV2_Log_Log* log = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (!std::strcmp(features[i]->URI, LV2_URID__map)) map = static_cast<LV2_URID_Map*>(features[i]->data);
        if (!std::strcmp(features[i]->URI, LV2_LOG__log)) log = static_cast<LV2_Log_Log*>(features[i]->data);
        if (!std::strcmp(features[i]->URI, LV2_WORKER__schedule))
            schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    }
    LV2_Log_Logger logger{};
    lv2_log_logger_init(&logger, map, log);
    if (!map || !schedule) {
        lv2_log_error(&logger, "q3: the host lacks the %s feature\n", map ? LV2_WORKER__schedule : LV2_URID__map);
        return nullptr;
    }
    if (!(rate >= kMinRate && rate <= kMaxRate)) {
        lv2_log_error(&logger, "q3: the host's %s\n", unsupportedRateMessage(std::isfinite(rate) ? int64_t(rate) : 0).c_str());
        return nullptr;
    }
    const auto whole = int32_t(rate);
    if (double(whole) != rate) {
        lv2_log_error(&logger, "q3: the host's sample rate of %g Hz is not a whole number of hertz\n", rate);
        return nullptr;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->rate = whole;
    plugin->uris.init(map);
    plugin->logger = logger;
    plugin->schedule = schedule;
    lv2_atom_forge_init(&plugin->forge, map);
    try {
        plugin->watcher = std::make_unique<FileWatcher>();
    } catch (const std::exception& e) {
        plugin->warning(std::string(e.what()) + " (saves of the patch file are not taken up)");
    }
    std::unique_ptr<LiveSoundFile> sound = plugin->load("");
    if (!sound) return nullptr;
    // Renders repeat exactly, as `q3 render` with its default seed.
    plugin->live.synth.setFixedSeed(0);
    plugin->live.init(plugin->keep(std::move(sound)), whole, -1);
    return plugin.release();
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto& p = *static_cast<Plugin*>(handle);
    switch (port) {
        case kControlPort: p.control = static_cast<const LV2_Atom_Sequence*>(data); break;
        case kNotifyPort: p.notify = static_cast<LV2_Atom_Sequence*>(data); break;
        case kLeftPort: p.left = static_cast<float*>(data); break;
        case kRightPort: p.right = static_cast<float*>(data); break;
        default: break;
    }
}

// Never beside run() or the worker: the synthesizer starts afresh, on a sound offered and not yet
// taken up if there is one.
void activate(LV2_Handle handle) {
    auto& p = *static_cast<Plugin*>(handle);
    p.release(p.live.retired());
    const LiveSound* sound = p.live.current();
    if (const LiveSound* offered = p.live.offer(nullptr)) {
        p.release(sound);
        sound = offered;
    }
    p.live.init(sound, p.rate, -1);
    p.sinceCheck = 0;
    p.announce = true;
}

void schedule(Plugin& p, JobKind kind, const LiveSound* sound) {
    p.job.kind = kind;
    p.job.sound = sound;
    p.job.pathSize = 0;
    p.schedule->schedule_work(p.schedule->handle, jobSize(p.job), &p.job);
}

// A patch:Set of patchFile: the worker loads the path.
void setPatchFile(Plugin& p, const LV2_Atom_Object* object) {
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, p.uris.patchProperty, &property, p.uris.patchValue, &value, 0);
    if (!property || property->type != p.uris.atomUrid ||
        reinterpret_cast<const LV2_Atom_URID*>(property)->body != p.uris.patchFile)
        return;
    if (!value || value->type != p.uris.atomPath || value->size > kMaxPath) return;
    const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    p.job.kind = kLoad;
    p.job.sound = nullptr;
    p.job.pathSize = uint32_t(strnlen(path, value->size));
    std::memcpy(p.job.path, path, p.job.pathSize);
    p.schedule->schedule_work(p.schedule->handle, jobSize(p.job), &p.job);
}

// The patchFile in force, as a patch:Set on the notify port.
void announce(Plugin& p) {
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_frame_time(&p.forge, 0);
    lv2_atom_forge_object(&p.forge, &frame, 0, p.uris.patchSet);
    lv2_atom_forge_key(&p.forge, p.uris.patchProperty);
    lv2_atom_forge_urid(&p.forge, p.uris.patchFile);
    lv2_atom_forge_key(&p.forge, p.uris.patchValue);
    lv2_atom_forge_path(&p.forge, p.playing, p.playingSize);
    lv2_atom_forge_pop(&p.forge, &frame);
    p.announce = false;
}

void run(LV2_Handle handle, uint32_t frames) {
    auto& p = *static_cast<Plugin*>(handle);
    LV2_Atom_Forge_Frame notifyFrame;
    const bool notifying = p.notify != nullptr;
    if (notifying) {
        lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify), p.notify->atom.size);
        lv2_atom_forge_sequence_head(&p.forge, &notifyFrame, 0);
    }
    if (p.control) {
        // A time stamp outside the block (a host's fault) counts as its edge.
        const int64_t last = frames == 0 ? 0 : int64_t(frames) - 1;
        LV2_ATOM_SEQUENCE_FOREACH(p.control, ev) {
            const uint32_t at = uint32_t(std::clamp<int64_t>(ev->time.frames, 0, last));
            if (ev->body.type == p.uris.midiEvent) {
                p.live.receive(at, static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&ev->body)), ev->body.size);
            } else if (lv2_atom_forge_is_object_type(&p.forge, ev->body.type)) {
                const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
                if (object->body.otype == p.uris.patchSet) setPatchFile(p, object);
                else if (object->body.otype == p.uris.patchGet) p.announce = true;
            }
        }
    }
    if (const LiveSound* retired = p.live.retired()) schedule(p, kFree, retired);
    p.sinceCheck += frames;
    if (p.watcher && p.sinceCheck >= uint32_t(p.rate / kChecksPerSecond)) {
        p.sinceCheck = 0;
        schedule(p, kCheck, nullptr);
    }
    p.live.render(p.left, p.right, frames);
    if (notifying) {
        if (p.announce) announce(p);
        lv2_atom_forge_pop(&p.forge, &notifyFrame);
    }
}

void deactivate(LV2_Handle) {}

// Frees every sound: the one playing, one offered or let go, and one the worker made whose answer
// never came (the host closed the plugin with a load in flight).
void cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

// The worker: loads, looks for saves, frees what the audio thread let go.
LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle target,
                       uint32_t size, const void* data) {
    auto& p = *static_cast<Plugin*>(handle);
    Job job;
    if (size < offsetof(Job, path) || size > sizeof job) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&job, data, size);
    if (job.pathSize > kMaxPath || jobSize(job) > size) return LV2_WORKER_ERR_UNKNOWN;
    std::unique_ptr<LiveSoundFile> sound;
    try {
        switch (job.kind) {
            case kFree: p.release(job.sound); return LV2_WORKER_SUCCESS;
            case kLoad: sound = p.load(realPluginPath(std::string(job.path, job.pathSize))); break;
            case kCheck:
                if (!p.watcher || !p.watcher->waitForSave(0)) return LV2_WORKER_SUCCESS;
                sound = p.load(p.source);
                break;
            default: return LV2_WORKER_ERR_UNKNOWN;
        }
    } catch (const std::exception& e) {
        p.error(e.what());
        return LV2_WORKER_ERR_UNKNOWN;
    }
    if (!sound) return LV2_WORKER_SUCCESS;
    Job answer;
    answer.kind = kLoaded;
    answer.pathSize = uint32_t(std::min<size_t>(p.source.size(), kMaxPath));
    std::memcpy(answer.path, p.source.data(), answer.pathSize);
    answer.sound = p.keep(std::move(sound));
    if (respond(target, jobSize(answer), &answer) != LV2_WORKER_SUCCESS) {
        p.release(answer.sound);
        return LV2_WORKER_ERR_NO_SPACE;
    }
    return LV2_WORKER_SUCCESS;
}

// On the audio thread: a loaded sound is offered to the player; one offered before and never
// taken goes back to the worker to be freed.
LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* data) {
    auto& p = *static_cast<Plugin*>(handle);
    if (size < offsetof(Job, path) || size > sizeof(Job)) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&p.job, data, size);
    if (p.job.kind != kLoaded || p.job.pathSize > kMaxPath || jobSize(p.job) > size) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(p.playing, p.job.path, p.job.pathSize);
    p.playingSize = p.job.pathSize;
    p.announce = true;
    if (const LiveSound* stale = p.live.offer(p.job.sound)) schedule(p, kFree, stale);
    return LV2_WORKER_SUCCESS;
}

const void* feature(const LV2_Feature* const* features, const char* uri) {
    for (int i = 0; features && features[i]; ++i)
        if (!std::strcmp(features[i]->URI, uri)) return features[i]->data;
    return nullptr;
}

void freePath(const LV2_State_Free_Path* freer, char* path) {
    if (freer) freer->free_path(freer->handle, path);
    else std::free(path);
}

// The path of the sound that plays (mapped as the host maps paths) and the files it was made from.
LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const* features) {
    auto& p = *static_cast<Plugin*>(handle);
    std::string path;
    std::shared_ptr<const PluginSources> sources;
    {
        std::lock_guard<std::mutex> hold(p.savedLock);
        path = p.saved;
        sources = p.savedSources;
    }
    if (path.empty()) return LV2_STATE_SUCCESS;  // the built-in bank
    const auto* mapPath = static_cast<const LV2_State_Map_Path*>(feature(features, LV2_STATE__mapPath));
    const auto* freer = static_cast<const LV2_State_Free_Path*>(feature(features, LV2_STATE__freePath));
    // A host that cannot map the path (a file that has gone) stores it as it is.
    char* mapped = mapPath ? mapPath->abstract_path(mapPath->handle, path.c_str()) : nullptr;
    const char* stored = mapped ? mapped : path.c_str();
    LV2_State_Status status = store(state, p.uris.patchFile, stored, std::strlen(stored) + 1, p.uris.atomPath,
                                    LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (mapped) freePath(freer, mapped);
    if (status == LV2_STATE_SUCCESS && sources) {
        const std::vector<uint8_t> chunk = sources->chunk();
        status = store(state, p.uris.sources, chunk.data(), chunk.size(), p.uris.atomChunk,
                       LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    }
    return status;
}

// Never beside run() or the worker: the sound the state names replaces the playing one at once,
// the synthesizer started afresh as in a new instance. The sound comes from the stored path (links
// followed), else from where its files were when the state was saved, else from the files the
// state kept; no path: the built-in bank.
LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const* features) {
    auto& p = *static_cast<Plugin*>(handle);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* value = retrieve(state, p.uris.patchFile, &size, &type, &flags);
    std::string path;
    if (value && type == p.uris.atomPath) {
        const std::string stored(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
        const auto* mapPath = static_cast<const LV2_State_Map_Path*>(feature(features, LV2_STATE__mapPath));
        const auto* freer = static_cast<const LV2_State_Free_Path*>(feature(features, LV2_STATE__freePath));
        if (char* absolute = mapPath ? mapPath->absolute_path(mapPath->handle, stored.c_str()) : nullptr) {
            path = absolute;
            freePath(freer, absolute);
        } else {
            path = stored;
        }
    }
    std::shared_ptr<const PluginSources> kept;
    value = retrieve(state, p.uris.sources, &size, &type, &flags);
    if (value && !path.empty()) {
        try {
            if (type != p.uris.atomChunk) throw std::runtime_error("the files kept with the session are not a chunk");
            kept = std::make_shared<PluginSources>(PluginSources::read(static_cast<const uint8_t*>(value), size));
        } catch (const std::exception& e) {
            p.warning(path + ": " + e.what() + "; the sound comes from the files alone");
        }
    }
    std::unique_ptr<LiveSoundFile> sound = p.takeUp(restorePluginSound(path, kept, p.rate));
    if (!sound) return LV2_STATE_SUCCESS;  // the sound stays; the failure is logged
    p.release(p.live.offer(nullptr));
    p.release(p.live.retired());
    const LiveSound* old = p.live.current();
    p.live.init(p.keep(std::move(sound)), p.rate, -1);
    p.release(old);
    const std::string& playing = p.source;
    p.playingSize = uint32_t(std::min<size_t>(playing.size(), kMaxPath));
    std::memcpy(p.playing, playing.data(), p.playingSize);
    p.announce = true;
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    static const LV2_State_Interface state = {save, restore};
    if (!std::strcmp(uri, LV2_WORKER__interface)) return &worker;
    if (!std::strcmp(uri, LV2_STATE__interface)) return &state;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};

}  // namespace
}  // namespace q3

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &q3::kDescriptor : nullptr;
}
