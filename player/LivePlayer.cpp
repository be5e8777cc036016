#include "player/LivePlayer.h"

#include <cstring>

#include "base/MidiRelease.h"

namespace q3 {

bool LivePlayer::init(const LiveSound* sound, int32_t rate, int channel) {
    if (!SongPlayer::rateSupported(rate) || channel < -1 || channel > 15 || !sound || sound->patchCount == 0) return false;
    current_ = sound;
    channel_ = channel;
    waitingCount_ = playedWaiting_ = 0;
    releaseAll_ = 0;
    offered_.store(nullptr);
    retired_.store(nullptr);
    synth.init(sound->patchBlock, rate);
    synth.setGlobals(sound->globals);
    synth.setSpeechTexts(sound->texts);
    takePrograms(sound);
    for (int c = 0; c < 16; ++c) channels_[c].init(c, sound->generalMidi && c == kDrumChannel, &programs_);
    EventWriter out{events_, events_ + sizeof events_ - 1};
    for (int c = 0; c < kMidiSpeechChannel; ++c) channels_[c].flush(out);
    flushEvents(out);
    return true;
}

namespace {

bool played(const MidiChannelMessage& m) {
    const uint8_t bytes[3] = {m.kind, m.a, m.b};
    return rankMidi(bytes, m.kind == 0xC0 ? 2 : 3) == MidiRank::kPlayed;
}

}  // namespace

// Where programs land, each one a patch the sound holds.
void LivePlayer::takePrograms(const LiveSound* sound) {
    programs_ = sound->programs;
    const uint32_t count = sound->patchCount;
    for (auto& p : programs_.programs)
        if (p >= count) p = 0;
    if (programs_.drumProgram >= count) programs_.drumProgram = 0;
}

void LivePlayer::receive(uint32_t frame, const uint8_t* bytes, uint32_t size) {
    const MidiRank rank = rankMidi(bytes, size);
    if (rank == MidiRank::kIgnored) return;
    const uint8_t kind = bytes[0] & 0xF0;
    const int channel = channel_ >= 0 ? channel_ : bytes[0] & 0x0F;
    if (waitingCount_ == kMaxWaiting) {
        if (rank != MidiRank::kRelease) return;
        if (playedWaiting_ == 0) {
            releaseAll_ = uint16_t(releaseAll_ | 1u << channel);
            return;
        }
        uint32_t latest = kMaxWaiting;
        for (uint32_t i = kMaxWaiting; i-- > 0 && latest == kMaxWaiting;)
            if (played(waiting_[i].message)) latest = i;
        std::memmove(waiting_ + latest, waiting_ + latest + 1, (kMaxWaiting - latest - 1) * sizeof(Waiting));
        --waitingCount_;
        --playedWaiting_;
    }
    if (rank == MidiRank::kPlayed) ++playedWaiting_;
    waiting_[waitingCount_++] = {frame, uint8_t(channel), {kind, bytes[1], uint8_t(kind == 0xC0 ? 0 : bytes[2])}};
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
    if (waitingCount_ == 0 && releaseAll_ == 0) return;
    EventWriter out{events_, events_ + sizeof events_ - 1};
    uint32_t kept = 0;
    playedWaiting_ = 0;
    for (uint32_t i = 0; i < waitingCount_; ++i) {
        const Waiting& w = waiting_[i];
        if (w.frame > at) {
            waiting_[kept++] = w;
            playedWaiting_ += played(w.message);
        } else {
            apply(w.channel, w.message, out);
        }
    }
    waitingCount_ = kept;
    for (uint8_t c = 0; c < 16; ++c)
        if (releaseAll_ & 1u << c) apply(c, {0xB0, 123, 0}, out);
    releaseAll_ = 0;
    flushEvents(out);
}

void LivePlayer::apply(uint8_t c, const MidiChannelMessage& message, EventWriter& out) {
    if (c == kMidiSpeechChannel) {
        // The speech channel reads controllers 4 and 5 as text and formant choices, which General
        // MIDI's reverb and pan would overwrite: its messages pass as a song file's MIDI does, but
        // for the program, which lands where the sound's programs land.
        if (size_t(out.end - out.at) < 3) flushEvents(out);
        const uint8_t status = uint8_t(message.kind | kMidiSpeechChannel);
        if (message.kind == 0xC0)
            out.put(status, programs_.programs[message.a & 0x7F]);
        else if (message.kind != 0xE0)
            out.put(status, message.a, message.b);
        return;
    }
    GeneralMidiChannel& channel = channels_[c];
    if (size_t(out.end - out.at) < channel.maxTakeBytes() + GeneralMidiChannel::kMaxFlushBytes) flushEvents(out);
    channel.take(message, out);
    // Releases past the buffer's end go in further passes: every note ends, and the counts of held
    // notes stay true meanwhile.
    while (channel.releasing()) {
        flushEvents(out);
        channel.continueRelease(out);
    }
    if (size_t(out.end - out.at) < GeneralMidiChannel::kMaxFlushBytes) flushEvents(out);
    channel.flush(out);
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
    takePrograms(sound);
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
