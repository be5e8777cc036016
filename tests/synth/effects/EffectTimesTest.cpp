// The effects keep their times in seconds whatever the sample rate: one short song rendered at
// 44.1, 48 and 96 kHz gives the same reverb decay and the same compressor look-ahead, attack and
// release, measured from the output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "../../TestSongs.h"
#include "player/SongPlayer.h"
#include "song/SongImageBuilder.h"

namespace q3 {
namespace {

using namespace patch;

// Tempo 120: a tick (of 128 per beat) is 1/256 s.
constexpr uint32_t kTick = 1;

// Channel 0: a 125-ms burst of noise into the reverb at 0 s. Channel 1, through its compressor
// only: a tone from 2 s to 5 s, and a second one over it from 3 s to 4 s. Variants: the reverb off (volume 0),
// the compressor bypassed, its detector peak or RMS.
struct Variant {
    bool reverb = true;
    bool compressor = true;
    bool rms = false;
};

std::vector<uint8_t> songImage(const Variant& v) {
    SongData s = test::emptySong(3);
    s.tempos = {{0, 500000}};
    s.globals[globals::kReverb + block::kReverbTime] = 40;
    s.globals[globals::kReverb + block::kReverbHighCut] = 64;
    s.globals[globals::kReverb + block::kReverbLowCut] = 8;
    s.globals[globals::kReverb + block::kReverbVolume] = v.reverb ? 100 : 0;
    std::vector<uint8_t>& dry = s.patches[0];
    dry[kOsc1 + block::kOscMode] = 4;  // noise
    dry[kChannelFirst + channel::kReverbSend] = 127;
    dry[kChannelFirst + channel::kCompressor + block::kCompMode] = 0;  // bypass
    std::vector<uint8_t>& comp = s.patches[1];
    const int c = kChannelFirst + channel::kCompressor;
    comp[c + block::kCompMode] = v.compressor ? (v.rms ? 2 : 1) : 0;
    comp[c + block::kCompStereo] = 0;
    comp[c + block::kCompAutoGain] = 0;
    comp[c + block::kCompLookahead] = 10;  // ms
    comp[c + block::kCompThreshold] = 40;  // about 0.07: both parts are compressed, the second more
    comp[c + block::kCompRatio] = 127;
    comp[c + block::kCompAttack] = 100;
    comp[c + block::kCompRelease] = 80;
    comp[c + block::kCompOutputGain] = 64;
    s.channels[0].notes = {{0, 69, 127}, {32 * kTick, 69, 0}};
    // Channel 2: a click of a 1760-Hz sine into the reverb at 5 s.
    std::vector<uint8_t>& click = s.patches[2];
    click[kChannelFirst + channel::kReverbSend] = 127;
    s.channels[2].programs = {{0, 2}};
    s.channels[2].notes = {{1280, 93, 127}, {1281, 93, 0}};
    s.channels[1].programs = {{0, 1}};
    // A tone of 220 Hz, and from 3 s to 4 s its second octave over it: a periodic sum that does
    // not beat, so that its level does not hang on the tones' phases.
    s.channels[1].notes = {{512, 57, 100}, {768, 81, 100}, {1024, 81, 0}, {1280, 57, 0}};
    return buildSongImage(s);
}

// The song's left side, 6 s at rate.
std::vector<float> render(const Variant& v, int32_t rate) {
    const std::vector<uint8_t> image = songImage(v);
    auto player = test::newPlayer();
    EXPECT_TRUE(player->open(image.data(), rate));
    player->play(0);
    const size_t total = size_t(6 * rate);
    std::vector<StereoFrame> frames(total);
    for (size_t done = 0; done < total;) {
        const uint32_t n = uint32_t(std::min<size_t>(4096, total - done));
        player->render(frames.data() + done, n, false);
        done += n;
    }
    std::vector<float> left(total);
    for (size_t i = 0; i < total; ++i) left[i] = frames[i].left;
    return left;
}

struct ReverbFigures {
    double decay30;  // seconds for the energy decay curve to fall from -5 dB to -35 dB
    std::vector<double> curve;  // the energy still to come, in dB of the whole, every 10 ms
    std::vector<double> echoes;  // power in 1-ms windows from 15 to 60 ms after the click's start
};

// Pearson correlation of two equally long series.
double similarity(const std::vector<double>& a, const std::vector<double>& b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= double(a.size()), mb /= double(b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

ReverbFigures reverbFigures(int32_t rate) {
    ReverbFigures f;
    const std::vector<float> on = render({}, rate);
    const std::vector<float> off = render({.reverb = false}, rate);
    // The reverb's own output over the first 5 s (it has fallen by more than 80 dB then).
    const size_t n = size_t(5 * rate);
    std::vector<double> tail(n + 1, 0.0);
    for (size_t i = n; i-- > 0;) {
        const double wet = double(on[i]) - double(off[i]);
        tail[i] = tail[i + 1] + wet * wet;
    }
    // The click at 5 s: its first returns through the combs (loops of 30 to 44 ms).
    size_t start = n;
    while (start < on.size() && std::fabs(double(on[start]) - double(off[start])) < 1e-4) ++start;
    for (int ms = 15; ms < 60; ++ms) {
        double e = 0;
        for (size_t i = start + size_t(ms * rate / 1000); i < start + size_t((ms + 1) * rate / 1000); ++i)
            e += (double(on[i]) - double(off[i])) * (double(on[i]) - double(off[i]));
        f.echoes.push_back(e / (rate / 1000.0));
    }
    for (size_t k = 0; k * rate / 100 < n; ++k) f.curve.push_back(10 * std::log10(tail[k * rate / 100] / tail[0]));
    // The least-squares slope of the curve (every millisecond) between -5 and -35 dB.
    double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
    for (size_t i = 0; i < n; i += size_t(rate / 1000)) {
        const double y = 10 * std::log10(tail[i] / tail[0]), x = double(i) / rate;
        if (y > -5) continue;
        if (y < -35) break;
        sx += x, sy += y, sxx += x * x, sxy += x * y, count += 1;
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);  // dB per second
    f.decay30 = -30.0 / slope;
    return f;
}

struct CompressorFigures {
    double lookahead;  // seconds the compressed output lags the bypassed one
    double attack;     // seconds for the gain to cover 10 % to 90 % of its fall after the loud tone starts
    double release;    // seconds for it to cover 10 % to 90 % of its way back after the tone ends
    double lowest;     // the lowest gain
};

CompressorFigures compressorFigures(int32_t rate, bool rms) {
    const std::vector<float> on = render({.reverb = false, .rms = rms}, rate);
    const std::vector<float> off = render({.reverb = false, .compressor = false}, rate);
    CompressorFigures f{};
    // The lag: the shift that best matches the first tone alone, once its gain has settled (2.5 s
    // to 2.9 s).
    const size_t a = size_t(2.5 * rate), b = size_t(2.9 * rate);
    size_t lag = 0;
    double best = -1;
    for (size_t d = 0; d < size_t(rate / 20); ++d) {
        double xy = 0, yy = 0, xx = 0;
        for (size_t i = a; i < b; ++i) xy += double(on[i]) * off[i - d], yy += double(off[i - d]) * off[i - d], xx += double(on[i]) * on[i];
        const double c = xy / std::sqrt(xx * yy);
        if (c > best) best = c, lag = d;
    }
    f.lookahead = double(lag) / rate;
    // The gain: the energy ratio of the outputs in 1-ms windows, over the ratio of the first tone
    // alone.
    const size_t w = size_t(std::lround(rate / 1000.0));
    auto ratioAt = [&](size_t i) {
        double e1 = 0, e0 = 0;
        for (size_t j = i; j < i + w; ++j) e1 += double(on[j]) * on[j], e0 += double(off[j - lag]) * off[j - lag];
        return std::sqrt(e1 / e0);
    };
    double unity = 0;
    int count = 0;
    for (size_t i = a; i + w < b; i += w) unity += ratioAt(i), ++count;
    unity /= count;
    std::vector<double> gain;  // from 2.9 s to 4.9 s in 1-ms steps
    const size_t from = size_t(2.9 * rate);
    for (size_t i = from; i + w < size_t(4.9 * rate); i += w) gain.push_back(ratioAt(i) / unity);
    const size_t low = size_t(std::min_element(gain.begin(), gain.end()) - gain.begin());
    f.lowest = gain[low];
    const double fall = 1.0 - f.lowest;
    // When the gain first passes level from step k on (falling or rising), in steps, interpolated.
    auto passes = [&](size_t k, double level, bool falling) {
        auto past = [&](size_t j) { return falling ? gain[j] < level : gain[j] > level; };
        while (k < gain.size() && !past(k)) ++k;
        if (k == 0 || k == gain.size()) return double(k);
        return double(k - 1) + (level - gain[k - 1]) / (gain[k] - gain[k - 1]);
    };
    auto firstBelow = [&](size_t k, double level) { return passes(k, level, true); };
    auto firstAbove = [&](size_t k, double level) { return passes(k, level, false); };
    f.attack = (firstBelow(0, 1.0 - 0.9 * fall) - firstBelow(0, 1.0 - 0.1 * fall)) * 1e-3;
    f.release = (firstAbove(low, f.lowest + 0.9 * fall) - firstAbove(low, f.lowest + 0.1 * fall)) * 1e-3;
    return f;
}

// Relative difference.
double relDiff(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

TEST(EffectTimes, ReverbDecaysAlikeAtEveryRate) {
    const ReverbFigures base = reverbFigures(44100);
    ASSERT_GT(base.decay30, 0.1);  // the fixture has a tail worth measuring
    for (int32_t rate : {48000, 96000}) {
        const ReverbFigures f = reverbFigures(rate);
        const double echoes = similarity(f.echoes, base.echoes);
        std::printf("reverb at %d Hz: 30-dB decay %.4f s (%.4f s at 44100), first returns alike by %.3f\n", rate,
                    f.decay30, base.decay30, echoes);
        // The lines last as long: a click comes back from the combs at the same times.
        EXPECT_GT(echoes, 0.9) << rate << " Hz";
        // The burst of noise is white up to half the rate, so at 96 kHz it excites the reverb
        // with more than its band at 44.1 kHz, which the combs' low-pass takes out fast.
        EXPECT_LT(relDiff(f.decay30, base.decay30), rate == 48000 ? 0.02 : 0.04) << rate << " Hz";
        // The decay curve follows the same course down to -40 dB, up to the steps of the early
        // echoes (whose lengths round to whole samples).
        double worst = 0;
        for (size_t k = 0; k < base.curve.size() && k < f.curve.size(); ++k)
            if (base.curve[k] > -40) worst = std::max(worst, std::fabs(f.curve[k] - base.curve[k]));
        std::printf("  largest difference of the decay curves %.2f dB\n", worst);
        EXPECT_LT(worst, 2.0) << rate << " Hz";
    }
}

TEST(EffectTimes, CompressorLookaheadAttackAndReleaseAlikeAtEveryRate) {
    for (bool rms : {false, true}) {
        const CompressorFigures base = compressorFigures(44100, rms);
        ASSERT_LT(base.lowest, 0.8);  // the second tone compresses the sum further
        ASSERT_GT(base.attack, 0.005);
        ASSERT_GT(base.release, 0.02);
        for (int32_t rate : {48000, 96000}) {
            const CompressorFigures f = compressorFigures(rate, rms);
            std::printf("%s at %d Hz: look-ahead %.5f s, attack %.4f s, release %.4f s, lowest gain %.3f "
                        "(44100: %.5f, %.4f, %.4f, %.3f)\n",
                        rms ? "rms" : "peak", rate, f.lookahead, f.attack, f.release, f.lowest, base.lookahead,
                        base.attack, base.release, base.lowest);
            EXPECT_LT(relDiff(f.lookahead, base.lookahead), 0.02) << rate << " Hz";
            EXPECT_LT(relDiff(f.attack, base.attack), 0.03) << rate << " Hz";
            EXPECT_LT(relDiff(f.release, base.release), 0.03) << rate << " Hz";
            EXPECT_LT(std::fabs(f.lowest - base.lowest), 0.02) << rate << " Hz";
        }
    }
}

}  // namespace
}  // namespace q3
