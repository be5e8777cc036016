/* q3play.h: the q3 song player and synthesizer as a library for a demo or a game (C99 and C++).
 * Plays a song image held in the caller's memory through the system's sound device or renders it
 * into the caller's own buffers, and tells the caller where the song is and what it just played.
 *
 * Linking: libq3play.a, then on Linux -lasound -lpthread -lm, on Windows -ldsound (mingw-w64).
 * The library allocates nothing: the caller gives the storage (Q3PLAY_STORAGE_BYTES, any address:
 * the library aligns it) and keeps it until q3play_close. It throws nothing and needs no C++
 * runtime: a C program links it with the C compiler. (For that the archive defines the global
 * sized and unsized operator delete, as free(), which its device layers' virtual destructors name;
 * in a C++ program they stand in for the runtime's, matching its malloc-based operator new.)
 *
 * Threads. Each instance has one "control" thread: the one that calls q3play_open, q3play_play,
 * q3play_start, q3play_stop and q3play_close (never two of these at once). q3play_pull runs on
 * the caller's audio thread (pull mode only). The readers (q3play_read_position, q3play_read_sync,
 * q3play_length, q3play_finished) may be called from any thread at any time between open and
 * close; they take the instance's lock, which the rendering holds while it renders a span (up
 * to a few milliseconds), and cost well under a microsecond each in pull mode; with a device,
 * reading the position asks the device where it plays (a system call).
 *
 * Position and sync readings describe the sound being heard, not the sound rendered ahead of the
 * output: with device playback the library asks the device how much it still has to play; in
 * pull mode the caller says so with q3play_set_latency.
 *
 * Channels are numbered 1 to 16, as everywhere in q3 (16 is the speech channel). A channel whose
 * volume is 0 renders nothing audible, but its notes and its level (taken before the volume) are
 * read like any other's: a song can carry a silent sync track on a channel of its own (see README,
 * "q3 in your demo").
 */
#ifndef Q3PLAY_H
#define Q3PLAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of storage one instance needs (q3play_storage_size() says the same at run time). */
#define Q3PLAY_STORAGE_BYTES 8388608u
/* The rate device playback runs at; pull mode takes 8000 to 96468 Hz. */
#define Q3PLAY_DEVICE_RATE 44100
#define Q3PLAY_CHANNELS 16

typedef struct q3play q3play;

/* Where the song is, at the sound being heard. */
typedef struct q3play_position {
    int64_t samples;  /* frames of the song from its start (a start time given to play counts) */
    double seconds;   /* samples / rate */
    double ticks;     /* song ticks (q3play_ticks_per_beat() to a beat), between events interpolated
                         at the tempo in force */
} q3play_position;

/* One channel, at the sound being heard. */
typedef struct q3play_sync {
    int note;             /* key (0..127) of the channel's last note-on, -1 before the first */
    int velocity;         /* its velocity, 1..127 (0 before the first note) */
    int64_t samples_since; /* frames since that note began to sound, -1 before the first */
    double seconds_since;  /* the same in seconds, -1.0 before the first */
    float level_left;      /* the channel's meter: its signal after the strip's effects and before */
    float level_right;     /* its volume, a peak that falls by about 38 dB a second; full scale 1.0 */
} q3play_sync;

/* Q3PLAY_STORAGE_BYTES, for a check against the header the caller compiled with. Any thread. */
size_t q3play_storage_size(void);

/* Opens the song image `image` (`image_bytes` bytes, as `q3 compile` writes it; the caller keeps
 * it until close) in `storage` (not holding an open instance) for rendering at `rate` Hz,
 * stopped at the song's start. Returns the instance (inside `storage`), or NULL when the storage
 * is short, the rate is not one the synthesizer plays or the image's lists and blocks do not lie
 * within its bytes (the image is otherwise trusted: `q3 info` checks one fully). Cost: the
 * synthesizer's set-up (twice) and one walk over the song's events: 30 ms for the three-minute
 * embedded song. Control thread. */
q3play *q3play_open(void *storage, size_t storage_bytes, const void *image, size_t image_bytes,
                    int rate);

/* Stops device playback if it runs and leaves `storage` to the caller. Control thread. */
void q3play_close(q3play *player);

/* Pull mode: sets the song to play from `start_ms` milliseconds on. The following pulls render
 * it. Ignored during device playback (q3play_stop first). Cost: walking the song's events up to
 * that point (3 ms for a minute). Control thread. */
void q3play_play(q3play *player, int32_t start_ms);

/* Pull mode: renders `frames` interleaved stereo float frames (full scale 1.0) into `out`: the
 * song when it plays (rendering runs on past its end: the tail of reverb and delay, then
 * silence), silence when it is stopped. Renders repeat bit for bit, whatever the pull sizes: they
 * are the samples `q3 render --format f32` writes at the same rate. Audio thread; cost: about
 * what real-time playback of a song costs in CPU, no allocation, no system call beyond the
 * instance's lock. */
void q3play_pull(q3play *player, float *out, uint32_t frames);

/* Pull mode: frames between what q3play_pull renders and what is heard (the caller's own
 * output's buffering); the readers subtract it. 0 after open; at most 2 seconds' worth. Any
 * thread. */
void q3play_set_latency(q3play *player, uint32_t frames);

/* Device playback: opens the system's default sound device (ALSA "default", so PipeWire or
 * PulseAudio where they run; DirectSound on Windows) and plays the song from `start_ms` on, from
 * a thread of the library's own. The instance must be opened at Q3PLAY_DEVICE_RATE. `window`:
 * the Windows program's main window (HWND) or NULL; ignored elsewhere. Returns 1 when playback
 * started, 0 when no device could be opened (the instance then stays stopped). Not while
 * already playing. Cost: opening the device (tens of milliseconds). Control thread. */
int q3play_start(q3play *player, int32_t start_ms, void *window);

/* Stops device playback (waits for the library's thread to end: up to one pass, about 21 ms)
 * or, in pull mode, stops the song: pulls then render silence. The readers keep the last
 * position. Control thread. */
void q3play_stop(q3play *player);

/* The position heard now. Any thread. */
void q3play_read_position(q3play *player, q3play_position *out);

/* Channel `channel` (1..16) as heard now; out of range: every field as before the first note.
 * Any thread. */
void q3play_read_sync(q3play *player, int channel, q3play_sync *out);

/* The song's length in frames at the instance's rate: to its last event plus 5 seconds of tail,
 * the length `q3 render` gives it. Any thread. */
int64_t q3play_length(q3play *player);

/* 1 once the position heard has reached q3play_length, else 0. Any thread. */
int q3play_finished(q3play *player);

/* Ticks per beat of the song (the unit of q3play_position.ticks). Any thread. */
uint32_t q3play_ticks_per_beat(q3play *player);

#ifdef __cplusplus
}
#endif

#endif /* Q3PLAY_H */
