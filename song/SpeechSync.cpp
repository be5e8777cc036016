#include "song/SpeechSync.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "player/SongPlayer.h"
#include "synth/speech/SpeechSynth.h"
#include "base/RateConstants.h"

namespace q3 {

namespace {

// The frame at which the player sends the events of each tick, with its integer arithmetic:
// the first event time falls on frame 0, later ones follow the tempo list.
std::map<uint32_t, uint64_t> eventFrames(const SongData& song, int32_t rate) {
    std::set<uint32_t> times;
    std::map<uint32_t, uint32_t> tempoAt;
    for (const auto& t : song.tempos) {
        times.insert(t.tick);
        tempoAt[t.tick] = t.microsPerBeat;
    }
    for (const ChannelEvents& ch : song.channels) {
        if (ch.notes.empty()) continue;
        for (const auto& e : ch.notes) times.insert(e.tick);
        for (const auto& e : ch.programs) times.insert(e.tick);
        for (const auto& e : ch.pitchBends) times.insert(e.tick);
        for (const auto& list : ch.controllers)
            for (const auto& e : list) times.insert(e.tick);
    }
    std::map<uint32_t, uint64_t> frames;
    uint32_t scale = static_cast<uint32_t>(rate) * 5000u;
    const uint32_t divisor = song.ticksPerBeat * 10000u;
    uint32_t remainder = 0;
    uint64_t frame = 0;
    bool first = true;
    uint32_t previous = 0;
    for (uint32_t t : times) {
        if (!first) {
            uint32_t gap = 0;
            ticksToFrames(t, previous, scale, divisor, &remainder, &gap);
            frame += gap;
        }
        first = false;
        previous = t;
        frames[t] = frame;
        if (const auto it = tempoAt.find(t); it != tempoAt.end()) scale = static_cast<uint32_t>(rate / 100) * it->second;
    }
    return frames;
}

// Milliseconds from tick 0 to `tick` along the tempo list (120 beats a minute before the first
// tempo).
double tickToMs(const SongData& song, double tick) {
    double ms = 0, at = 0, msPerTick = 500.0 / song.ticksPerBeat;
    for (const auto& t : song.tempos) {
        if (t.tick >= tick) break;
        ms += (t.tick - at) * msPerTick;
        at = t.tick;
        msPerTick = t.microsPerBeat / 1000.0 / song.ticksPerBeat;
    }
    return ms + (tick - at) * msPerTick;
}

// Walks the speech through the ticks that only count down its current phoneme, at most `limit`
// of them: each such walk takes a tick off the phoneme frame or, at a frame's end, starts the next
// frame of the same phoneme. Returns how many it walked.
int64_t walkQuietly(SpeechSynth& speech, int64_t limit) {
    const int64_t perFrame = std::max<int32_t>(speech.speed, 1);
    const int64_t quiet = std::max<int32_t>(speech.tickCount, 0) + int64_t(speech.framesLeft) * perFrame;
    const int64_t walks = std::min(quiet, limit);
    int64_t left = walks;
    if (speech.tickCount > 0) {
        const int32_t d = static_cast<int32_t>(std::min<int64_t>(speech.tickCount, left));
        speech.tickCount -= d;
        left -= d;
    }
    if (left > 0) {
        // Whole phoneme frames: each starts with tickCount = speed and counts it down to 0 (a
        // speed below 1 takes one walk and leaves speed - 1).
        const int64_t frames = left / perFrame, rest = left % perFrame;
        speech.framesLeft -= static_cast<int32_t>(frames);
        if (frames > 0) speech.tickCount = speech.speed >= 1 ? 0 : speech.speed - 1;
        if (rest > 0) {
            --speech.framesLeft;
            speech.tickCount = speech.speed - static_cast<int32_t>(rest);
        }
    }
    return walks;
}

}  // namespace

// Runs the text walk against channel 15's events up to the first slip, noting where each
// syllable's first vowel starts.
SpeechTiming checkSpeechTiming(const SongData& song, int32_t rate) {
    SpeechTiming out;
    const ChannelEvents& ch = song.channels[15];
    if (song.texts.empty() || ch.notes.empty() || song.ticksPerBeat == 0) return out;

    // Channel 15's events in the order the player sends them: by tick; controllers before notes.
    struct Event {
        uint32_t tick;
        int kind;  // 0 controller, 1 note
        uint8_t a, b;
    };
    std::vector<Event> events;
    for (int k = 0; k < 7; ++k)
        for (const auto& e : ch.controllers[k]) events.push_back({e.tick, 0, uint8_t(k + 1), e.value});
    for (const auto& e : ch.notes) events.push_back({e.tick, 1, e.note, e.velocity});
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
        return x.tick != y.tick ? x.tick < y.tick : x.kind < y.kind;
    });
    // Each event's frame, looked up once: the walk below reads them per control frame.
    std::vector<uint64_t> eventFrame(events.size());
    {
        const auto frames = eventFrames(song, rate);
        for (size_t i = 0; i < events.size(); ++i) eventFrame[i] = frames.at(events[i].tick);
    }

    auto speech = std::make_unique<SpeechSynth>();  // zeroed, as in the synthesizer's state block
    speech->setRates(RateConstants::forRate(rate));
    speech->init();
    const char* texts[kMaxTexts] = {};
    for (size_t i = 0; i < song.texts.size() && i < kMaxTexts; ++i) texts[i] = song.texts[i].c_str();
    speech->setTexts(texts);

    // The syllable whose vowel is still to come: its note-on's tick and frame.
    std::optional<std::pair<uint32_t, uint64_t>> syllable;
    const uint32_t eighth = std::max(1u, song.ticksPerBeat / 2);
    const auto land = [&](uint64_t vowelFrame) {
        const auto [tick, noteFrame] = *syllable;
        syllable.reset();
        const double onsetMs = double(vowelFrame - noteFrame) * 1000.0 / rate;
        const double vowelMs = tickToMs(song, tick) + onsetMs;
        // The vowel's place in ticks, at the tempo of the note-on (an onset is far shorter than a bar).
        const double vowelTick = tick + onsetMs / (tickToMs(song, tick + 1.0) - tickToMs(song, tick));
        const double firstLine = std::ceil(double(tick) / eighth) * eighth;
        const double line = tick % eighth == 0 ? tick : std::max(firstLine, std::round(vowelTick / eighth) * eighth);
        out.vowels.push_back({tick, onsetMs, vowelMs - tickToMs(song, line)});
    };

    // Events due at or before a control frame's first sample reach the synthesizer before that
    // frame's speech tick.
    const uint64_t frameSize = static_cast<uint64_t>(RateConstants::forRate(rate).frameSize);
    size_t next = 0;
    for (uint64_t frameStart = 0; next < events.size(); frameStart += frameSize) {
        // A walk that waits for a note ticks without effect: skip to the control frame of the
        // next event, so that long gaps between notes cost nothing.
        if (speech->waiting()) {
            const uint64_t due = eventFrame[next];
            frameStart = std::max(frameStart, (due + frameSize - 1) / frameSize * frameSize);
        }
        // Control frames before the next event whose walks only count the phoneme down: done at
        // once, so that long phonemes and slow speeds cost nothing either.
        if (!speech->waiting() && eventFrame[next] > frameStart) {
            const int64_t quietFrames = static_cast<int64_t>((eventFrame[next] - frameStart + frameSize - 1) / frameSize);
            frameStart += static_cast<uint64_t>(walkQuietly(*speech, quietFrames)) * frameSize;
        }
        for (; next < events.size() && eventFrame[next] <= frameStart; ++next) {
            const Event& e = events[next];
            if (e.kind == 0) {
                speech->controlChange(e.a, e.b);
            } else if (e.b == 0) {
                speech->noteOff();
            } else {
                if (!speech->waitNoteOn) {
                    const double beat = double(e.tick) / song.ticksPerBeat;
                    char where[64];
                    std::snprintf(where, sizeof where, "tick %u (beat %.2f)", e.tick, beat + 1.0);
                    out.slip = SpeechSlip{e.tick, std::string("channel 16: the note-on at ") + where +
                                                      " comes before the text waits at a \"!\": its syllable is lost and "
                                                      "the speech falls out of step with the notes (give the previous "
                                                      "syllable's consonants and pause more time, or its vowel a longer note)"};
                    return out;
                }
                speech->noteOn();
                syllable = {e.tick, eventFrame[next]};
            }
        }
        // A phoneme starts when the walk moves to another row of its entry or reads a new entry.
        const char* const pos = speech->textPos;
        const int32_t slot = speech->slot;
        speech->walk();  // the formant targets play no part in when the walk waits
        const bool started = speech->textPos != pos || speech->slot != slot;
        if (syllable && started && speech->table.rows[speech->curPhoneme].dominance <= 2.0f) land(frameStart);
    }
    return out;
}

std::optional<SpeechSlip> findSpeechSlip(const SongData& song, int32_t rate) { return checkSpeechTiming(song, rate).slip; }

std::optional<std::string> describeLateVowels(const SongData& song, const std::vector<VowelLanding>& vowels,
                                              double lateMs) {
    size_t late = 0;
    const VowelLanding* latest = nullptr;
    for (const auto& v : vowels) {
        if (v.lateMs <= lateMs) continue;
        ++late;
        if (!latest || v.lateMs > latest->lateMs) latest = &v;
    }
    if (!latest) return std::nullopt;
    char line[320];
    std::snprintf(line, sizeof line,
                  "channel 16: %zu of %zu vowels land more than %.0f ms after their beat, the latest %.0f ms at tick %u "
                  "(beat %.2f), %.0f ms after its note-on: start each such note earlier by its onset consonants so "
                  "that the vowel falls on the beat",
                  late, vowels.size(), lateMs, latest->lateMs, latest->tick,
                  double(latest->tick) / song.ticksPerBeat + 1.0, latest->onsetMs);
    return std::string(line);
}

}  // namespace q3
