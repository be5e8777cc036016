#pragma once
// The render callback of `q3 play`: plays one song player and, when another thread offers a new
// one (a reloaded song, already seeked to a song position ahead), hands the output over to it at
// exactly that position, without a lock or a wait on the audio thread.
#include <atomic>
#include <cstdint>

#include "base/StereoFrame.h"
#include "player/SongPlayer.h"

namespace q3 {

class SongHandOver {
public:
    // Before the output starts, or under the output's lock: `player` plays on from song frame
    // `songFrame` (where its play() put it). An offer still waiting is dropped (see retired()).
    void reset(SongPlayer* player, int64_t songFrame);

    // On the audio thread (as the output's render callback): renders `frames` frames. An offered
    // player takes over at its frame: the frames before come from the old one, the rest from it.
    void render(StereoFrame* buffer, uint32_t frames);
    static void renderCallback(void* handOver, StereoFrame* buffer, uint32_t frames);

    // From one other thread: `next`, played from song frame `atFrame`, takes over once the song
    // reaches that frame. Only one offer waits at a time: false (and nothing changes) while one does.
    bool offer(SongPlayer* next, int64_t atFrame);
    // From the same thread: the player that was let go, now the caller's to free: the old one after
    // a hand-over, or the offered one when the song had already passed its frame or was reset.
    SongPlayer* retired();
    // Whether an offer is still waiting.
    bool offerWaiting() const { return offered_.load(std::memory_order_acquire) != nullptr; }

    // The song frame the next render starts at, and the player playing; read them on the audio
    // thread or under the output's lock (the frame may be read at any time, a moment old).
    int64_t songFrame() const { return songFrame_.load(std::memory_order_relaxed); }
    SongPlayer* current() const { return current_; }

private:
    void retire(SongPlayer* player);

    SongPlayer* current_ = nullptr;
    std::atomic<int64_t> songFrame_{0};
    std::atomic<SongPlayer*> offered_{nullptr};
    int64_t offeredFrame_ = 0;  // written before offered_ is published
    std::atomic<SongPlayer*> retired_[2] = {nullptr, nullptr};  // let go, not yet collected
};

}  // namespace q3
