/*
 * Plays a song image in song time. open() reads the image and sets the tick divisor, and reset()
 * rewinds every event-list cursor and primes the synthesizer. tick() gathers all events due at the
 * current tick into one byte stream for the synthesizer. render() splits each request at the frame
 * of the next tick, converting tick gaps to frames with ticksToFrames, whose remainder sum carries
 * leftover fractions across calls. nextTime always holds the earliest pending tick over the global
 * cursor and all channel cursors, or kNoTime once nothing remains. play() rewinds and then runs
 * ticks without audio up to the requested start frame.
 */
#include "player/SongPlayer.h"

#include <cstring>

namespace q3 {

using image::kChannels;
using image::kDeltaPlanes;
using image::kListsPerChannel;
using image::kRecordWidth;
using image::readDelta;

// Computes frames as (a - b) * scale / divisor, and adds the division remainder to *remainderSum.
void ticksToFrames(uint32_t a, uint32_t b, uint32_t scale, uint32_t divisor, uint32_t* remainderSum,
                   uint32_t* frames) {
    // The 64-bit product of two 32-bit values cannot overflow before the division.
    const uint64_t product = uint64_t(a - b) * scale;
    uint32_t q = static_cast<uint32_t>(product / divisor);
    const uint32_t r = static_cast<uint32_t>(product % divisor);
    const uint32_t sum = *remainderSum + r;
    // An unsigned sum smaller than an addend means the addition wrapped past 2^32, which counts as
    // one extra frame. For example, 0xF0000000 + 0x20000000 leaves 0x10000000, and q gains 1.
    if (sum < r) ++q;
    *remainderSum = sum;
    *frames = q;
}

bool SongPlayer::rateSupported(int32_t rate) { return q3::rateSupported(rate); }

// A rate of 0 skips the rate check, and reset() then leaves the synthesizer uninitialised. play()
// refuses to start at that rate.
bool SongPlayer::open(const uint8_t* image, int32_t rate) {
    if (active) close();
    sampleRate = rate;
    // A rate whose control frame would overflow the synthesizer's buffers is refused.
    if (rate != 0 && !rateSupported(rate)) return false;
    if (!read(image)) return false;
    // With the reset value of tempoScale (rate * 5000), a tick lasts rate / (2 * ticksPerBeat)
    // frames. At 44100 Hz and 96 ticks per beat, that is 229.6875 frames, or 22050 frames per
    // beat.
    tickDivisor = ticksPerBeat * 10000u;
    reset();
    active = 1;
    return true;
}

void SongPlayer::close() {
    if (!active) return;
    if (state != Stopped) stop();
    active = 0;
}

void SongPlayer::stop() {
    if (active) state = Stopped;
}


// The first delta of each list is an absolute tick counted from 0. Channels with an empty note
// list are skipped here and in tick(), so their other lists are never read.
void SongPlayer::reset() {
    currentTime = 0;
    nextTime = kNoTime;
    globalCursor.next = globalList;
    globalCursor.index = 0;
    globalCursor.time = 0;
    if (globalCount != 0) {
        globalCursor.time = readDelta(globalList, globalCount);
        nextTime = globalCursor.time;
    }
    for (int c = 0; c < kChannels; ++c) {
        if (channelLists[c].lists[kNoteList].count == 0) continue;
        for (int l = 0; l < kListsPerChannel; ++l) {
            const EventListRef& list = channelLists[c].lists[l];
            ListCursor& cur = channelCursors[c][l];
            cur.next = list.data;
            cur.index = 0;
            cur.running[0] = cur.running[1] = 0;
            cur.time = 0;
            if (list.count != 0) {
                cur.time = currentTime + readDelta(list.data, list.count);
                if (cur.time < nextTime) nextTime = cur.time;
            }
        }
    }
    // A tempo of 500000 later gives this same scale for any rate that is a multiple of 100.
    tempoScale = static_cast<uint32_t>(sampleRate) * 5000u;
    remainderSum = 0;
    if (sampleRate != 0) {
        synth.init(patchBlock, sampleRate);
        synth.setGlobals(globalsBlock);
        synth.setSpeechTexts(speechTexts);
    }
}

void SongPlayer::tick() {
    if (state != Playing) return;
    currentTime = nextTime;
    nextTime = kNoTime;
    int lastStatus = -1;
    uint8_t* out = eventBuffer;

    // At most one tempo change is taken per tick. A second change at the same tick sets nextTime
    // to currentTime, so it is applied by the following tick with zero frames between.
    if (globalCursor.index < globalCount && globalCursor.time == currentTime) {
        const uint32_t g = globalCount;
        const uint32_t i = globalCursor.index;
        // Each tempo is a 4-byte value stored after the delta planes, at kDeltaPlanes * g + 4 * i.
        const uint32_t tempo = readU32(globalList + kDeltaPlanes * g + 4u * i);
        // sampleRate / 100 truncates, so at 44100 Hz a tempo of 500000 gives 441 * 500000.
        tempoScale = static_cast<uint32_t>(sampleRate / 100) * tempo;
        ++globalCursor.index;
        globalCursor.next = globalList + globalCursor.index;
        if (globalCursor.index < g)
            globalCursor.time = currentTime + readDelta(globalCursor.next, g);
    }
    if (globalCursor.index < globalCount && globalCursor.time < nextTime) nextTime = globalCursor.time;

    // Writes one event of a list: status with running status, then each delta-decoded data byte.
    auto send = [&](int channel, int listIndex, uint8_t status, int controller) {
        const EventListRef& list = channelLists[channel].lists[listIndex];
        ListCursor& cur = channelCursors[channel][listIndex];
        const uint32_t n = list.count;
        // Running status: a status byte is written only when it differs from the previous event's,
        // and lastStatus starts at -1 so the first event always writes one.
        if (status != lastStatus) {
            *out++ = status;
            lastStatus = status;
        }
        if (controller > 0) *out++ = static_cast<uint8_t>(controller);
        const int planes = static_cast<int>(kRecordWidth[listIndex] - kDeltaPlanes);
        for (int d = 0; d < planes; ++d) {
            // Each data plane stores byte differences with a stride of n. Running sums modulo 256
            // rebuild the values.
            cur.running[d] = static_cast<uint8_t>(cur.running[d] + cur.next[(kDeltaPlanes + d) * n]);
            *out++ = cur.running[d];
        }
        ++cur.next;
        ++cur.index;
        if (cur.index < n) cur.time = currentTime + readDelta(cur.next, n);
    };
    auto due = [&](int channel, int listIndex) {
        const ListCursor& cur = channelCursors[channel][listIndex];
        return cur.index < channelLists[channel].lists[listIndex].count && cur.time == currentTime;
    };
    auto pending = [&](int channel, int listIndex) {
        const ListCursor& cur = channelCursors[channel][listIndex];
        if (cur.index < channelLists[channel].lists[listIndex].count && cur.time < nextTime)
            nextTime = cur.time;
    };

    // Within each channel, the program, controllers and pitch bend are sent before the notes of
    // the same tick. Only notes drain every due event in one tick.
    for (int c = 0; c < kChannels; ++c) {
        if (channelLists[c].lists[kNoteList].count == 0) continue;
        if (due(c, kProgramList)) send(c, kProgramList, static_cast<uint8_t>(0xC0 + c), 0);
        pending(c, kProgramList);
        for (int k = 1; k <= image::kControllerLists; ++k) {
            const int l = kFirstControllerList + k - 1;
            if (due(c, l)) send(c, l, static_cast<uint8_t>(0xB0 + c), k);
            pending(c, l);
        }
        if (due(c, kPitchBendList)) send(c, kPitchBendList, static_cast<uint8_t>(0xE0 + c), 0);
        pending(c, kPitchBendList);
        while (due(c, kNoteList)) send(c, kNoteList, static_cast<uint8_t>(0x90 + c), 0);
        pending(c, kNoteList);
    }
    *out = 0xFD;
    synth.processEvents(eventBuffer);
    // nextTime stays kNoTime only when no cursor still holds an event.
    if (nextTime == kNoTime) state = Finished;
}

void SongPlayer::render(StereoFrame* buffer, uint32_t frames, bool add) {
    if (buffer == nullptr) return;
    if (active && state == Playing) {
        uint32_t remaining = frames;
        while (remaining != 0) {
            // When framesToNextEvent is 0, span is 0, and the loop only ticks.
            const uint32_t span = remaining < framesToNextEvent ? remaining : framesToNextEvent;
            if (span != 0) {
                synth.render(&buffer->left, static_cast<int32_t>(span), nullptr, add ? 1 : 0);
                remaining -= span;
                framesToNextEvent -= span;
                buffer += span;
            }
            // Once the song stops or finishes, kNoTime lets the rest of the buffer render in one
            // span.
            if (framesToNextEvent == 0) {
                tick();
                if (state == Playing)
                    ticksToFrames(nextTime, currentTime, tempoScale, tickDivisor, &remainderSum,
                                  &framesToNextEvent);
                else
                    framesToNextEvent = kNoTime;
            }
        }
    } else if (active && state == Finished) {
        // After the last event, the synthesizer keeps sounding whatever is still playing.
        synth.render(&buffer->left, static_cast<int32_t>(frames), nullptr, add ? 1 : 0);
    } else if (!add) {
        std::memset(static_cast<void*>(buffer), 0, sizeof(StereoFrame) * frames);
    }
}

void SongPlayer::play(int32_t startTime) {
    if (!active || sampleRate == 0) return;
    stop();
    reset();
    // render() treats the player as inactive until the skip below ends.
    active = 0;
    // Gives the target frame: 1500 ms at 48000 Hz is 72000 frames.
    const int64_t product = int64_t(startTime) * int64_t(sampleRate);
    // A host that never set the time unit gets milliseconds rather than a division by zero.
    const int64_t units = timeUnitsPerSecond != 0 ? timeUnitsPerSecond : 1000;
    const uint32_t target = static_cast<uint32_t>(product / units);
    state = Playing;
    framesToNextEvent = 0;
    remainderSum = 0;
    uint32_t skipped = 0;
    if (target != 0) {
        // Skipped events still reach the synthesizer through tick(), so programs and controllers
        // are in force at the start frame. The first pass ticks at time 0 with a zero gap.
        do {
            skipped += framesToNextEvent;
            tick();
            if (state == Playing)
                ticksToFrames(nextTime, currentTime, tempoScale, tickDivisor, &remainderSum,
                              &framesToNextEvent);
            else
                framesToNextEvent = kNoTime;
        } while (state == Playing && skipped + framesToNextEvent < target);
    }
    // This leaves the frames from the target to the next event. With 70000 frames skipped, a
    // 5000-frame gap and a target of 72000, 3000 remain. A target of 0 leaves 0, so the first
    // render ticks at once.
    framesToNextEvent = framesToNextEvent + skipped - target;
    active = 1;
}

}  // namespace q3
