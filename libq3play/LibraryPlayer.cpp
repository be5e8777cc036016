#include "libq3play/LibraryPlayer.h"

#include <cstring>

#include "base/LittleEndian.h"
#include "player/ImageLayout.h"

namespace q3 {

namespace {

constexpr int32_t kTailSeconds = 5;  // what a render keeps after the last event

// Frames a compressor delays its signal by: its look-ahead line, unless it is bypassed.
int64_t delayOf(const Compressor& compressor) {
    return compressor.bypassed() ? 0 : int64_t(compressor.lookahead) + 1;
}

}  // namespace

bool imageFits(const uint8_t* image, size_t bytes) {
    size_t at = 0;
    // A field of `size` bytes at `at` within the image.
    auto within = [&](size_t size) { return at <= bytes && size <= bytes - at; };
    auto u32 = [&](uint32_t& value) {
        if (!within(4)) return false;
        value = readU32(image + at);
        at += 4;
        return true;
    };
    auto skip = [&](uint64_t size) {
        if (!within(size_t(size)) || size > bytes) return false;
        at += size_t(size);
        return true;
    };
    uint32_t value, globalCount;
    if (!u32(value) || !u32(value) || !u32(globalCount)) return false;
    if (!skip(uint64_t(image::kGlobalRecordWidth) * globalCount)) return false;
    for (int c = 0; c < image::kChannels; ++c) {
        uint32_t notes;
        if (!u32(notes) || !skip(uint64_t(image::kRecordWidth[image::kNoteList]) * notes)) return false;
        if (notes == 0) continue;
        for (int l = 1; l < image::kListsPerChannel; ++l) {
            uint32_t count;
            if (!u32(count) || !skip(uint64_t(image::kRecordWidth[l]) * count)) return false;
        }
    }
    uint32_t size;
    if (!u32(size) || size > image::kMaxGlobalsSize || !skip(size)) return false;
    if (!u32(size) || size > image::kMaxPatchSize || !skip(size)) return false;
    if (!u32(size)) return false;
    if (size >= 1 && size <= image::kMaxSpeechSize) {
        // The texts: a count, then each text's offset within the block; each ends within it.
        const uint8_t* block = image + at;
        if (!within(size) || size < 4) return false;
        uint32_t texts = readU32(block);
        if (texts > image::kMaxTexts) texts = image::kMaxTexts;
        if (4 + uint64_t(texts) * 4 > size) return false;
        for (uint32_t i = 0; i < texts; ++i) {
            const uint32_t offset = readU32(block + 4 + 4 * i);
            if (offset >= size || std::memchr(block + offset, 0, size - offset) == nullptr) return false;
        }
    }
    return true;
}

bool LibraryPlayer::open(const uint8_t* image, int32_t rate) {
    player.init();  // play() takes milliseconds
    if (rate == 0 || !player.open(image, rate)) return false;
    // Renders repeat bit for bit: the sample-and-hold seed is fixed, as q3 render fixes it.
    player.synth.setFixedSeed(0);
    // The length: every event walked through once (the synthesizer takes them, silently).
    player.state = SongPlayer::Playing;
    player.framesToNextEvent = 0;
    player.remainderSum = 0;
    uint64_t lastEvent = 0;
    for (;;) {
        player.tick();
        if (player.state != SongPlayer::Playing) break;
        ticksToFrames(player.nextTime, player.currentTime, player.tempoScale, player.tickDivisor,
                      &player.remainderSum, &player.framesToNextEvent);
        lastEvent += player.framesToNextEvent;
    }
    player.stop();
    player.reset();
    lengthFrames = int64_t(lastEvent) + int64_t(kTailSeconds) * rate;
    history.clear();
    renderedFrame = startFrame = 0;
    stoppedFrame = 0;
    latencyFrames = 0;
    devicePlaying = false;
    return true;
}

void LibraryPlayer::close() {
    stop();
    player.close();
}

void LibraryPlayer::beginAt(int32_t startMs) {
    if (startMs < 0) startMs = 0;
    player.play(startMs);
    startFrame = int64_t(startMs) * player.sampleRate / 1000;
    renderedFrame = startFrame;
    history.clear();
    // The tick at the start: the next event's, less the frames still to go to it.
    double tick = player.currentTime;
    if (player.state == SongPlayer::Playing && player.nextTime != kNoTime && player.tempoScale != 0)
        tick = double(player.nextTime) -
               double(player.framesToNextEvent) * double(player.tickDivisor) / double(player.tempoScale);
    history.addTick(tick, player.tempoScale, startFrame);
    stoppedFrame = -1;
}

void LibraryPlayer::play(int32_t startMs) {
    lock();
    // The device's stream counts from the start it was given: a new start needs a new stream.
    if (!devicePlaying) beginAt(startMs);
    unlock();
}

void LibraryPlayer::recordNotes(const uint8_t* stream, int64_t frame) {
    // The stream a tick writes: statuses with running status, each event's data bytes after it.
    int status = 0;
    for (const uint8_t* p = stream;;) {
        if (*p == 0xFD) return;
        if (*p >= 0x80) status = *p++;
        switch (status & 0xF0) {
            case 0x90:
                if (p[1] != 0) {
                    // Heard after the channel's and the master's look-ahead compressors.
                    const int channel = status & 0x0F;
                    const int64_t delay = delayOf(player.synth.channels[channel].compressor) +
                                          delayOf(player.synth.masterCompressor);
                    history.addNote(channel, p[0], p[1], frame + delay);
                }
                p += 2;
                break;
            case 0xC0:
            case 0xD0:
                p += 1;
                break;
            case 0x80:
            case 0xA0:
            case 0xB0:
            case 0xE0:
                p += 2;
                break;
            default:
                return;
        }
    }
}

void LibraryPlayer::pull(StereoFrame* out, uint32_t frames) {
    lock();
    Synth& synth = player.synth;
    // SongPlayer::render's steps, split further at control frames, with what they do recorded.
    while (frames != 0) {
        const bool playing = player.active && player.state == SongPlayer::Playing;
        if (playing && player.framesToNextEvent == 0) {
            player.tick();
            // Events reach the sound at the synthesizer's next control frame.
            recordNotes(player.eventBuffer, renderedFrame + synth.pendingFrames);
            if (player.state == SongPlayer::Playing)
                ticksToFrames(player.nextTime, player.currentTime, player.tempoScale, player.tickDivisor,
                              &player.remainderSum, &player.framesToNextEvent);
            else
                player.framesToNextEvent = kNoTime;
            history.addTick(player.currentTime, player.tempoScale, renderedFrame);
            continue;
        }
        uint32_t n = frames;
        if (player.active && player.state != SongPlayer::Stopped) {
            if (playing && n > player.framesToNextEvent) n = player.framesToNextEvent;
            const bool newFrame = synth.pendingFrames == 0;
            const uint32_t left = uint32_t(newFrame ? synth.frameSize() : synth.pendingFrames);
            if (n > left) n = left;
            synth.render(&out->left, int32_t(n), nullptr, 0);
            // The meters follow the channel strips, before the master's look-ahead.
            if (newFrame) history.addLevels(synth.channelMeters, renderedFrame + delayOf(synth.masterCompressor));
            if (playing) player.framesToNextEvent -= n;
            renderedFrame += n;
        } else {
            std::memset(static_cast<void*>(out), 0, sizeof(StereoFrame) * n);
        }
        out += n;
        frames -= n;
    }
    unlock();
}

void LibraryPlayer::renderCallback(void* self, StereoFrame* buffer, uint32_t frames) {
    static_cast<LibraryPlayer*>(self)->pull(buffer, frames);
}

void LibraryPlayer::setLatency(uint32_t frames) {
    const uint32_t most = 2u * uint32_t(player.sampleRate);
    lock();
    latencyFrames = frames < most ? frames : most;
    unlock();
}

bool LibraryPlayer::start(int32_t startMs, void* window) {
    if (devicePlaying || player.sampleRate != kBaseRate) return false;
    // The song is set up first: the output's first pull is its first frame. The readers hold at
    // the start until the output runs (it sets itself up outside its lock).
    lock();
    beginAt(startMs);
    stoppedFrame = startFrame;
    unlock();
    output.attach(&device, window);
    const bool started = output.start(renderCallback, this);
    lock();
    if (started) {
        devicePlaying = true;
        stoppedFrame = -1;
    } else {
        player.stop();
    }
    unlock();
    return started;
}

void LibraryPlayer::stop() {
    const int64_t heard = heardFrame();
    lock();
    const bool wasPlaying = devicePlaying;
    stoppedFrame = heard;  // the readers keep this from now on
    unlock();
    if (wasPlaying) output.stop();  // no pull runs after this
    lock();
    devicePlaying = false;
    player.stop();
    unlock();
}

int64_t LibraryPlayer::heardFrame() {
    lock();
    int64_t frame;
    if (stoppedFrame >= 0) {
        frame = stoppedFrame;
    } else if (devicePlaying) {
        // The output counts bytes of 16-bit stereo from its start, which is the song's start frame.
        frame = startFrame + output.position() / 4;
    } else {
        frame = renderedFrame - latencyFrames;
    }
    unlock();
    return frame < startFrame ? startFrame : frame;
}

double LibraryPlayer::tickAt(int64_t frame) {
    lock();
    const double tick = history.tickAt(frame, player.tickDivisor);
    unlock();
    return tick;
}

ChannelReading LibraryPlayer::channelAt(int channel, int64_t frame) {
    lock();
    const ChannelReading r = history.channelAt(channel, frame);
    unlock();
    return r;
}

}  // namespace q3
