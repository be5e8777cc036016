#include "output/AlsaBackend.h"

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

// Interleaved 16-bit frames at the format's rate and channel count, a buffer as near `bufferFrames`
// as the PCM allows, started only on request and stopped by an underrun.
int configurePcm(snd_pcm_t* pcm, const PcmFormat& format, uint32_t bufferFrames) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, format.channels)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, format.samplesPerSecond, 0)) < 0) return err;
    snd_pcm_uframes_t buffer = bufferFrames;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return err;
    snd_pcm_uframes_t period = AlsaBackend::kPeriodFrames;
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

bool AlsaBackend::open() {
    snd_lib_error_set_handler(quietAlsa);
    const char* name = name_;
    const int err = runBounded(&pcm_, [name](snd_pcm_t** pcm) {
        return snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    });
    if (err < 0) pcm_ = nullptr;
    return pcm_ != nullptr;
}

uint64_t AlsaBackend::configure(const PcmFormat& format, uint32_t frames) {
    if (!pcm_) return 0;
    const int err = runBounded(&pcm_, [format, frames](snd_pcm_t** pcm) { return configurePcm(*pcm, format, frames); });
    if (err < 0 || !pcm_) return 0;
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (snd_pcm_get_params(pcm_, &buffer, &period) < 0) return 0;
    return buffer;
}

uint32_t AlsaBackend::write(const void* frames, uint32_t count) {
    const snd_pcm_sframes_t taken = snd_pcm_writei(pcm_, frames, snd_pcm_uframes_t(count));
    return taken > 0 ? uint32_t(taken) : 0;
}

DeviceStatus AlsaBackend::room(uint64_t& frames) {
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
    if (avail == -EPIPE || avail == -ESTRPIPE) {
        lostError_ = int(avail);
        return DeviceStatus::Lost;
    }
    if (avail < 0) return DeviceStatus::Failed;
    frames = uint64_t(avail);
    return DeviceStatus::Ok;
}

bool AlsaBackend::recover() { return pcm_ && snd_pcm_recover(pcm_, lostError_, 1) >= 0; }

bool AlsaBackend::start() { return pcm_ && snd_pcm_start(pcm_) == 0; }

void AlsaBackend::drop() {
    if (pcm_) snd_pcm_drop(pcm_);
}

void AlsaBackend::close() {
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
}

void AlsaBackend::favourFeedingThread() {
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
