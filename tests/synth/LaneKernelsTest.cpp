// The voices rendered side by side against the scalar reference: every sample must be equal, bit
// for bit, for every lane kernel table the processor runs.
#include "synth/LaneKernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/RateConstants.h"
#include "synth/Synth.h"
#include "tests/synth/SynthTestUtil.h"

namespace q3 {
namespace {

std::vector<const LaneKernels*> laneTables() {
    std::vector<const LaneKernels*> tables{&LaneKernels::baseline()};
    if (LaneKernels::avx()) tables.push_back(LaneKernels::avx());
    return tables;
}

// Equal bits, or NaN on both sides (a NaN's payload may come from either operand).
bool sameSample(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y || (a != a && b != b);
}

// Each lane count, each mode mixed across lanes, states and inputs from quiet to far beyond the
// ladder's folding limit: the kernels give what Filter::render and DcFilter::renderMono give.
TEST(LaneKernels, FiltersAndDcFiltersMatchTheScalarUnitsInEveryLane) {
    const RateConstants rc = RateConstants::forRate(44100);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> param(0.0f, 128.0f);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    constexpr int n = 150;  // longer than a chunk, not a multiple of it
    for (const LaneKernels* kernels : laneTables()) {
        for (int round = 0; round < 64; ++round) {
            const bool ladder = round % 2 == 1;
            const int count = 1 + (round / 2) % (ladder ? kernels->ladderWidth : kernels->svfWidth);
            const float loudness = round < 32 ? 1.0f : 40.0f;
            Filter scalar[kMaxLaneCount], lanes[kMaxLaneCount];
            DcFilter dcScalar[kMaxLaneCount], dcLanes[kMaxLaneCount];
            std::vector<float> in[kMaxLaneCount], outScalar[kMaxLaneCount], outLanes[kMaxLaneCount];
            Filter* fp[kMaxLaneCount];
            float* prevIn[kMaxLaneCount];
            float* prevOut[kMaxLaneCount];
            const float* src[kMaxLaneCount];
            float* dst[kMaxLaneCount];
            for (int k = 0; k < count; ++k) {
                scalar[k].init();
                const float mode = ladder ? float(6 + (k + round) % 2 + 8 * (k % 2)) : float(1 + (k + round) % 5);
                scalar[k].set(mode, param(rng), param(rng), rc);
                // Warm the states with a first block so that the comparison starts from a busy filter.
                std::vector<float> warm(n);
                for (float& x : warm) x = level(rng) * loudness;
                scalar[k].render(warm.data(), warm.data(), n);
                dcScalar[k].prevInLeft = level(rng);
                dcScalar[k].prevOutLeft = level(rng);
                lanes[k] = scalar[k];
                dcLanes[k] = dcScalar[k];
                in[k].resize(n);
                for (float& x : in[k]) x = level(rng) * loudness;
                outScalar[k].resize(n);
                outLanes[k].resize(n);
                fp[k] = &lanes[k];
                prevIn[k] = &dcLanes[k].prevInLeft;
                prevOut[k] = &dcLanes[k].prevOutLeft;
                src[k] = in[k].data();
                dst[k] = outLanes[k].data();
            }
            for (int k = 0; k < count; ++k) scalar[k].render(in[k].data(), outScalar[k].data(), n);
            (ladder ? kernels->ladder : kernels->svf)(fp, src, dst, 1, count, n);
            for (int k = 0; k < count; ++k) {
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE(sameSample(outScalar[k][i], outLanes[k][i]))
                        << kernels->name << " round " << round << " lane " << k << " sample " << i;
                EXPECT_EQ(std::memcmp(&scalar[k], &lanes[k], sizeof(Filter)), 0) << kernels->name << " lane " << k;
            }
            // The DC filter in place, on the filters' output.
            for (int k = 0; k < count; ++k) {
                dcScalar[k].renderMono(outScalar[k].data(), outScalar[k].data(), n, rc);
                dst[k] = outLanes[k].data();
                src[k] = outLanes[k].data();
            }
            for (int k = 0; k < count; k += kernels->dcWidth)
                kernels->dc(prevIn + k, prevOut + k, src + k, dst + k, 1, std::min(count - k, kernels->dcWidth), n,
                            rc.dcCoef);
            for (int k = 0; k < count; ++k) {
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE(sameSample(outScalar[k][i], outLanes[k][i])) << kernels->name << " dc lane " << k;
                EXPECT_EQ(std::memcmp(&dcScalar[k], &dcLanes[k], sizeof(DcFilter)), 0);
            }
        }
    }
}

// The strips' distortion filters: the sides of stereo buffers in place, each buffer's left then
// right (as the strips pass them), every mode, against the scalar filter at stride 2.
TEST(LaneKernels, StereoFiltersMatchTheScalarUnit) {
    const RateConstants rc = RateConstants::forRate(44100);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> param(0.0f, 128.0f);
    std::uniform_real_distribution<float> level(-2.0f, 2.0f);
    constexpr int n = 131;
    for (const LaneKernels* kernels : laneTables()) {
        for (const bool ladder : {false, true}) {
            const int width = ladder ? kernels->ladderWidth : kernels->svfWidth;
            for (int sides = 2; sides <= width; sides += 2) {
                const int buffers = sides / 2;
                std::vector<Filter> scalar(sides), lanes(sides);
                std::vector<std::vector<float>> want(buffers), got(buffers);
                Filter* fp[kMaxLaneCount];
                float* sidesOf[kMaxLaneCount];
                for (int b = 0; b < buffers; ++b) {
                    const float mode = ladder ? float(6 + b % 2) : float(1 + b % 5);
                    const float cutoff = param(rng), resonance = param(rng);
                    want[b].resize(2 * n);
                    for (float& x : want[b]) x = level(rng);
                    got[b] = want[b];
                    for (int side = 0; side < 2; ++side) {
                        Filter& f = scalar[2 * b + side];
                        f.init();
                        f.set(mode, cutoff, resonance, rc);
                        f.low = f.ladderStage[1] = level(rng);  // a busy state
                        lanes[2 * b + side] = f;
                        f.stride = 2;
                        f.render(want[b].data() + side, want[b].data() + side, n);
                        fp[2 * b + side] = &lanes[2 * b + side];
                        sidesOf[2 * b + side] = got[b].data() + side;
                    }
                }
                (ladder ? kernels->ladder : kernels->svf)(fp, sidesOf, sidesOf, 2, sides, n);
                for (int b = 0; b < buffers; ++b)
                    for (int i = 0; i < 2 * n; ++i)
                        ASSERT_TRUE(sameSample(want[b][i], got[b][i]))
                            << kernels->name << (ladder ? " ladder" : " svf") << " sides " << sides << " buffer " << b << " float " << i;
            }
        }
    }
}

// Stereo buffers, one lane per side, every lane count up to the kernel's width.
TEST(LaneKernels, StereoDcFiltersMatchTheScalarUnit) {
    const RateConstants rc = RateConstants::forRate(48000);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(-2.0f, 2.0f);
    constexpr int n = 131;
    // Sides in pairs (each buffer's left then right, as the strips pass them: frames go straight
    // into the registers) and all lefts before all rights (lanes through the transposing block).
    for (const LaneKernels* kernels : laneTables()) {
        for (const bool paired : {true, false}) {
            for (int sides = 2; sides <= kernels->dcWidth; sides += 2) {
                const int buffers = sides / 2;
                std::vector<DcFilter> scalar(buffers), lanes(buffers);
                std::vector<std::vector<float>> want(buffers), got(buffers);
                float* prevIn[kMaxLaneCount];
                float* prevOut[kMaxLaneCount];
                float* bufs[kMaxLaneCount];
                for (int b = 0; b < buffers; ++b) {
                    scalar[b] = {level(rng), level(rng), level(rng), level(rng)};
                    lanes[b] = scalar[b];
                    want[b].resize(2 * n);
                    for (float& x : want[b]) x = level(rng);
                    got[b] = want[b];
                    scalar[b].renderStereo(want[b].data(), want[b].data(), n, rc);
                    const int left = paired ? 2 * b : b, right = paired ? 2 * b + 1 : buffers + b;
                    prevIn[left] = &lanes[b].prevInLeft;
                    prevOut[left] = &lanes[b].prevOutLeft;
                    prevIn[right] = &lanes[b].prevInRight;
                    prevOut[right] = &lanes[b].prevOutRight;
                    bufs[left] = got[b].data();
                    bufs[right] = got[b].data() + 1;
                }
                kernels->dc(prevIn, prevOut, bufs, bufs, 2, sides, n, rc.dcCoef);
                for (int b = 0; b < buffers; ++b) {
                    EXPECT_EQ(std::memcmp(want[b].data(), got[b].data(), sizeof(float) * 2 * n), 0)
                        << kernels->name << " " << sides << " sides, buffer " << b << (paired ? ", paired" : "");
                    EXPECT_EQ(std::memcmp(&scalar[b], &lanes[b], sizeof(DcFilter)), 0);
                }
            }
        }
    }
}

// The meters in both modes, sides in pairs (as the synthesizer passes them) or lefts before rights,
// equal to the synthesizer's own meter; loud, quiet and NaN samples included.
TEST(LaneKernels, MetersMatchTheSynthesizersMeter) {
    auto synth = std::make_unique<Synth>();
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> level(-2.0f, 2.0f);
    constexpr int n = 150;
    for (const LaneKernels* kernels : laneTables()) {
        for (const int32_t mode : {0, 1}) {
            synth->meterMode = mode;
            for (const bool paired : {true, false}) {
                for (int sides = 2; sides <= kernels->dcWidth; sides += 2) {
                    const int buffers = sides / 2;
                    std::vector<std::vector<StereoFrame>> frames(buffers, std::vector<StereoFrame>(n));
                    std::vector<std::array<float, 2>> want(buffers), got(buffers);
                    const float* src[kMaxLaneCount];
                    float* values[kMaxLaneCount];
                    for (int b = 0; b < buffers; ++b) {
                        for (StereoFrame& f : frames[b]) f = {level(rng) * (b % 3 == 1 ? 1e-3f : 1.0f), level(rng)};
                        if (b == 2) frames[b][n / 2].left = std::nanf("");
                        want[b] = got[b] = {level(rng) * level(rng), level(rng) * level(rng)};
                        synth->meter(frames[b].data(), n, want[b].data());
                        const int left = paired ? 2 * b : b, right = paired ? 2 * b + 1 : buffers + b;
                        src[left] = &frames[b][0].left;
                        src[right] = &frames[b][0].right;
                        values[left] = &got[b][0];
                        values[right] = &got[b][1];
                    }
                    kernels->meter(src, values, sides, n, mode);
                    for (int b = 0; b < buffers; ++b)
                        EXPECT_EQ(std::memcmp(want[b].data(), got[b].data(), sizeof want[b]), 0)
                            << kernels->name << " mode " << mode << ", " << sides << " sides, buffer " << b
                            << (paired ? ", paired" : "");
                }
            }
        }
    }
}

// A random patch: every parameter anywhere in 0..128 (so every oscillator, filter, routing,
// distortion and key sync mode comes up, aux buses included), a few modulation entries, a small
// polyphony so that voices are stolen.
std::vector<uint8_t> randomPatch(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 128);
    std::vector<uint8_t> p(patch::kHeaderSize);
    for (auto& b : p) b = uint8_t(byte(rng));
    p[patch::kPolyphony] = uint8_t(1 + rng() % 6);
    std::vector<std::array<uint8_t, 3>> mods;
    const int entries = int(rng() % 5);
    for (int e = 0; e < entries; ++e)
        mods.push_back({uint8_t(rng() % 13), uint8_t(byte(rng)), uint8_t(rng() % 89)});
    return test::withMods(p, mods);
}

// The same events for every synthesizer: notes, releases, controllers, all-notes-off on the first
// `channels` channels, one list per control frame.
std::vector<std::vector<uint8_t>> randomEvents(std::mt19937& rng, int channels, int frames) {
    std::vector<std::vector<uint8_t>> events;
    for (int frame = 0; frame < frames; ++frame) {
        std::vector<uint8_t> ev;
        const int count = int(rng() % 4);
        for (int e = 0; e < count; ++e) {
            const uint8_t ch = uint8_t(rng() % channels);
            const uint32_t kind = rng() % 10;
            if (kind < 6) ev.insert(ev.end(), {uint8_t(0x90 | ch), uint8_t(24 + rng() % 72), uint8_t(1 + rng() % 127)});
            else if (kind < 8) ev.insert(ev.end(), {uint8_t(0x80 | ch), uint8_t(24 + rng() % 72), 0});
            else if (kind < 9) ev.insert(ev.end(), {uint8_t(0xB0 | ch), uint8_t(1 + rng() % 7), uint8_t(rng() % 128)});
            else ev.insert(ev.end(), {uint8_t(0xB0 | ch), 123, 0});
        }
        events.push_back(ev);
    }
    return events;
}

// Channel c plays patch c. The output of every control frame, followed by the sixteen channels'
// meters (in the given meter mode), rendered by the given voice path and lane table.
std::vector<StereoFrame> renderEvents(const std::vector<std::vector<uint8_t>>& patches,
                                      const std::vector<uint8_t>& globals,
                                      const std::vector<std::vector<uint8_t>>& events, int32_t meterMode,
                                      Synth::VoicePath path, const LaneKernels* table, int32_t rate) {
    test::TestSynth synth(patches, globals, rate);
    synth->setVoicePath(path);
    if (table) synth->useLaneKernels(*table);
    std::vector<uint8_t> programs;
    for (int c = 0; c < int(patches.size()); ++c) programs.insert(programs.end(), {uint8_t(0xC0 | c), uint8_t(c)});
    synth.send(programs);
    synth->meterMode = meterMode;
    std::vector<StereoFrame> out;
    for (const auto& ev : events) {
        synth.send(ev);
        const auto block = synth.render(synth->frameSize());
        out.insert(out.end(), block.begin(), block.end());
        for (int c = 0; c < 16; ++c) out.push_back({synth->channelMeters[c][0], synth->channelMeters[c][1]});
    }
    return out;
}

// Renders the events one voice and one strip at a time, then side by side with every lane table,
// and compares every sample and meter; the reference must be loud enough to show a difference.
void expectSameSideBySide(const std::vector<std::vector<uint8_t>>& patches, const std::vector<uint8_t>& globals,
                          const std::vector<std::vector<uint8_t>>& events, int32_t meterMode, uint32_t seed,
                          int32_t rate = 44100) {
    const auto reference = renderEvents(patches, globals, events, meterMode, Synth::kScalarVoices, nullptr, rate);
    int audible = 0;
    for (const auto& f : reference) audible += f.left == f.left && std::fabs(f.left) > 1e-4f;
    EXPECT_GT(audible, int(reference.size()) / 4) << "seed " << seed << ": too quiet to prove anything";
    for (const LaneKernels* table : laneTables()) {
        const auto lanes = renderEvents(patches, globals, events, meterMode, Synth::kBaselineLanes, table, rate);
        ASSERT_EQ(lanes.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            ASSERT_TRUE(sameSample(reference[i].left, lanes[i].left) && sameSample(reference[i].right, lanes[i].right))
                << table->name << " seed " << seed << " at " << rate << " Hz, frame " << i;
        }
    }
}

TEST(LaneKernels, RandomPatchesRenderTheSameSideBySideAsOneVoiceAtATime) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::vector<uint8_t>> patches;
        for (int c = 0; c < 15; ++c) patches.push_back(randomPatch(rng));
        const auto events = randomEvents(rng, 15, 120);
        // Both meter modes.
        expectSameSideBySide(patches, test::defaultGlobals(), events, int32_t(seed % 2), seed);
    }
}

// Random patches whose strips hear no aux bus, so that all sixteen channels' strips run side by
// side, their compressors and bass boosts in lanes: across the channels every compressor mode
// (linked and per-side peak and RMS, bypass), look-ahead lines shorter and longer than a lane
// chunk, random threshold, ratio, attack, release, auto and output gain; bass boosts off and on.
// The master compressor, which runs in the same lanes, takes random settings too. Seeds 1 to 4 at
// 44.1 kHz, 5 to 7 at other rates (the look-ahead lines, RMS windows, holds and smoothing scale).
TEST(LaneKernels, RandomStripsRenderTheSameSideBySideAsOneStripAtATime) {
    using namespace patch;
    // Look-ahead bytes: lines of 1, 45, 89 and 221 frames at 44.1 kHz (a lane chunk is 64), and up
    // to 128.
    constexpr uint8_t kLookaheads[] = {0, 1, 2, 5, 128};
    constexpr int32_t kRates[] = {44100, 44100, 44100, 44100, 48000, 96468, 8000};
    for (uint32_t seed = 1; seed <= 7; ++seed) {
        std::mt19937 rng(100 + seed);
        std::uniform_int_distribution<int> byte(0, 128);
        std::vector<std::vector<uint8_t>> patches;
        for (int c = 0; c < 16; ++c) {
            std::vector<uint8_t> p = randomPatch(rng);
            uint8_t* strip = p.data() + kChannelFirst;
            strip[channel::kAux1Return] = strip[channel::kAux2Return] = 0;
            // Oscillator modes 0 to 5: no voice reads the aux buses.
            for (int osc : {kOsc1, kOsc2, kOsc3}) p[osc + block::kOscMode] = uint8_t(rng() % 6);
            // Mode bytes 1 and 3 peak, 2 and 4 RMS, 0 and 5 to 7 bypass; stereo 0 linked, 1 per side.
            uint8_t* comp = strip + channel::kCompressor;
            comp[block::kCompMode] = uint8_t(c % 8);
            comp[block::kCompStereo] = uint8_t((c / 2 + seed) % 2);
            comp[block::kCompAutoGain] = uint8_t(rng() % 2);
            comp[block::kCompLookahead] = kLookaheads[rng() % std::size(kLookaheads)];
            for (int k : {block::kCompThreshold, block::kCompRatio, block::kCompAttack, block::kCompRelease,
                          block::kCompOutputGain})
                comp[k] = uint8_t(byte(rng));
            strip[channel::kBassBoost] = c % 3 == 0 ? 0 : uint8_t(byte(rng));
            // Modulation only of the strips' parameters (aux returns and modes excepted), so that
            // thresholds, gains and look-ahead lengths also move between frames.
            std::vector<std::array<uint8_t, 3>> mods;
            const int compFirst = kChannelFirst + channel::kCompressor;
            for (int e = 0; e < 3; ++e) {
                int dest = kChannelFirst + channel::kEffectOrder;
                dest += int(rng() % (kChannelParamCount - channel::kEffectOrder));
                if (dest == compFirst + block::kCompMode || dest == compFirst + block::kCompStereo)
                    dest = compFirst + block::kCompThreshold;
                mods.push_back({uint8_t(1 + rng() % 7), uint8_t(byte(rng)), uint8_t(dest)});
            }
            patches.push_back(test::withMods(p, mods));
        }
        std::vector<uint8_t> globals = test::defaultGlobals();
        uint8_t* master = globals.data() + globals::kCompressor;
        master[block::kCompMode] = uint8_t(1 + seed % 4);
        master[block::kCompStereo] = uint8_t(seed / 2 % 2);
        master[block::kCompLookahead] = kLookaheads[seed % std::size(kLookaheads)];
        for (int k : {block::kCompAutoGain, block::kCompThreshold, block::kCompRatio, block::kCompAttack,
                      block::kCompRelease, block::kCompOutputGain})
            master[k] = uint8_t(byte(rng));
        const auto events = randomEvents(rng, 16, 120);
        expectSameSideBySide(patches, globals, events, int32_t(seed % 2), seed, kRates[seed - 1]);
    }
}

}  // namespace
}  // namespace q3
