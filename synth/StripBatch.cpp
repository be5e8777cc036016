/*
 * Renders a run of channel strips through the same chain of stages, each stage working on every
 * strip's buffer in place before the next stage starts. The stages with per-sample recursions (DC
 * filters, compressors, bass boosts, filter-mode distortions, meters) run either strip by strip
 * or, when lane kernels are given, by gathering pointers to each strip's filter state and buffer
 * sides into arrays that the kernels take in groups no wider than their widths. Returns, chorus,
 * tail and sends always run strip by strip between those stages.
 */
#include "synth/StripBatch.h"

#include "synth/DspSteps.h"

namespace q3 {

namespace {

// The lane kernels can take at most this many strips (two sides each) at once.
constexpr int32_t kMaxStrips = kMaxLaneCount / 2;

// call(first, count) for the items 0..total in groups of at most `width`, as a kernel takes them.
template <class Call>
void inGroups(int32_t total, int32_t width, Call&& call) {
    // For example, total 10 and width 4 give calls (0, 4), (4, 4) and (8, 2); a total of 0 gives
    // no call.
    for (int32_t k = 0; k < total; k += width) call(k, total - k < width ? total - k : width);
}

// Whether the stages run in lanes: never in the builds of the reference path alone.
inline bool inLanes(const LaneKernels* kernels) {
#if defined(Q3_REFERENCE_PATH_ONLY)
    (void)kernels;
    return false;
#else
    // Null kernels select the strip-by-strip reference path in every stage below.
    return kernels != nullptr;
#endif
}

// One of the strips' stereo DC filters: two lanes (the sides) per strip.
void dcFilters(SynthChannel* const* strips, StereoFrame* const* buffers, int32_t count, DcFilter SynthChannel::*filter,
               int32_t n, const RateConstants& rc, const LaneKernels* kernels) {
    if (!inLanes(kernels)) {
        for (int32_t r = 0; r < count; ++r) (strips[r]->*filter).renderStereo(buffers[r], buffers[r], n, rc);
        return;
    }
    // Two lanes per strip fill these arrays, so count must not exceed kMaxStrips.
    float* prevIn[kMaxLaneCount];
    float* prevOut[kMaxLaneCount];
    float* sides[kMaxLaneCount];
    for (int32_t r = 0; r < count; ++r) {
        DcFilter& f = strips[r]->*filter;
        // Even lanes hold a strip's left side and odd lanes its right, so lane 2r and 2r+1 belong
        // to strip r.
        prevIn[2 * r] = &f.prevInLeft;
        prevOut[2 * r] = &f.prevOutLeft;
        prevIn[2 * r + 1] = &f.prevInRight;
        prevOut[2 * r + 1] = &f.prevOutRight;
        sides[2 * r] = &buffers[r][0].left;
        sides[2 * r + 1] = &buffers[r][0].right;
    }
    // The same pointers serve as input and output, so the filter runs in place. Example: 3 strips
    // give 6 lanes; with a width of 4 the kernel takes lanes 0..3 (strips 0 and 1), then lanes
    // 4..5 (strip 2).
    inGroups(2 * count, kernels->dcWidth, [&](int32_t k, int32_t c) {
        kernels->dc(prevIn + k, prevOut + k, sides + k, sides + k, 2, c, n, rc.dcCoef);
    });
}

void compressors(SynthChannel* const* strips, StereoFrame* const* buffers, int32_t count, int32_t n, float* scratch,
                 const LaneKernels* kernels) {
    if (!inLanes(kernels)) {
        for (int32_t r = 0; r < count; ++r) strips[r]->compressor.render(buffers[r], n, scratch);
        return;
    }
    Compressor* units[kMaxStrips];
    StereoFrame* frames[kMaxStrips];
    int32_t active = 0;
    for (int32_t r = 0; r < count; ++r) {
        // In lanes, bypassed compressors are left out and the rest are packed, so `active` never
        // exceeds count.
        if (strips[r]->compressor.bypassed()) continue;
        units[active] = &strips[r]->compressor;
        frames[active++] = buffers[r];
    }
    inGroups(active, kernels->stripWidth,
             [&](int32_t k, int32_t c) { kernels->compressor(units + k, frames + k, c, n); });
}

void bassBoosts(SynthChannel* const* strips, StereoFrame* const* buffers, int32_t count, int32_t n,
                const LaneKernels* kernels) {
    if (!inLanes(kernels)) {
        for (int32_t r = 0; r < count; ++r) strips[r]->boost.render(buffers[r], n);
        return;
    }
    BassBoost* units[kMaxStrips];
    StereoFrame* frames[kMaxStrips];
    int32_t active = 0;
    for (int32_t r = 0; r < count; ++r) {
        // As with the compressors, only enabled boosts are packed into the kernel's groups.
        if (strips[r]->boost.enabled == 0) continue;
        units[active] = &strips[r]->boost;
        frames[active++] = buffers[r];
    }
    inGroups(active, kernels->stripWidth, [&](int32_t k, int32_t c) { kernels->bassBoost(units + k, frames + k, c, n); });
}

// The strips' distortions in place: the filter modes' two sides (svf or ladder) in lanes, the
// other modes one strip at a time.
void distortions(SynthChannel* const* strips, StereoFrame* const* buffers, int32_t count, int32_t n,
                 const LaneKernels* kernels) {
    if (!inLanes(kernels)) {
        for (int32_t r = 0; r < count; ++r) strips[r]->distortion.renderStereo(buffers[r], buffers[r], n);
        return;
    }
    Filter* filters[2][kMaxLaneCount];  // svf, ladder
    float* sides[2][kMaxLaneCount];
    int32_t filterCount[2] = {};
    for (int32_t r = 0; r < count; ++r) {
        Distortion& d = strips[r]->distortion;
        // Modes below the filter modes render at once, strip by strip; each touches only its own
        // buffer, so doing this before the lane filters changes no strip's result.
        if (Distortion::modeIndex(d.mode) < Distortion::kFirstFilterMode) {
            d.renderStereo(buffers[r], buffers[r], n);
            continue;
        }
        // Only the left filter's mode picks the family, and both sides go into that family
        // together.
        const int32_t m = Filter::modeIndex(d.filterLeft.mode);
        if (m == Filter::kPass) continue;  // in place: nothing changes
        // Modes below kLadderLow go to the svf family (0), the rest to the ladder family (1); each
        // strip adds two entries, so a family holds at most 2 * count.
        const int32_t family = m < Filter::kLadderLow ? 0 : 1;
        int32_t& k = filterCount[family];
        filters[family][k] = &d.filterLeft;
        sides[family][k++] = &buffers[r][0].left;
        filters[family][k] = &d.filterRight;
        sides[family][k++] = &buffers[r][0].right;
    }
    // Each strip sits in at most one family, so running all svf groups before all ladder groups
    // touches disjoint buffers.
    inGroups(filterCount[0], kernels->svfWidth,
             [&](int32_t k, int32_t c) { kernels->svf(filters[0] + k, sides[0] + k, sides[0] + k, 2, c, n); });
    inGroups(filterCount[1], kernels->ladderWidth,
             [&](int32_t k, int32_t c) { kernels->ladder(filters[1] + k, sides[1] + k, sides[1] + k, 2, c, n); });
}

void meters(StereoFrame* const* buffers, float* const* values, int32_t count, int32_t n, int32_t meterMode,
            const LaneKernels* kernels) {
    if (!inLanes(kernels)) {
        for (int32_t r = 0; r < count; ++r) StripBatch::meter(buffers[r], n, values[r], meterMode);
        return;
    }
    const float* sides[kMaxLaneCount];
    float* sideValues[kMaxLaneCount];
    for (int32_t r = 0; r < count; ++r) {
        sides[2 * r] = &buffers[r][0].left;
        sides[2 * r + 1] = &buffers[r][0].right;
        // values[r][0] takes the left side and values[r][1] the right, matching the lane layout of
        // the DC filters, whose width the meter kernel shares.
        sideValues[2 * r] = &values[r][0];
        sideValues[2 * r + 1] = &values[r][1];
    }
    inGroups(2 * count, kernels->dcWidth,
             [&](int32_t k, int32_t c) { kernels->meter(sides + k, sideValues + k, c, n, meterMode); });
}

}  // namespace

void StripBatch::render(SynthChannel* const* strips, StereoFrame* const* buffers, float* const* meterValues,
                        int32_t count, const ChannelBuses& buses, int32_t n, const RateConstants& rc,
                        const LaneKernels* kernels, int32_t meterMode) {
    // Every strip takes its returns before any strip adds sends, which is why only the first strip
    // may read the aux buses.
    for (int32_t r = 0; r < count; ++r) strips[r]->renderReturns(buffers[r], buses, n);
    dcFilters(strips, buffers, count, &SynthChannel::inputDcFilter, n, rc, kernels);
    compressors(strips, buffers, count, n, buses.scratch, kernels);
    bassBoosts(strips, buffers, count, n, kernels);
    // The first chorus part runs per strip, after the bass boost and before the distortion.
    for (int32_t r = 0; r < count; ++r) strips[r]->renderChorusFirst(buffers[r], n);
    distortions(strips, buffers, count, n, kernels);
    dcFilters(strips, buffers, count, &SynthChannel::outputDcFilter, n, rc, kernels);
    // Tail and sends run per strip in strip order, so the strips add to the shared buses in that
    // order.
    for (int32_t r = 0; r < count; ++r) {
        strips[r]->renderTail(buffers[r], n);
        strips[r]->renderSends(buffers[r], buses, n);
    }
    if (meterValues) meters(buffers, meterValues, count, n, meterMode, kernels);
}

void StripBatch::meter(const StereoFrame* buffer, int32_t n, float* values, int32_t meterMode) {
    // Mode 0 starts from the held values passed in, so the peak carries over between calls; other
    // modes start from zero each call.
    if (meterMode == 0) {
        float l = values[0], r = values[1];
        for (int32_t i = 0; i < n; ++i) {
            dsp::meterPeakStep(l, buffer[i].left);
            dsp::meterPeakStep(r, buffer[i].right);
        }
        values[0] = l;
        values[1] = r;
    } else {
        float l = 0.0f, r = 0.0f;
        for (int32_t i = 0; i < n; ++i) {
            dsp::meterPowerStep(l, buffer[i].left);
            dsp::meterPowerStep(r, buffer[i].right);
        }
        // For example, four frames of 0.5 on the left give a sum of squares of 1.0 and a mean of
        // 0.25.
        values[0] = l / static_cast<float>(n);
        values[1] = r / static_cast<float>(n);
    }
}

}  // namespace q3
