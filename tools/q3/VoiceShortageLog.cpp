/*
 * Records voice shortages during playback by comparing the synthesizer's per-channel shortage
 * counters after each render pass. start takes a snapshot of the counters. update then appends one
 * event for each channel and kind whose counter changed, stamped with the frame count at the end
 * of that pass, and moves the snapshot forward. totals and describe summarise the event list.
 * checkVoices drives a complete silent render to fill a log.
 */
#include "tools/q3/VoiceShortageLog.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "player/SongPlayer.h"
#include "tools/q3/RenderCommand.h"
#include "loader/ToolError.h"

namespace q3 {

namespace {

const uint32_t* countsOf(const VoiceShortage& s, VoiceShortageLog::Kind kind) {
    // Picks, for a kind, which of the three per-channel counter arrays in a VoiceShortage to read.
    return kind == VoiceShortageLog::kStolenHeld        ? s.stolenHeld
           : kind == VoiceShortageLog::kStolenReleasing ? s.stolenReleasing
                                                        : s.dropped;
}

constexpr VoiceShortageLog::Kind kKinds[] = {VoiceShortageLog::kStolenHeld, VoiceShortageLog::kStolenReleasing,
                                             VoiceShortageLog::kDropped};

std::string timeText(double seconds) {
    char text[32];
    const long whole = static_cast<long>(seconds);
    // Minutes, then seconds to the millisecond: 754.3 s gives 12 whole minutes and 34.3 s, printed
    // as "12:34.300".
    std::snprintf(text, sizeof text, "%ld:%06.3f", whole / 60, seconds - double(whole / 60 * 60));
    return text;
}

}  // namespace

void VoiceShortageLog::start(const Synth& synth) { seen = synth.shortage; }

void VoiceShortageLog::update(const Synth& synth, uint64_t frame) {
    for (const Kind kind : kKinds) {
        const uint32_t* now = countsOf(synth.shortage, kind);
        const uint32_t* before = countsOf(seen, kind);
        for (int c = 0; c < kChannelCount; ++c)
            if (now[c] != before[c]) log.push_back({c, kind, now[c] - before[c], frame});
    }
    seen = synth.shortage;
}

std::array<uint64_t, kChannelCount> VoiceShortageLog::totals(Kind kind) const {
    std::array<uint64_t, kChannelCount> sum{};
    for (const auto& e : log)
        if (e.kind == kind) sum[e.channel] += e.count;
    return sum;
}

std::vector<std::string> VoiceShortageLog::describe(int32_t rate, double startSeconds) const {
    constexpr size_t kTimesShown = 6;
    const auto held = totals(kStolenHeld), releasing = totals(kStolenReleasing), dropped = totals(kDropped);
    std::vector<std::string> lines;
    for (int c = 0; c < kChannelCount; ++c) {
        // A channel that lost no notes gets no line.
        if (!held[c] && !releasing[c] && !dropped[c]) continue;
        std::string line = "channel " + std::to_string(c + 1) + ": " + std::to_string(held[c]) + " stolen while sounding, " +
                           std::to_string(releasing[c]) + " release tail" + (releasing[c] == 1 ? "" : "s") + " cut, " +
                           std::to_string(dropped[c]) + " dropped; at";
        size_t shown = 0, passes = 0;
        for (const auto& e : log) {
            if (e.channel != c) continue;
            ++passes;
            // Only the first six events of a channel get a time in the line; later ones are only
            // counted, for the "and N more times" ending.
            if (shown == kTimesShown) continue;
            ++shown;
            const char* what = e.kind == kStolenHeld ? "stolen" : e.kind == kStolenReleasing ? "tail" : "dropped";
            // An event that covers several notes shows its count, as in "0:12.345 (stolen x3)".
            line += std::string(shown > 1 ? "," : "") + " " + timeText(startSeconds + double(e.frame) / rate) + " (" +
                    what + (e.count > 1 ? " x" + std::to_string(e.count) : "") + ")";
        }
        if (passes > shown) line += " and " + std::to_string(passes - shown) + " more times";
        lines.push_back(line);
    }
    return lines;
}

VoiceShortageLog checkVoices(const std::vector<uint8_t>& image, int32_t rate, uint64_t frames) {
    auto player = std::make_unique<SongPlayer>();
    player->init();
    player->synth.setFixedSeed(0);
    if (!player->open(image.data(), rate)) throw ToolError("the player refused the image");
    player->play(0);
    VoiceShortageLog log;
    log.start(player->synth);
    std::vector<StereoFrame> buffer(4096);
    uint64_t done = 0;
    for (uint64_t pass = 0; done < frames; ++pass) {
        // Each pass is as long as outputPullFrames gives for its index and rate, and the last pass
        // is cut so the total ends exactly at frames.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(outputPullFrames(pass, rate), frames - done));
        player->render(buffer.data(), n, false);
        done += n;
        // The frame passed is the total after this pass, so each event's time is the end of the
        // pass in which it happened.
        log.update(player->synth, done);
    }
    return log;
}

}  // namespace q3
