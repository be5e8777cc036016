// The audio path is real-time safe: no heap allocation and no lock while the player and the
// synthesizer render. This binary replaces the allocator and the lock entry points to count calls
// made while a check is armed, so it is a test program of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "data/EmbeddedSong.h"
#include "host/RenderPlayer.h"
#include "output/PullOutput.h"
#include "output/SoundOutput.h"
#include "player/LivePlayer.h"
#include "tools/q3/LiveCommand.h"
#include "../output/FakePullBackend.h"
#include "player/SongImageValidator.h"
#include "player/SongPlayer.h"
#include "tools/q3/RenderCommand.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Counts of the calling thread while armed.
thread_local bool armed = false;
thread_local long allocations = 0;
thread_local long locks = 0;
// A lock that is allowed (the sound output's own), or null.
thread_local const void* allowedLock = nullptr;
// The lock the thread took last, armed or not.
thread_local const void* lastLock = nullptr;

void countAllocation() {
    if (armed) ++allocations;
}

void countLock(const void* lock) {
    lastLock = lock;
    if (armed && lock != allowedLock) ++locks;
}

// The mutex behind an object's lock(): taken once, and read from what the lock entry point saw.
template <typename Lockable>
const void* mutexOf(Lockable& lockable) {
    lockable.lock();
    const void* mutex = lastLock;
    lockable.unlock();
    return mutex;
}

// Refills of the sound output: on the feeding thread, the span from taking the output's lock to
// releasing it is armed, and its counts are added up here.
std::atomic<const void*> refillLock{nullptr};
thread_local bool feedingThread = false;
std::atomic<long> refills{0}, refillAllocations{0}, refillLocks{0};

void refillLockTaken(const void* lock) {
    if (!feedingThread || lock != refillLock.load()) return;
    allocations = locks = 0;
    allowedLock = lock;
    armed = true;
}

void refillLockReleased(const void* lock) {
    if (!feedingThread || lock != refillLock.load() || !armed) return;
    armed = false;
    refillAllocations += allocations;
    refillLocks += locks;
    ++refills;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    countAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    countAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    countAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
    countAllocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    countAllocation();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    countAllocation();
    *out = __libc_memalign(align, n);
    return *out ? 0 : ENOMEM;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    countLock(m);
    static const auto f = real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    const int result = f(m);
    refillLockTaken(m);
    return result;
}
int pthread_mutex_unlock(pthread_mutex_t* m) {
    refillLockReleased(m);
    static const auto f = real<int (*)(pthread_mutex_t*)>("pthread_mutex_unlock");
    return f(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    countLock(m);
    static const auto f = real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    return f(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    countLock(l);
    static const auto f = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    return f(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    countLock(l);
    static const auto f = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    return f(l);
}
int pthread_spin_lock(pthread_spinlock_t* l) {
    countLock(const_cast<const void*>(static_cast<const volatile void*>(l)));
    static const auto f = real<int (*)(pthread_spinlock_t*)>("pthread_spin_lock");
    return f(l);
}
int sem_wait(sem_t* s) {
    countLock(s);
    static const auto f = real<int (*)(sem_t*)>("sem_wait");
    return f(s);
}

}  // extern "C"

void* operator new(size_t n) {
    countAllocation();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    countAllocation();
    return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }

namespace q3 {
namespace {

struct Counts {
    long allocations;
    long locks;
};

// Runs f armed and returns what it allocated and locked.
template <typename F>
Counts armedCounts(F&& f) {
    allocations = locks = 0;
    armed = true;
    f();
    armed = false;
    return {allocations, locks};
}

// The counters see what they must: without this, a zero below would prove nothing.
TEST(RealtimeSafety, CountersSeeAllocationsAndLocks) {
    std::mutex m;
    const Counts c = armedCounts([&] {
        delete new int(1);
        std::free(std::malloc(8));
        std::vector<float> v(100);
        std::lock_guard<std::mutex> hold(m);
    });
    EXPECT_EQ(c.allocations, 3);
    EXPECT_EQ(c.locks, 1);
    allowedLock = &m;
    EXPECT_EQ(armedCounts([&] { std::lock_guard<std::mutex> hold(m); }).locks, 0);
    allowedLock = nullptr;
}

// The embedded song through the player in the sound output's pulls, to its end and a tail:
// every event stream and every span of synthesis runs armed.
TEST(RealtimeSafety, PlayerRendersTheEmbeddedSongWithoutAllocatingOrLocking) {
    const ImageCheck check = validateSongImage(kEmbeddedSong, kEmbeddedSongSize);
    ASSERT_TRUE(check.ok) << check.describe();
    auto player = std::make_unique<SongPlayer>();
    player->init();
    ASSERT_TRUE(player->open(kEmbeddedSong, 44100));
    player->play(0);
    std::vector<StereoFrame> buffer(4096);
    const uint64_t total = check.lastEventFrame + 2 * 44100;
    uint64_t done = 0;
    Counts sum{0, 0};
    float peak = 0;
    for (uint64_t pass = 0; done < total; ++pass) {
        const uint32_t n = outputPullFrames(pass, 44100);
        const Counts c = armedCounts([&] { player->render(buffer.data(), n, false); });
        sum.allocations += c.allocations;
        sum.locks += c.locks;
        for (uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(buffer[i].left));
        done += n;
    }
    EXPECT_EQ(sum.allocations, 0);
    EXPECT_EQ(sum.locks, 0);
    EXPECT_EQ(player->state, SongPlayer::Finished);
    EXPECT_GT(peak, 0.01f);  // the song really played
    player->close();
}

// Every kind of message straight into the synthesizer (notes, stealing, program and controller
// changes, all-notes-off, a reset), each stream and each render armed on its own.
TEST(RealtimeSafety, SynthEntriesDoNotAllocateOrLock) {
    auto player = std::make_unique<SongPlayer>();
    player->init();
    ASSERT_TRUE(player->open(kEmbeddedSong, 44100));
    Synth& synth = player->synth;
    const std::vector<std::vector<uint8_t>> streams = {
        {0x90, 60, 100, 64, 100, 67, 100, 0xFD},
        {0xC1, 1, 0x91, 40, 110, 41, 110, 42, 110, 0xFD},
        {0xB0, 1, 100, 7, 90, 0xE0, 0, 100, 0xA0, 60, 10, 0xD0, 5, 0xFD},
        {0x9F, 57, 90, 0xBF, 4, 2, 5, 80, 0xFD},
        {0x80, 60, 0, 0xB1, 123, 0, 0xFD},
        {0xB0, 120, 0, 0xFF, 0x90, 50, 90, 0xFD},
    };
    std::vector<float> out(2 * 3000);
    for (const auto& s : streams) {
        const Counts events = armedCounts([&] { synth.processEvents(s.data()); });
        EXPECT_EQ(events.allocations, 0);
        EXPECT_EQ(events.locks, 0);
        const Counts render = armedCounts([&] { synth.render(out.data(), 3000, nullptr, 0); });
        EXPECT_EQ(render.allocations, 0);
        EXPECT_EQ(render.locks, 0);
    }
}

// A device whose play cursor moves 4096 bytes (1024 frames) at each read, so every refill pulls
// a full span, and which does nothing that could allocate or lock.
class SteppingDevice final : public SoundDevice {
public:
    bool create(void*) override { return true; }
    bool createRing(const PcmFormat&, uint32_t) override { return true; }
    bool setFormat(const PcmFormat&) override { return true; }
    DeviceStatus lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) override {
        if (entire) offset = 0, bytes = kRingBytes;
        regions = splitRing(ring, kRingBytes, offset, bytes);
        return DeviceStatus::Ok;
    }
    bool unlock(const RingRegions&) override { return true; }
    bool play() override { return true; }
    DeviceStatus playCursor(uint32_t& cursor) override {
        cursor = position = (position + 4096) % kRingBytes;
        return DeviceStatus::Ok;
    }
    bool restore() override { return true; }
    void releaseRing() override {}
    void release() override {}
    void favourFeedingThread() override { feedingThread = true; }

    alignas(16) uint8_t ring[kRingBytes];
    uint32_t position = 0;
};

// Runs an output over the stepping device until `count` more refills have finished.
void runRefills(SoundOutput& output, SteppingDevice& device, RenderCallback callback, void* parameter,
                SongPlayer* toPlay, int32_t startMs, long count) {
    refillLock = mutexOf(output.outputLock);
    ASSERT_TRUE(output.start(&device, callback, parameter, nullptr));
    output.lock();
    if (toPlay) toPlay->play(startMs);
    const long wanted = refills + count;
    output.unlock();
    // Hurried along by waking the thread rather than waiting for its interval.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (refills < wanted && std::chrono::steady_clock::now() < deadline) {
        output.wake();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    output.stop();
    refillLock = nullptr;
    EXPECT_GE(refills, wanted);
}

void allocatingCallback(void*, StereoFrame* buffer, uint32_t frames) {
    std::vector<StereoFrame> temporary(frames);
    std::mutex m;
    std::lock_guard<std::mutex> hold(m);
    std::copy(temporary.begin(), temporary.end(), buffer);
}

TEST(RealtimeSafety, RefillCountersSeeAnAllocatingCallback) {
    auto output = std::make_unique<SoundOutput>();
    auto device = std::make_unique<SteppingDevice>();
    refillAllocations = refillLocks = 0;
    runRefills(*output, *device, allocatingCallback, nullptr, nullptr, 0, 10);
    EXPECT_GE(refillAllocations, 10);
    EXPECT_GE(refillLocks, 10);
}

// The sound output's feeding thread refills the ring from the embedded song: each refill (the
// pull, all the rendering behind it, the conversion and the ring writes) takes no lock but the
// output's own and allocates nothing.
TEST(RealtimeSafety, OutputRefillsWithoutAllocatingOrTakingOtherLocks) {
    auto player = std::make_unique<SongPlayer>();
    auto output = std::make_unique<SoundOutput>();
    auto device = std::make_unique<SteppingDevice>();
    player->init();
    ASSERT_TRUE(player->open(kEmbeddedSong, 44100));
    refillAllocations = refillLocks = 0;
    // The song's last 10 seconds and 4 seconds of its tail, 1024 frames a refill.
    const ImageCheck check = validateSongImage(kEmbeddedSong, kEmbeddedSongSize);
    const int64_t endMs = int64_t(check.lastEventFrame) * 1000 / 44100;
    const int32_t startMs = static_cast<int32_t>(std::max<int64_t>(0, endMs - 10000));
    runRefills(*output, *device, renderPlayer, player.get(), player.get(), startMs, (14 * 44100) / 1024);
    EXPECT_EQ(player->state, SongPlayer::Finished);
    EXPECT_EQ(refillAllocations, 0);
    EXPECT_EQ(refillLocks, 0);
    player->close();
}

}  // namespace
}  // namespace q3

namespace q3 {
namespace {

// A period of the pulling output (what the JACK callback runs for `q3 play --device jack`): the
// try-lock of its own lock, the pulls and the copy into the backend's buffers, armed; and a period
// that finds the output locked plays silence without taking any lock at all.
TEST(RealtimeSafety, PullOutputPeriodsNeitherAllocateNorWait) {
    test::FakePullBackend backend;
    auto player = std::make_unique<SongPlayer>();
    auto output = std::make_unique<PullOutput>(backend);
    player->init();
    ASSERT_TRUE(player->open(kEmbeddedSong, 44100));
    ASSERT_TRUE(output->start(renderPlayer, player.get()));
    output->lock();
    player->play(30000);
    output->unlock();
    std::vector<float> left(2048), right(2048);
    const void* outputMutex = mutexOf(*output);
    allowedLock = outputMutex;
    float peak = 0;
    for (uint32_t frames : {2048u, 256u, 1000u, 64u, 2048u, 2048u}) {
        const PullPeriod period{frames, left.data(), right.data(), 0, nullptr};
        const Counts c = armedCounts([&] { PullOutput::process(output.get(), period); });
        EXPECT_EQ(c.allocations, 0);
        EXPECT_EQ(c.locks, 0);
        for (uint32_t i = 0; i < frames; ++i) peak = std::max(peak, std::abs(left[i]));
    }
    allowedLock = nullptr;
    EXPECT_GT(peak, 0.01f);
    std::atomic<bool> held{false}, release{false};
    std::thread host([&] {
        output->lock();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        output->unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const PullPeriod period{512, left.data(), right.data(), 0, nullptr};
    allowedLock = outputMutex;
    const Counts c = armedCounts([&] { PullOutput::process(output.get(), period); });
    allowedLock = nullptr;
    release = true;
    host.join();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.locks, 0);
    EXPECT_EQ(output->periodsSkipped(), 1u);
    output->stop();
    player->close();
}

// A period of `q3 live` (what its JACK callback runs): MIDI notes, controllers, program changes and
// a pitch bend received and applied at control-frame boundaries, and a new sound taken up, all
// armed.
TEST(RealtimeSafety, LivePeriodsNeitherAllocateNorLock) {
    auto reader = std::make_unique<SongPlayer>();
    ASSERT_TRUE(reader->open(kEmbeddedSong, 0));
    auto sound = std::make_unique<LiveSound>();
    sound->patchBlock = reader->patchBlock;
    sound->globals = reader->globalsBlock;
    for (uint32_t i = 0; i < kMaxTexts; ++i) sound->texts[i] = reader->speechTexts[i];
    sound->patchCount = readU32(sound->patchBlock) / 4;
    for (int p = 0; p < 128; ++p) sound->programs.programs[p] = uint8_t(p % sound->patchCount);
    auto next = std::make_unique<LiveSound>(*sound);
    auto live = std::make_unique<LivePlayer>();
    ASSERT_TRUE(live->init(sound.get(), 48000, -1));
    const std::vector<std::vector<uint8_t>> messages = {
        {0x90, 60, 100}, {0x91, 48, 90}, {0xB0, 7, 90}, {0xB0, 64, 127}, {0x80, 60, 0},
        {0xE1, 0, 80},   {0xC2, 3},      {0x92, 70, 80}, {0x9F, 57, 90}, {0xB0, 64, 0}};
    std::vector<MidiInput> midi;
    for (uint32_t i = 0; i < messages.size(); ++i)
        midi.push_back({i * 50, uint32_t(messages[i].size()), messages[i].data()});
    std::vector<float> left(1024), right(1024);
    float peak = 0;
    for (int period = 0; period < 40; ++period) {
        if (period == 20) live->offer(next.get());
        const PullPeriod p{256, left.data(), right.data(), period % 4 == 0 ? uint32_t(midi.size()) : 0, midi.data()};
        const Counts c = armedCounts([&] { playLivePeriod(live.get(), p); });
        EXPECT_EQ(c.allocations, 0) << period;
        EXPECT_EQ(c.locks, 0) << period;
        for (uint32_t i = 0; i < 256; ++i) peak = std::max(peak, std::abs(left[i]));
    }
    EXPECT_EQ(live->retired(), sound.get());
    EXPECT_EQ(live->current(), next.get());
    EXPECT_GT(peak, 0.001f);
}

}  // namespace
}  // namespace q3

#ifdef Q3_LV2_MODULE
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstring>
#include <string>

namespace q3 {
namespace {

// The LV2 plugin's run() (MIDI, a patch:Set of its patch file, the periodic look for saves, a
// loaded sound taken up and the old one handed back) and its worker responses, armed; the worker
// itself runs between the blocks, unarmed. The host side keeps to fixed buffers.
TEST(RealtimeSafety, Lv2PluginRunNeitherAllocatesNorLocks) {
    void* module = dlopen(Q3_LV2_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* descriptor = entry(0);
    ASSERT_NE(descriptor, nullptr);

    struct Host {
        std::vector<std::string> uris;
        uint8_t jobs[1 << 16];
        uint32_t jobBytes = 0;
    };
    static Host host;
    host.uris.reserve(64);
    LV2_URID_Map map{&host, [](LV2_URID_Map_Handle h, const char* uri) {
                         auto& uris = static_cast<Host*>(h)->uris;
                         for (size_t i = 0; i < uris.size(); ++i)
                             if (uris[i] == uri) return LV2_URID(i + 1);
                         uris.emplace_back(uri);
                         return LV2_URID(uris.size());
                     }};
    // Jobs are queued as (size, bytes) in a fixed buffer.
    LV2_Worker_Schedule schedule{&host, [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
                                     auto& q = *static_cast<Host*>(h);
                                     if (q.jobBytes + 4 + size > sizeof q.jobs) return LV2_WORKER_ERR_NO_SPACE;
                                     std::memcpy(q.jobs + q.jobBytes, &size, 4);
                                     std::memcpy(q.jobs + q.jobBytes + 4, data, size);
                                     q.jobBytes += 4 + size;
                                     return LV2_WORKER_SUCCESS;
                                 }};
    const LV2_Feature mapFeature{LV2_URID__map, &map}, scheduleFeature{LV2_WORKER__schedule, &schedule};
    const LV2_Feature* features[] = {&mapFeature, &scheduleFeature, nullptr};
    LV2_Handle plugin = descriptor->instantiate(descriptor, 48000, "", features);
    ASSERT_NE(plugin, nullptr);
    const auto* worker = static_cast<const LV2_Worker_Interface*>(descriptor->extension_data(LV2_WORKER__interface));
    ASSERT_NE(worker, nullptr);
    // Every URID the blocks use, mapped before anything is armed.
    const LV2_URID midiEvent = map.map(map.handle, LV2_MIDI__MidiEvent);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map);
    alignas(8) static uint8_t control[16384], notify[16384];
    std::vector<float> left(1024), right(1024);
    descriptor->connect_port(plugin, 0, control);
    descriptor->connect_port(plugin, 1, notify);
    descriptor->connect_port(plugin, 2, left.data());
    descriptor->connect_port(plugin, 3, right.data());
    descriptor->activate(plugin);
    const std::string bank = Q3_LV2_BANK;
    const std::vector<std::vector<uint8_t>> messages = {
        {0x90, 60, 100}, {0x91, 48, 90}, {0xB0, 7, 90}, {0xB0, 64, 127}, {0x80, 60, 0},
        {0xE1, 0, 80},   {0xC2, 3},      {0x92, 70, 80}, {0x9F, 57, 90}, {0xB0, 64, 0}};
    const uint32_t blocks[] = {256, 1, 1000, 64, 512};
    float peak = 0;
    long responses = 0;
    for (int block = 0; block < 120; ++block) {
        const uint32_t n = blocks[block % 5];
        lv2_atom_forge_set_buffer(&forge, control, sizeof control);
        LV2_Atom_Forge_Frame sequence, object;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        if (block % 30 == 2) {
            lv2_atom_forge_frame_time(&forge, 0);
            lv2_atom_forge_object(&forge, &object, 0, map.map(map.handle, LV2_PATCH__Set));
            lv2_atom_forge_key(&forge, map.map(map.handle, LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, map.map(map.handle, "urn:q3:instrument#patchFile"));
            lv2_atom_forge_key(&forge, map.map(map.handle, LV2_PATCH__value));
            lv2_atom_forge_path(&forge, bank.c_str(), uint32_t(bank.size()));
            lv2_atom_forge_pop(&forge, &object);
        }
        if (block % 4 == 0)
            for (uint32_t i = 0; i < messages.size(); ++i) {
                lv2_atom_forge_frame_time(&forge, std::min(i * 50, n - 1));
                lv2_atom_forge_atom(&forge, uint32_t(messages[i].size()), midiEvent);
                lv2_atom_forge_write(&forge, messages[i].data(), uint32_t(messages[i].size()));
            }
        lv2_atom_forge_pop(&forge, &sequence);
        reinterpret_cast<LV2_Atom*>(notify)->size = sizeof notify - sizeof(LV2_Atom);
        const Counts c = armedCounts([&] { descriptor->run(plugin, n); });
        EXPECT_EQ(c.allocations, 0) << block;
        EXPECT_EQ(c.locks, 0) << block;
        for (uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(left[i]));
        // The worker, unarmed; each response is delivered on the audio thread, armed.
        while (host.jobBytes) {
            static uint8_t job[1 << 15];
            uint32_t size;
            std::memcpy(&size, host.jobs, 4);
            std::memcpy(job, host.jobs + 4, size);
            host.jobBytes -= 4 + size;
            std::memmove(host.jobs, host.jobs + 4 + size, host.jobBytes);
            static uint8_t answer[1 << 15];
            static uint32_t answerSize;
            answerSize = 0;
            worker->work(plugin,
                         [](LV2_Worker_Respond_Handle, uint32_t size, const void* data) {
                             std::memcpy(answer, data, size);
                             answerSize = size;
                             return LV2_WORKER_SUCCESS;
                         },
                         nullptr, size, job);
            if (answerSize == 0) continue;
            ++responses;
            const Counts r = armedCounts([&] { worker->work_response(plugin, answerSize, answer); });
            EXPECT_EQ(r.allocations, 0);
            EXPECT_EQ(r.locks, 0);
        }
    }
    EXPECT_EQ(responses, 4);  // the bank loaded at blocks 2, 32, 62 and 92
    EXPECT_GT(peak, 0.001f);
    descriptor->deactivate(plugin);
    descriptor->cleanup(plugin);
    dlclose(module);
}

}  // namespace
}  // namespace q3
#endif

#ifdef Q3_CLAP_MODULE
#include "tests/plugin/FrameworkState.h"
#include "tests/plugin/clap/ClapHost.h"
#include "tests/plugin/vst3/Vst3Host.h"

namespace q3 {
namespace {

// The CLAP and VST3 plugins' process() (MIDI, a sound set through the state on the main thread and
// taken up at a boundary, the old one let go), armed; the state loads run between the blocks,
// unarmed. send(offset, message) queues a message for the next block; process(n) runs a block and
// says whether the plugin took it.
template <class Host, class Send, class Process>
void processArmed(Host& host, const std::vector<std::vector<uint8_t>>& messages, Send send, Process process) {
    ASSERT_TRUE(host.ready);
    const std::vector<uint8_t> state = q3test::patchFileState(Q3_LV2_BANK);
    const uint32_t blocks[] = {256, 1, 1000, 64, 512};
    float peak = 0;
    for (int block = 0; block < 120; ++block) {
        const uint32_t n = blocks[block % 5];
        if (block % 30 == 2) {
            ASSERT_TRUE(host.load(state));
        }
        if (block % 4 == 0)
            for (uint32_t i = 0; i < messages.size(); ++i) send(std::min(i * 50, n - 1), messages[i]);
        bool processed = false;
        const Counts c = armedCounts([&] { processed = process(n); });
        EXPECT_TRUE(processed) << block;
        EXPECT_EQ(c.allocations, 0) << block;
        EXPECT_EQ(c.locks, 0) << block;
        for (uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(host.left[i]));
    }
    EXPECT_GT(peak, 0.001f);
}

TEST(RealtimeSafety, ClapPluginProcessNeitherAllocatesNorLocks) {
    static q3test::ClapHost host(Q3_CLAP_MODULE, 48000);
    processArmed(
        host,
        {{0x90, 60, 100}, {0x91, 48, 90}, {0xB0, 7, 90}, {0xB0, 64, 127}, {0x80, 60, 0},
         {0xE1, 0, 80}, {0xC2, 3}, {0x92, 70, 80}, {0x9F, 57, 90}, {0xB0, 64, 0}},
        [&](uint32_t offset, const std::vector<uint8_t>& m) { host.midi(offset, m); },
        [&](uint32_t n) { return host.process(n) == CLAP_PROCESS_CONTINUE; });
}

// VST3 carries notes alone as events.
TEST(RealtimeSafety, Vst3PluginProcessNeitherAllocatesNorLocks) {
    static q3test::Vst3Host host(Q3_VST3_MODULE, 48000);
    processArmed(
        host,
        {{0x90, 60, 100}, {0x91, 48, 90}, {0x80, 60, 0}, {0x92, 70, 80}, {0x9F, 57, 90}, {0x81, 48, 0}},
        [&](uint32_t offset, const std::vector<uint8_t>& m) { host.note(int32_t(offset), m); },
        [&](uint32_t n) { return host.process(int32_t(n)) == V3_OK; });
}

}  // namespace
}  // namespace q3
#endif
