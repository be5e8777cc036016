#include "player/LivePlayer.h"

#include <cstring>

namespace q3 {

bool LivePlayer::init(const LiveSound* sound, int32_t rate, int channel) {
    if (!SongPlayer::rateSupported(rate) || channel < -1 || channel > 15) return false;
    current_ = sound;
    channel_ = channel;
    waitingCount_ = 0;
    offered_.store(nullptr);
    retired_.store(nullptr);
    synth.init(sound->patchBlock, rate);
    synth.setGlobals(sound->globals);
    synth.setSpeechTexts(sound->texts);
    programs_ = sound->programs;
    for (int c = 0; c < 16; ++c) channels_[c].init(c, sound->generalMidi && c == kDrumChannel, &programs_);
    EventWriter out{events_, events_ + sizeof events_ - 1};
    for (int c = 0; c < kMidiSpeechChannel; ++c) channels_[c].flush(out);
    flushEvents(out);
    return true;
}

void LivePlayer::receive(uint32_t frame, const uint8_t* bytes, uint32_t size) {
    if (size < 2 || waitingCount_ == kMaxWaiting) return;
    const uint8_t kind = bytes[0] & 0xF0;
    const bool twoBytes = kind == 0x80 || kind == 0x90 || kind == 0xB0 || kind == 0xE0;
    if (!twoBytes && kind != 0xC0) return;
    if (bytes[1] >= 0x80 || (twoBytes && (size < 3 || bytes[2] >= 0x80))) return;
    const int channel = channel_ >= 0 ? channel_ : bytes[0] & 0x0F;
    waiting_[waitingCount_++] = {frame, uint8_t(channel), {kind, bytes[1], uint8_t(twoBytes ? bytes[2] : 0)}};
}

void LivePlayer::render(float* left, float* right, uint32_t frames) {
    uint32_t done = 0;
    while (done < frames) {
        if (synth.pendingFrames == 0) boundary(done);
        const int32_t frame = synth.pendingFrames == 0 ? synth.frameSize() : synth.pendingFrames;
        const uint32_t n = frames - done < uint32_t(frame) ? frames - done : uint32_t(frame);
        synth.render(left + done, int32_t(n), right + done, 0);
        done += n;
    }
    // Messages past the last boundary wait for the first one of the next render.
    for (uint32_t i = 0; i < waitingCount_; ++i) waiting_[i].frame = waiting_[i].frame > frames ? waiting_[i].frame - frames : 0;
}

void LivePlayer::boundary(uint32_t at) {
    // A new sound: only when the last one let go has been collected, so that no retired sound is
    // ever overwritten (and lost) here.
    if (offered_.load(std::memory_order_acquire) && !retired_.load(std::memory_order_acquire))
        adopt(offered_.exchange(nullptr, std::memory_order_acq_rel));
    if (waitingCount_ == 0) return;
    EventWriter out{events_, events_ + sizeof events_ - 1};
    uint32_t kept = 0;
    for (uint32_t i = 0; i < waitingCount_; ++i) {
        const Waiting& w = waiting_[i];
        if (w.frame > at) {
            waiting_[kept++] = w;
            continue;
        }
        if (w.channel == kMidiSpeechChannel) {
            // The speech channel reads controllers 4 and 5 as text and formant choices, which General
            // MIDI's reverb and pan would overwrite: its messages pass as a song file's MIDI does.
            if (size_t(out.end - out.at) < 3) flushEvents(out);
            const uint8_t status = uint8_t(w.message.kind | kMidiSpeechChannel);
            if (w.message.kind == 0xC0)
                out.put(status, w.message.a);
            else if (w.message.kind != 0xE0)
                out.put(status, w.message.a, w.message.b);
            continue;
        }
        GeneralMidiChannel& channel = channels_[w.channel];
        if (size_t(out.end - out.at) < channel.maxTakeBytes() + GeneralMidiChannel::kMaxFlushBytes) flushEvents(out);
        channel.apply(w.message, out);
    }
    waitingCount_ = kept;
    flushEvents(out);
}

void LivePlayer::adopt(const LiveSound* sound) {
    retired_.store(current_, std::memory_order_release);
    current_ = sound;
    synth.patchMap = sound->patchBlock;
    synth.setGlobals(sound->globals);
    synth.setSpeechTexts(sound->texts);
    // A program the new patch block does not hold plays its first patch.
    for (auto& controls : synth.channelControls)
        if (controls.bytes[0] >= sound->patchCount) controls.bytes[0] = 0;
    // Where the programs land may have moved: each channel sends its program again if so.
    programs_ = sound->programs;
    EventWriter out{events_, events_ + sizeof events_ - 1};
    for (int c = 0; c < kMidiSpeechChannel; ++c) channels_[c].flush(out);
    flushEvents(out);
}

void LivePlayer::flushEvents(EventWriter& out) {
    if (out.at == events_) return;
    *out.at = 0xFD;
    synth.processEvents(events_);
    out = EventWriter{events_, events_ + sizeof events_ - 1};
}

const LiveSound* LivePlayer::offer(const LiveSound* sound) {
    return offered_.exchange(sound, std::memory_order_acq_rel);
}

const LiveSound* LivePlayer::retired() { return retired_.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace q3
