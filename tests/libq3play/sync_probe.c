/* sync_probe START_MS SECONDS CHANNEL RECORDING: plays the embedded song from START_MS through the
 * system's sound device with libq3play for SECONDS seconds and logs, every 2 ms, what a demo would
 * read: one line "t0 t1 heard_samples ticks note velocity samples_since level_left level_right
 * recording_bytes t2" for channel CHANNEL, where the readings were taken between t0 and t1 (ns,
 * monotonic clock) and the size of the file RECORDING between t1 and t2 (the sandbox's recorder
 * writes it as the sink plays, which ties the recording's frames to the same clock). Exits 1 when
 * playback does not start. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "q3play.h"

extern const unsigned char q3_song_image[];
extern const unsigned long q3_song_image_size;

static unsigned char storage[Q3PLAY_STORAGE_BYTES];

static long long nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
    q3play *player;
    long long end;
    int channel;
    const struct timespec pause = {0, 2000000};
    if (argc != 5) {
        fprintf(stderr, "usage: sync_probe START_MS SECONDS CHANNEL RECORDING\n");
        return 2;
    }
    channel = atoi(argv[3]);
    player = q3play_open(storage, sizeof storage, q3_song_image, q3_song_image_size, Q3PLAY_DEVICE_RATE);
    if (!player || !q3play_start(player, atoi(argv[1]), NULL)) {
        fprintf(stderr, "sync_probe: playback did not start\n");
        return 1;
    }
    end = nowNs() + (long long)(atof(argv[2]) * 1e9);
    while (nowNs() < end) {
        q3play_position position;
        q3play_sync sync;
        struct stat st;
        long long t0, t1, t2, size = -1;
        t0 = nowNs();
        q3play_read_position(player, &position);
        q3play_read_sync(player, channel, &sync);
        t1 = nowNs();
        if (stat(argv[4], &st) == 0) size = (long long)st.st_size;
        t2 = nowNs();
        printf("%lld %lld %lld %.3f %d %d %lld %.6f %.6f %lld %lld\n", t0, t1, (long long)position.samples,
               position.ticks, sync.note, sync.velocity, (long long)sync.samples_since, sync.level_left,
               sync.level_right, size, t2);
        nanosleep(&pause, NULL);
    }
    q3play_stop(player);
    q3play_close(player);
    return 0;
}
