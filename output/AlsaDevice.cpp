#include "output/AlsaDevice.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace q3 {

namespace {

constexpr auto kOpenTimeout = std::chrono::milliseconds(1000);
// Real-time priority of the feeding thread: above every ordinary thread, below the threads of a
// sound server, which run near the top of the range.
constexpr int kFeedingPriority = 10;

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Runs a PCM call that may block (a server that never answers, a file that never opens) on a
// helper thread and waits for it at most kOpenTimeout. When the time runs out the helper keeps
// the PCM, closes it once the call returns, and *pcm becomes null.
int runBounded(snd_pcm_t** pcm, std::function<int(snd_pcm_t**)> call) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        snd_pcm_t* pcm = nullptr;
        int result = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->pcm = *pcm;
    try {
        std::thread([shared, call = std::move(call)] {
            snd_pcm_t* p = shared->pcm;
            const int result = call(&p);
            std::lock_guard<std::mutex> guard(shared->mutex);
            if (shared->abandoned) {
                if (p) snd_pcm_close(p);
                return;
            }
            shared->pcm = p;
            shared->result = result;
            shared->finished = true;
            shared->done.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return -EAGAIN;
    }
    std::unique_lock<std::mutex> guard(shared->mutex);
    if (!shared->done.wait_for(guard, kOpenTimeout, [&] { return shared->finished; })) {
        shared->abandoned = true;
        *pcm = nullptr;
        return -ETIMEDOUT;
    }
    *pcm = shared->pcm;
    return shared->result;
}

// Interleaved 16-bit frames at the format's rate and channel count, a buffer as near the ring's
// length as the PCM allows, started only on request and stopped by an underrun.
int configure(snd_pcm_t* pcm, const PcmFormat& format, uint32_t ringFrames) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, format.channels)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, format.samplesPerSecond, 0)) < 0) return err;
    snd_pcm_uframes_t buffer = ringFrames;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return err;
    snd_pcm_uframes_t period = AlsaDevice::kPeriodFrames;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0) return err;
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return err;

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return err;
    snd_pcm_uframes_t boundary;
    if ((err = snd_pcm_sw_params_get_boundary(sw, &boundary)) < 0) return err;
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary)) < 0) return err;
    if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0) return err;
    return snd_pcm_sw_params(pcm, sw);
}

}  // namespace

bool AlsaDevice::create(void*) {
    snd_lib_error_set_handler(quietAlsa);
    broken_ = false;
    restoresInARow_ = 0;
    const char* name = name_;
    const int err = runBounded(&pcm_, [name](snd_pcm_t** pcm) {
        return snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    });
    if (err < 0) pcm_ = nullptr;
    return pcm_ != nullptr;
}

bool AlsaDevice::createRing(const PcmFormat& format, uint32_t bytes) {
    if (!pcm_ || format.formatTag != 1 || format.bitsPerSample != 16 || format.channels == 0 ||
        format.blockAlign != 2u * format.channels || bytes == 0 || bytes > kMaxRingBytes ||
        bytes % format.blockAlign != 0)
        return false;
    const uint32_t frames = bytes / format.blockAlign;
    const int err = runBounded(&pcm_, [format, frames](snd_pcm_t** pcm) { return configure(*pcm, format, frames); });
    if (err < 0 || !pcm_) return false;
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (snd_pcm_get_params(pcm_, &buffer, &period) < 0 || buffer == 0) return false;
    bufferFrames_ = buffer;
    frameBytes_ = format.blockAlign;
    ringFrames_ = frames;
    ringBytes_ = bytes;
    committed_ = pushed_ = 0;
    std::memset(ring_, 0, sizeof ring_);
    return true;
}

bool AlsaDevice::setFormat(const PcmFormat&) { return true; }

DeviceStatus AlsaDevice::lock(uint32_t offset, uint32_t bytes, bool entire, RingRegions& regions) {
    regions = {};
    if (!pcm_ || ringBytes_ == 0) return DeviceStatus::Failed;
    if (entire) offset = 0, bytes = ringBytes_;
    if (offset >= ringBytes_ || bytes > ringBytes_) return DeviceStatus::Failed;
    regions.first = ring_ + offset;
    regions.firstBytes = std::min(bytes, ringBytes_ - offset);
    if (bytes > regions.firstBytes) {
        regions.second = ring_;
        regions.secondBytes = bytes - regions.firstBytes;
    }
    return DeviceStatus::Ok;
}

bool AlsaDevice::unlock(const RingRegions& regions) {
    if (!pcm_ || ringBytes_ == 0) return false;
    // The output writes the ring strictly in play order, so what it hands back continues the
    // committed frames.
    committed_ += (regions.firstBytes + regions.secondBytes) / frameBytes_;
    pump();
    return true;
}

bool AlsaDevice::play() {
    if (!pcm_ || ringBytes_ == 0) return false;
    pump();
    return snd_pcm_start(pcm_) == 0;
}

DeviceStatus AlsaDevice::playCursor(uint32_t& cursor) {
    if (!pcm_ || ringBytes_ == 0 || broken_) return DeviceStatus::Failed;
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
    if (avail == -EPIPE || avail == -ESTRPIPE) {
        lostError_ = int(avail);
        return DeviceStatus::Lost;
    }
    if (avail < 0) return DeviceStatus::Failed;
    restoresInARow_ = 0;
    // Frames consumed by the PCM: all handed over except those still queued in its buffer.
    const uint64_t queued = bufferFrames_ - std::min<uint64_t>(uint64_t(avail), bufferFrames_);
    const uint64_t played = pushed_ > queued ? pushed_ - queued : 0;
    pump();
    cursor = uint32_t(played % ringFrames_) * frameBytes_;
    return DeviceStatus::Ok;
}

bool AlsaDevice::restore() {
    if (!pcm_ || ringBytes_ == 0) return false;
    // The output retries a lost ring at once; a PCM that is lost again after every recovery would
    // hold it there for good.
    if (++restoresInARow_ > kRestoresInARow || snd_pcm_recover(pcm_, lostError_, 1) < 0) {
        broken_ = true;
        return false;
    }
    // The PCM's queue is gone (an underrun drained it). Resume with a whole ring of silence that
    // begins where the output's writing stands, so the cursor is back at its write position.
    pushed_ = committed_;
    std::memset(ring_, 0, ringBytes_);
    committed_ += ringFrames_;
    pump();
    if (snd_pcm_start(pcm_) < 0) {
        broken_ = true;
        return false;
    }
    return true;
}

void AlsaDevice::releaseRing() {
    if (pcm_) snd_pcm_drop(pcm_);
    ringBytes_ = ringFrames_ = 0;
}

void AlsaDevice::release() {
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
}

void AlsaDevice::pump() {
    while (pushed_ < committed_) {
        const uint32_t at = uint32_t(pushed_ % ringFrames_);
        const uint64_t wanted = std::min<uint64_t>(committed_ - pushed_, ringFrames_ - at);
        const snd_pcm_sframes_t taken = snd_pcm_writei(pcm_, ring_ + at * frameBytes_, snd_pcm_uframes_t(wanted));
        // Full for now, or an error that the next cursor read reports.
        if (taken <= 0) return;
        pushed_ += uint64_t(taken);
        if (uint64_t(taken) < wanted) return;
    }
}

void AlsaDevice::favourFeedingThread() {
    pthread_setname_np(pthread_self(), "q3-feed");
    sched_param param{};
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    const int highest = sched_get_priority_max(SCHED_FIFO);
    param.sched_priority = std::clamp(kFeedingPriority, lowest, highest);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    // Without the privilege, a real-time priority within RLIMIT_RTPRIO ...
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
        param.sched_priority = std::clamp(int(std::min<rlim_t>(limit.rlim_cur, kFeedingPriority)), lowest, highest);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    }
    // ... or else the lowest nice value RLIMIT_NICE allows, for this thread only.
    if (getrlimit(RLIMIT_NICE, &limit) == 0) {
        const int allowed = limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - int(std::min<rlim_t>(limit.rlim_cur, 40));
        const pid_t self = gettid();
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, id_t(self));
        if (errno == 0 && allowed < now) setpriority(PRIO_PROCESS, id_t(self), allowed);
    }
}

}  // namespace q3
