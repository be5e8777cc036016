#include "synth/speech/SpeechSynth.h"

#include <cmath>
#include <cstring>

#include "base/Numeric.h"

namespace q3 {

namespace {

const char kEmptyText[] = "";

// Output resonator: 12000 Hz, 4000 Hz wide, gain 2 at 0 Hz.
constexpr float kOutFrequency = 12000.0f;
constexpr float kOutBandwidth = 4000.0f;
constexpr float kOutGain = 2.0f;
// Pole of the two output high-passes, about 85 Hz at 44100 Hz (it does not follow the rate).
constexpr float kHP = 0.012f;
// A digit prefix saturates here (a phoneme of many days), so that frame counts stay in range.
constexpr int32_t kMaxDurationMul = 100000000;

// Positions of the source gains when a FormantSet is handled as 25 floats.
constexpr int kVoiceAt = 21;
constexpr int kAspirationAt = 22;
constexpr int kFricationAt = 23;
constexpr int kBypassAt = 24;

const char* textOrEmpty(const char* text) { return text ? text : kEmptyText; }

bool isWaitMark(char c) { return c == '!' || c == '_'; }

}  // namespace

void SpeechSynth::setRates(const RateConstants& rc) {
    angleScale = rc.angleScale;
    decayScale = rc.decayScale;
}

void SpeechSynth::init() {
    table.decode();
    reset();
    formantScale = 1.0f;
    speed = 3;
    textStart = textPos = textOrEmpty(texts[0]);
    prevInput = 0.0f;
    setResonator(outCoefs, kOutFrequency, kOutBandwidth, kOutGain, angleScale, decayScale);
}

void SpeechSynth::reset() {
    const PhonemeParams& silence = table.rows[kSilencePhoneme];
    current = computeTargets(silence, silence, 0.0f, formantScale, angleScale, decayScale);
    target = current;
    prevPhoneme = curPhoneme = kSilencePhoneme;
    slot = 4;
}

void SpeechSynth::setTexts(const char* const* list) {
    for (int i = 0; i < kSpeechTexts; ++i) texts[i] = list ? list[i] : nullptr;
    textStart = textPos = textOrEmpty(texts[0]);
}

void SpeechSynth::controlChange(int32_t number, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    if (number == 4) {
        if (v < 63) {
            reset();
            textStart = textPos = textOrEmpty(texts[v]);
        } else {
            // 63 would mean no ticks per frame; it gives the fastest speed instead.
            const int64_t s = static_cast<int64_t>(v) - 63;
            speed = s < 1 ? 1 : static_cast<int32_t>(s);
        }
    } else if (number == 5) {
        formantScale = pow2(static_cast<float>(static_cast<int32_t>(v) - 64) * kParamScale);
    }
}

bool SpeechSynth::parseEntry() {
    int32_t mul = 0;
    while (*textPos >= '0' && *textPos <= '9') {
        const int32_t digit = *textPos - '0';
        mul = mul > (kMaxDurationMul - digit) / 10 ? kMaxDurationMul : mul * 10 + digit;
        ++textPos;
    }
    durationMul = mul == 0 ? 1 : mul;
    if (*textPos == 0) return false;  // the digits ran up to the end of the text
    int32_t length = 0;
    entry = matchPhonemeName(textPos, &length);
    if (entry < 0) {
        entry = kFallbackEntry;
        length = 1;
    }
    textPos += length;
    slot = 0;
    return true;
}

bool SpeechSynth::readText() {
    const char c = *textPos;
    if (isWaitMark(c)) {
        (c == '!' ? waitNoteOn : waitNoteOff) = 1;
        ++textPos;
        framesLeft = 0;
        tickCount = 0;
        return false;
    }
    // A digit run that reaches the end of the text ends it like a plain end of text.
    if (c != 0 && parseEntry()) return true;

    // End of text: restart; the first phoneme frame after the restart lasts a single tick.
    textPos = textStart;
    durationMul = 1;
    tickCount = 1;
    entry = kFallbackEntry;
    slot = 0;
    const char first = *textPos;
    // A text that starts with a mark (or is empty) speaks one silence before the mark is read.
    if (first == 0 || isWaitMark(first)) return true;
    if (!parseEntry()) {
        // The whole text is one digit run: speak a silence and restart again at the next read.
        entry = kFallbackEntry;
        durationMul = 1;
        slot = 0;
    }
    return true;
}

void SpeechSynth::startPhoneme() {
    prevPhoneme = curPhoneme;
    curPhoneme = kPhonemeMap[entry].rows[slot];
    int32_t frames = toInt32(static_cast<float>(durationMul) * table.rows[curPhoneme].duration);
    if (frames == 0) frames = 1;
    framesLeft = frames;
    step = 1.0f / static_cast<float>(static_cast<int64_t>(frames) * speed);
    --framesLeft;
}

bool SpeechSynth::walk() {
    if (waiting()) return false;
    if (tickCount <= 0) {
        tickCount = speed;
        if (framesLeft > 0) {
            --framesLeft;
        } else {
            ++slot;
            if (!(slot < 4 && kPhonemeMap[entry].rows[slot] != -1) && !readText()) return false;
            startPhoneme();
        }
    }
    --tickCount;
    return true;
}

void SpeechSynth::tick() {
    if (!walk()) return;
    float t = static_cast<float>(static_cast<int64_t>(framesLeft) * speed + tickCount) * step;
    // A speed raised inside a phoneme would carry t past 1 and extrapolate the levels.
    if (t > 1.0f) t = 1.0f;

    const PhonemeParams& cur = table.rows[curPhoneme];
    const PhonemeParams& prev = table.rows[prevPhoneme];
    const float shaped = t == 0.0f ? 0.0f : power(t, prev.dominance / cur.dominance);
    // Far apart in dominance, the new phoneme takes over at once.
    const PhonemeParams& other = std::fabs(cur.dominance - prev.dominance) > 8.0f ? cur : prev;
    target = computeTargets(cur, other, shaped, formantScale, angleScale, decayScale);
}

void SpeechSynth::render(StereoFrame* frames, int32_t count) {
    if (count <= 0) return;
    float cur[kFormantSetSize], end[kFormantSetSize], inc[kFormantSetSize];
    std::memcpy(cur, &current, sizeof cur);
    std::memcpy(end, &target, sizeof end);
    const float inv = 1.0f / static_cast<float>(static_cast<uint32_t>(count));
    for (int j = 0; j < kFormantSetSize; ++j) inc[j] = (end[j] - cur[j]) * inv;

    // Work on local copies: the frames are floats too, and would otherwise force every state
    // value back to memory after each store.
    FormantResonator res[kFormantResonators];
    std::memcpy(res, resonators, sizeof res);
    FormantResonator out = outResonator;
    const ResonatorCoefs outK = outCoefs;
    uint32_t seed = noiseSeed;
    float noise = noiseState;
    float prev = prevInput;
    float hp1 = hpState1;
    float hp2 = hpState2;
    auto coefs = [&cur](int k) { return ResonatorCoefs{cur[3 * k], cur[3 * k + 1], cur[3 * k + 2]}; };

    for (int32_t i = 0; i < count; ++i) {
        // Ramp before the sample; the last sample runs on the target itself.
        if (i + 1 < count) {
            for (int j = 0; j < kFormantSetSize; ++j) cur[j] += inc[j];
        } else {
            std::memcpy(cur, end, sizeof cur);
        }
        const float v = frames[i].left;
        // Voiced branch: the excitation plus aspiration.
        const float x = cur[kAspirationAt] * speechNoise(seed, noise) + cur[kVoiceAt] * v;
        float acc = res[0].process(coefs(0), x) + res[1].process(coefs(1), x);
        // Fricative branch: first difference of the voiced branch plus frication.
        const float y = x + cur[kFricationAt] * speechNoise(seed, noise) - prev;
        prev = x;
        // Alternating signs of the parallel bank: r6 - r5 + r4 - r3 + r2 - r1 - r0.
        for (int k = 2; k < kFormantResonators; ++k) acc = res[k].process(coefs(k), y) - acc;
        const float z = cur[kBypassAt] * y - acc;
        const float h = z - hp1;
        hp1 = hp1 + kHP * h;
        const float w = h - hp2;
        hp2 = hp2 + kHP * w;
        const float o = out.process(outK, w) - w;
        frames[i].left = o;
        frames[i].right = o;
    }

    current = target;
    std::memcpy(resonators, res, sizeof res);
    outResonator = out;
    noiseSeed = seed;
    noiseState = noise;
    prevInput = prev;
    hpState1 = hp1;
    hpState2 = hp2;
}

}  // namespace q3
