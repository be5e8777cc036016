/*
 * Lets the audio thread and one control thread swap song players without a lock. The audio thread
 * plays through render(), and the control thread offers a replacement through offer() and collects
 * players let go through retired(). offered_ and offeredFrame_ carry an offer toward the audio
 * thread, and the two retired_ slots carry players back. songFrame_ counts the song frames the
 * current player has advanced. render splits a buffer at the offered frame, so the old player
 * fills the frames before it and the new player fills the rest.
 */
#include "tools/q3/SongHandOver.h"

namespace q3 {

void SongHandOver::reset(SongPlayer* player, int64_t songFrame) {
    // A waiting offer is moved into a retired slot rather than forgotten, so the control thread
    // still collects and frees it.
    if (SongPlayer* waiting = offered_.exchange(nullptr, std::memory_order_acq_rel)) retire(waiting);
    current_ = player;
    songFrame_.store(songFrame, std::memory_order_relaxed);
}

void SongHandOver::retire(SongPlayer* player) {
    // The other thread offers again only once it has collected what was let go, so one of the two
    // slots is free (the second covers a reset racing with a new offer).
    for (auto& slot : retired_) {
        SongPlayer* empty = nullptr;
        if (slot.compare_exchange_strong(empty, player, std::memory_order_acq_rel)) return;
    }
}

void SongHandOver::render(StereoFrame* buffer, uint32_t frames) {
    int64_t at = songFrame_.load(std::memory_order_relaxed);
    SongPlayer* next = offered_.load(std::memory_order_acquire);
    // A hand-over is only considered while the current player is active; otherwise the offer keeps
    // waiting.
    if (next && current_ && current_->active) {
        const int64_t handOverFrame = offeredFrame_;
        if (handOverFrame < at) {
            retire(next);  // too late: the song has passed that frame
            offered_.store(nullptr, std::memory_order_release);
        } else if (handOverFrame < at + int64_t(frames)) {
            // Example: with at = 1000, frames = 512 and an offered frame of 1200, the old player
            // renders 200 frames and the new one renders the remaining 312 starting at
            // buffer[200].
            const uint32_t before = uint32_t(handOverFrame - at);
            current_->render(buffer, before, false);
            retire(current_);
            offered_.store(nullptr, std::memory_order_release);
            current_ = next;
            buffer += before;
            frames -= before;
            at = handOverFrame;
        }
    }
    if (!current_) {
        for (uint32_t i = 0; i < frames; ++i) buffer[i] = {};
        return;
    }
    // Taken before render, so a player that is stopped or inactive still fills the buffer but
    // leaves the song position where it was.
    const bool advancing = current_->active && current_->state != SongPlayer::Stopped;
    current_->render(buffer, frames, false);
    if (advancing) at += frames;
    songFrame_.store(at, std::memory_order_relaxed);
}

void SongHandOver::renderCallback(void* handOver, StereoFrame* buffer, uint32_t frames) {
    static_cast<SongHandOver*>(handOver)->render(buffer, frames);
}

bool SongHandOver::offer(SongPlayer* next, int64_t atFrame) {
    // Refuses while any let-go player is still uncollected, which keeps a retired slot free for
    // render and reset to use.
    if (offered_.load(std::memory_order_acquire) || retired_[0].load(std::memory_order_acquire) ||
        retired_[1].load(std::memory_order_acquire))
        return false;
    offeredFrame_ = atFrame;
    offered_.store(next, std::memory_order_release);
    return true;
}

SongPlayer* SongHandOver::retired() {
    for (auto& slot : retired_)
        if (SongPlayer* player = slot.exchange(nullptr, std::memory_order_acq_rel)) return player;
    return nullptr;
}

}  // namespace q3
