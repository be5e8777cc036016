// The library's C entry points (q3play.h) over LibraryPlayer: storage alignment, argument checks
// and the conversions between the C records and the instance's readings.
#include "libq3play/q3play.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "libq3play/LibraryPlayer.h"

// The C handle holds just the instance, so its size and alignment are the instance's own.
struct q3play {
    q3::LibraryPlayer instance;
};

namespace {

constexpr size_t kAlign = alignof(q3play);
// open pads the storage up to this alignment, so the fixed storage size must cover the record plus
// the largest possible padding.
static_assert(sizeof(q3play) + kAlign <= Q3PLAY_STORAGE_BYTES, "the instance outgrew Q3PLAY_STORAGE_BYTES");

q3::LibraryPlayer& of(q3play* player) { return player->instance; }

}  // namespace

extern "C" {

// Callers provide this many bytes, which already allow for the alignment padding.
size_t q3play_storage_size(void) { return Q3PLAY_STORAGE_BYTES; }

q3play* q3play_open(void* storage, size_t storage_bytes, const void* image, size_t image_bytes, int rate) {
    if (storage == nullptr || image == nullptr) return nullptr;
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage);
    // This is the number of bytes to the next aligned address: with alignment 16 and an address
    // ending in 8, pad is 8. An aligned address gives 0, not 16, because of the outer modulo.
    const size_t pad = (kAlign - address % kAlign) % kAlign;
    // The two-step check keeps storage smaller than the padding from underflowing the subtraction.
    if (storage_bytes < pad || storage_bytes - pad < sizeof(q3play)) return nullptr;
    if (!q3::rateSupported(rate)) return nullptr;
    // The image's lists and blocks are checked against its length before the player reads any of
    // it.
    if (!q3::imageFits(static_cast<const uint8_t*>(image), image_bytes)) return nullptr;
    void* at = static_cast<uint8_t*>(storage) + pad;
    // Zeroed first: the player's records expect the zeroed start that static storage gives.
    std::memset(at, 0, sizeof(q3play));
    q3play* player = new (at) q3play;
    if (!of(player).open(static_cast<const uint8_t*>(image), rate)) {
        // Only the destructor runs; the storage stays the caller's to release.
        player->~q3play();
        return nullptr;
    }
    return player;
}

void q3play_close(q3play* player) {
    if (player == nullptr) return;
    of(player).close();
    // The instance is stopped and closed before destruction, and the storage itself remains the
    // caller's.
    player->~q3play();
}

void q3play_play(q3play* player, int32_t start_ms) { of(player).play(start_ms); }

void q3play_pull(q3play* player, float* out, uint32_t frames) {
    // out is read as StereoFrame records, so it needs room for `frames` of them.
    of(player).pull(reinterpret_cast<q3::StereoFrame*>(out), frames);
}

void q3play_set_latency(q3play* player, uint32_t frames) { of(player).setLatency(frames); }

int q3play_start(q3play* player, int32_t start_ms, void* window) { return of(player).start(start_ms, window) ? 1 : 0; }

void q3play_stop(q3play* player) { of(player).stop(); }

void q3play_read_position(q3play* player, q3play_position* out) {
    q3::LibraryPlayer& p = of(player);
    const int64_t frame = p.heardFrame();
    out->samples = frame;
    // For example, 48000 frames at a rate of 48000 read as 1.0 seconds.
    out->seconds = double(frame) / double(p.player.sampleRate);
    out->ticks = p.tickAt(frame);
}

void q3play_read_sync(q3play* player, int channel, q3play_sync* out) {
    q3::LibraryPlayer& p = of(player);
    // The C interface numbers channels from 1, so channel 1 reads history channel 0. Numbers
    // outside 1 to 16 get the empty defaults.
    const q3::ChannelReading r = p.channelAt(channel - 1, p.heardFrame());
    out->note = r.note;
    out->velocity = r.velocity;
    out->samples_since = r.framesSince;
    // A value of -1 here, as in samples_since, means no kept note-on at or before the heard frame.
    out->seconds_since = r.framesSince < 0 ? -1.0 : double(r.framesSince) / double(p.player.sampleRate);
    out->level_left = r.level[0];
    out->level_right = r.level[1];
}

int64_t q3play_length(q3play* player) { return of(player).lengthFrames; }

// Finished once the heard frame reaches the length, which includes the five-second tail after the
// last event.
int q3play_finished(q3play* player) { return of(player).heardFrame() >= of(player).lengthFrames ? 1 : 0; }

uint32_t q3play_ticks_per_beat(q3play* player) { return of(player).player.ticksPerBeat; }

}  // extern "C"
