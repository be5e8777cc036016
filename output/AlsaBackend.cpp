#include "output/AlsaBackend.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "output/Threads.h"

namespace q3 {

namespace {

constexpr uint32_t kOpenTimeoutMs = 1000;
// Real-time priority of the feeding thread: above every ordinary thread, below the threads of a
// sound server, which run near the top of the range.
constexpr int kFeedingPriority = 10;

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// A PCM call that may block, with what it needs.
struct PcmCall {
    int (*run)(const PcmCall& call, snd_pcm_t** pcm);
    const char* name;
    PcmFormat format;
    uint32_t frames;
};

// A PCM call on its helper thread and what it returned, shared by the helper and the caller;
// whichever of the two lets go of it last frees it.
struct BoundedCall {
    PcmCall call;
    snd_pcm_t* pcm;
    int result;
    bool finished;
    bool abandoned;
    std::atomic<int> holders;
    pthread_mutex_t mutex;
    pthread_cond_t done;
};

void release(BoundedCall* job) {
    if (job->holders.fetch_sub(1) != 1) return;
    pthread_cond_destroy(&job->done);
    pthread_mutex_destroy(&job->mutex);
    job->~BoundedCall();
    std::free(job);
}

void* runBoundedCall(void* argument) {
    BoundedCall* job = static_cast<BoundedCall*>(argument);
    snd_pcm_t* pcm = job->pcm;
    const int result = job->call.run(job->call, &pcm);
    pthread_mutex_lock(&job->mutex);
    if (job->abandoned) {
        if (pcm) snd_pcm_close(pcm);
    } else {
        job->pcm = pcm;
        job->result = result;
        job->finished = true;
        pthread_cond_signal(&job->done);
    }
    pthread_mutex_unlock(&job->mutex);
    release(job);
    return nullptr;
}

// Runs a PCM call that may block (a server that never answers, a file that never opens) on a
// helper thread and waits for it at most kOpenTimeoutMs. When the time runs out the helper keeps
// the PCM, closes it once the call returns, and *pcm becomes null.
int runBounded(snd_pcm_t** pcm, const PcmCall& call) {
    void* memory = std::malloc(sizeof(BoundedCall));
    if (!memory) return -ENOMEM;
    BoundedCall* job = new (memory) BoundedCall;
    job->call = call;
    job->pcm = *pcm;
    job->finished = job->abandoned = false;
    job->holders.store(2);
    pthread_mutex_init(&job->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&job->done, &attributes);
    pthread_condattr_destroy(&attributes);

    pthread_t helper;
    if (pthread_create(&helper, nullptr, runBoundedCall, job) != 0) {
        job->holders.store(1);
        release(job);
        return -EAGAIN;
    }
    pthread_detach(helper);
    const timespec deadline = monotonicDeadline(kOpenTimeoutMs);
    pthread_mutex_lock(&job->mutex);
    while (!job->finished && pthread_cond_timedwait(&job->done, &job->mutex, &deadline) == 0) {
    }
    int result;
    if (job->finished) {
        *pcm = job->pcm;
        result = job->result;
    } else {
        job->abandoned = true;
        *pcm = nullptr;
        result = -ETIMEDOUT;
    }
    pthread_mutex_unlock(&job->mutex);
    release(job);
    return result;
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
    PcmCall open{};
    open.name = name_;
    open.run = [](const PcmCall& call, snd_pcm_t** pcm) {
        return snd_pcm_open(pcm, call.name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    };
    const int err = runBounded(&pcm_, open);
    if (err < 0) pcm_ = nullptr;
    return pcm_ != nullptr;
}

uint64_t AlsaBackend::configure(const PcmFormat& format, uint32_t frames) {
    if (!pcm_) return 0;
    PcmCall configure{};
    configure.format = format;
    configure.frames = frames;
    configure.run = [](const PcmCall& call, snd_pcm_t** pcm) { return configurePcm(*pcm, call.format, call.frames); };
    const int err = runBounded(&pcm_, configure);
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
