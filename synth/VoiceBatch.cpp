#include "synth/VoiceBatch.h"

#include <cstring>

namespace q3 {

namespace {

// Voices a batch holds at most: every slot.
constexpr int32_t kMaxBatch = 64;

// One filter to run over one voice's buffer.
struct FilterJobs {
    Filter* filters[kMaxBatch];
    const float* src[kMaxBatch];
    float* dst[kMaxBatch];
    int32_t count = 0;

    void add(Filter* f, const float* s, float* d) {
        filters[count] = f;
        src[count] = s;
        dst[count] = d;
        ++count;
    }
};

// Runs each family's filters through its kernel, kLaneCount at a time; the pass-through copies.
void runFilters(const FilterJobs& jobs, int32_t n, const LaneKernels& kernels) {
    FilterJobs svf, ladder;
    for (int32_t j = 0; j < jobs.count; ++j) {
        const int32_t m = Filter::modeIndex(jobs.filters[j]->mode);
        if (m == Filter::kPass) {
            if (jobs.src[j] != jobs.dst[j]) std::memcpy(jobs.dst[j], jobs.src[j], sizeof(float) * size_t(n));
        } else if (m < Filter::kLadderLow) {
            svf.add(jobs.filters[j], jobs.src[j], jobs.dst[j]);
        } else {
            ladder.add(jobs.filters[j], jobs.src[j], jobs.dst[j]);
        }
    }
    for (int32_t j = 0; j < svf.count; j += kernels.svfWidth) {
        const int32_t c = svf.count - j < kernels.svfWidth ? svf.count - j : kernels.svfWidth;
        kernels.svf(svf.filters + j, svf.src + j, svf.dst + j, 1, c, n);
    }
    for (int32_t j = 0; j < ladder.count; j += kernels.ladderWidth) {
        const int32_t c = ladder.count - j < kernels.ladderWidth ? ladder.count - j : kernels.ladderWidth;
        kernels.ladder(ladder.filters + j, ladder.src + j, ladder.dst + j, 1, c, n);
    }
}

}  // namespace

void VoiceBatch::render(SynthVoice* const* voices, float* const* work1, float* const* work2, int32_t count, int32_t n,
                        const RateConstants& rc, const LaneKernels& kernels, const StereoFrame* auxBus1,
                        const StereoFrame* auxBus2) {
    // Oscillators: the first of every voice, then the second, then the third, so that each voice's
    // buffer sees them in their order; noise oscillators run in lanes.
    for (int32_t k = 0; k < count; ++k) std::memset(work1[k], 0, sizeof(float) * size_t(n));
    for (int32_t j = 0; j < 3; ++j) {
        Oscillator* noise[kMaxBatch];
        float* noiseBuffers[kMaxBatch];
        int32_t noiseCount = 0;
        for (int32_t k = 0; k < count; ++k) {
            SynthVoice& v = *voices[k];
            Oscillator& o = j == 0 ? v.osc1 : j == 1 ? v.osc2 : v.osc3;
            if ((o.mode & 7) == Oscillator::kNoiseMode) {
                noise[noiseCount] = &o;
                noiseBuffers[noiseCount++] = work1[k];
            } else {
                kernels.oscillator(o, work1[k], n, auxBus1, auxBus2);
            }
        }
        for (int32_t k = 0; k < noiseCount; k += kernels.noiseWidth) {
            const int32_t c = noiseCount - k < kernels.noiseWidth ? noiseCount - k : kernels.noiseWidth;
            kernels.noise(noise + k, noiseBuffers + k, c, n);
        }
    }

    // Filters: parallel routing (2) runs filter 2 on the unfiltered signal into the second buffer,
    // then filter 1 in place, and mixes; serial routing runs filter 1, then filter 2; routing 0
    // runs filter 1 alone. Each voice's filters keep this order; voices do not depend on each other.
    FilterJobs jobs;
    for (int32_t k = 0; k < count; ++k)
        if (voices[k]->filterRouting == 2) jobs.add(&voices[k]->filter2, work1[k], work2[k]);
    runFilters(jobs, n, kernels);
    jobs.count = 0;
    for (int32_t k = 0; k < count; ++k) jobs.add(&voices[k]->filter1, work1[k], work1[k]);
    runFilters(jobs, n, kernels);
    jobs.count = 0;
    for (int32_t k = 0; k < count; ++k) {
        SynthVoice& v = *voices[k];
        if (v.filterRouting == 2) {
            float* b1 = work1[k];
            const float* b2 = work2[k];
            const float g1 = v.filter1Gain, g2 = v.filter2Gain;
            for (int32_t i = 0; i < n; ++i) b1[i] = b1[i] * g1 + b2[i] * g2;
        } else if (v.filterRouting != 0) {
            jobs.add(&v.filter2, work1[k], work1[k]);
        }
    }
    runFilters(jobs, n, kernels);

    // Distortion: its filter modes in lanes, the other modes one voice at a time.
    jobs.count = 0;
    for (int32_t k = 0; k < count; ++k) {
        Distortion& d = voices[k]->distortion;
        if (Distortion::modeIndex(d.mode) >= Distortion::kFirstFilterMode)
            jobs.add(&d.filterLeft, work1[k], work1[k]);
        else
            d.renderMono(work1[k], work1[k], n);
    }
    runFilters(jobs, n, kernels);

    // The DC filters and the amplitude ramps.
    for (int32_t k = 0; k < count; k += kernels.dcWidth) {
        const int32_t c = count - k < kernels.dcWidth ? count - k : kernels.dcWidth;
        float* prevIn[kMaxLaneCount];
        float* prevOut[kMaxLaneCount];
        float* amp[kMaxLaneCount];
        float step[kMaxLaneCount];
        for (int32_t j = 0; j < c; ++j) {
            SynthVoice& v = *voices[k + j];
            prevIn[j] = &v.dcFilter.prevInLeft;
            prevOut[j] = &v.dcFilter.prevOutLeft;
            amp[j] = &v.amp;
            step[j] = v.ampStep;
        }
        kernels.dcAmp(prevIn, prevOut, amp, step, work1 + k, work1 + k, c, n, rc.dcCoef);
    }
}

}  // namespace q3
