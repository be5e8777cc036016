/* pull_test REFERENCE.raw [IMAGE SILENT_CHANNEL]: links libq3play into a C program, opens the
 * embedded song image (or the song image file IMAGE) and pulls the whole song (to q3play_length)
 * in pulls of changing sizes, comparing every sample bit for bit with REFERENCE.raw, the song as
 * `q3 render --format f32 -o REFERENCE.raw` wrote it. Also checks, along the way, the position
 * (samples, seconds and ticks) with a set latency, and that each channel's sync reading names a
 * note-on that began where the position says. With SILENT_CHANNEL (a channel whose volume is 0:
 * a sync track), that channel must read notes and show a level (the meters read the channel
 * before its volume). Exits 0 when everything agrees, 1 with a message naming the first
 * difference. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "q3play.h"

extern const unsigned char q3_song_image[];
extern const unsigned long q3_song_image_size;

static unsigned char storage[Q3PLAY_STORAGE_BYTES];
static unsigned char fileImage[1 << 20];
static float pulled[2 * 8192];
static float expected[2 * 8192];

static int fail(const char *what) {
    fprintf(stderr, "FAIL: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    static const uint32_t pulls[] = {1, 7, 128, 4096, 441, 8192, 2, 1000, 127, 3333};
    const int rate = 44100;
    const uint32_t latency = 5000;
    q3play *player;
    FILE *reference;
    int64_t length, done = 0;
    size_t k = 0;
    int channelsWithNotes = 0, c;
    int64_t firstNoteAt[Q3PLAY_CHANNELS + 1];
    double lastTickReading = -1.0;
    q3play_position before = {0, 0.0, 0.0}, after = {0, 0.0, 0.0}; /* the readings around 60 s */
    const unsigned char *image = q3_song_image;
    unsigned long imageSize = q3_song_image_size;
    int silent = 0, silentNotes = 0, silentLevel = 0;

    if (argc != 2 && argc != 4) return fail("usage: pull_test REFERENCE.raw [IMAGE SILENT_CHANNEL]");
    if (argc == 4) {
        FILE *f = fopen(argv[2], "rb");
        if (!f) return fail("cannot open the image");
        imageSize = (unsigned long)fread(fileImage, 1, sizeof fileImage, f);
        fclose(f);
        image = fileImage;
        silent = atoi(argv[3]);
    }
    reference = fopen(argv[1], "rb");
    if (!reference) return fail("cannot open the reference");
    if (q3play_storage_size() != Q3PLAY_STORAGE_BYTES) return fail("storage size disagrees with the header");
    if (q3play_open(storage, 1000, image, imageSize, rate))
        return fail("opened in too little storage");
    if (q3play_open(storage, sizeof storage, image, imageSize / 2, rate))
        return fail("opened a truncated image");
    if (q3play_open(storage, sizeof storage, image, imageSize, 4000))
        return fail("opened at a rate the synthesizer does not play");
    /* Any address: the library aligns the instance itself. */
    player = q3play_open(storage + 3, sizeof storage - 3, image, imageSize, rate);
    if (!player) return fail("q3play_open refused the embedded song");
    length = q3play_length(player);
    if (length <= 5 * rate) return fail("the song's length is no longer than its tail");

    /* Stopped: silence, and the position stays at the start. */
    q3play_pull(player, pulled, 64);
    for (c = 0; c < 128; ++c)
        if (pulled[c] != 0.0f) return fail("a stopped instance rendered sound");

    for (c = 0; c <= Q3PLAY_CHANNELS; ++c) firstNoteAt[c] = -1;
    q3play_set_latency(player, latency);
    q3play_play(player, 0);
    while (done < length) {
        uint32_t n = pulls[k++ % (sizeof pulls / sizeof pulls[0])];
        q3play_position position;
        if ((int64_t)n > length - done) n = (uint32_t)(length - done);
        q3play_pull(player, pulled, n);
        if (fread(expected, 8, n, reference) != n) return fail("the reference ends before the song's length");
        if (memcmp(pulled, expected, 8u * n) != 0) {
            uint32_t i;
            for (i = 0; i < 2 * n && pulled[i] == expected[i]; ++i) {}
            fprintf(stderr, "FAIL: sample %lld (%s) is %.9g, the render has %.9g\n", (long long)(done + i / 2),
                    i % 2 ? "right" : "left", pulled[i], expected[i]);
            return 1;
        }
        done += n;

        q3play_read_position(player, &position);
        {
            const int64_t heard = done > (int64_t)latency ? done - latency : 0;
            if (position.samples != heard) {
                fprintf(stderr, "FAIL: position %lld after %lld frames with latency %u\n", (long long)position.samples,
                        (long long)done, latency);
                return 1;
            }
            if (position.seconds != (double)heard / rate) return fail("seconds disagree with samples");
            if (position.ticks < lastTickReading) return fail("the tick position went back");
            if (position.samples <= 60 * rate) before = position;
            else if (after.samples == 0) after = position;
            lastTickReading = position.ticks;
        }
        for (c = 1; c <= Q3PLAY_CHANNELS; ++c) {
            q3play_sync sync;
            q3play_read_sync(player, c, &sync);
            if (sync.note < 0) {
                if (sync.samples_since != -1 || sync.velocity != 0) return fail("a reading without a note has values");
                if (firstNoteAt[c] >= 0) return fail("a channel's note reading disappeared");
                continue;
            }
            if (sync.note > 127 || sync.velocity < 1 || sync.velocity > 127) return fail("a note reading out of range");
            if (sync.samples_since < 0 || sync.samples_since > position.samples)
                return fail("a note began after the position or before the song");
            if (sync.seconds_since != (double)sync.samples_since / rate) return fail("seconds since disagree");
            if (firstNoteAt[c] < 0) {
                firstNoteAt[c] = position.samples - sync.samples_since;
                ++channelsWithNotes;
            }
            if (c == silent) {
                if (silentNotes == 0) ++silentNotes;
                if (sync.level_left > 0.01f || sync.level_right > 0.01f) silentLevel = 1;
            }
            if (!(sync.level_left >= 0.0f && sync.level_left < 8.0f && sync.level_right >= 0.0f &&
                  sync.level_right < 8.0f))
                return fail("a level reading out of range");
        }
    }
    if (fread(expected, 8, 1, reference) != 0) return fail("the reference runs on past the song's length");
    if (channelsWithNotes == 0) return fail("no channel ever read a note");
    if (silent && silentNotes == 0) return fail("the silent channel read no note");
    if (silent && !silentLevel) return fail("the silent channel never showed a level");
    if (q3play_finished(player)) return fail("finished while the latency still holds the end");
    q3play_set_latency(player, 0);
    if (!q3play_finished(player)) return fail("not finished at the song's length");
    if (after.samples != 0) {
        /* A start at 60 s: the position starts there, at the tick the whole run passed there. */
        q3play_position position;
        const double expectedTicks =
            before.ticks + (after.ticks - before.ticks) * (double)(60 * rate - before.samples) /
                               (double)(after.samples - before.samples);
        q3play_play(player, 60000);
        q3play_read_position(player, &position);
        if (position.samples != 60 * rate || position.ticks < expectedTicks - 0.5 ||
            position.ticks > expectedTicks + 0.5) {
            fprintf(stderr, "FAIL: a start at 60 s reads %lld samples, %.3f ticks; the whole run passed %.3f\n",
                    (long long)position.samples, position.ticks, expectedTicks);
            return 1;
        }
    }
    q3play_stop(player);
    q3play_pull(player, pulled, 64);
    for (c = 0; c < 128; ++c)
        if (pulled[c] != 0.0f) return fail("a stopped song rendered sound");
    printf("%lld frames bit-identical with the render; %d channels read notes; %.1f ticks (%u per beat) at the end\n",
           (long long)done, channelsWithNotes, lastTickReading, q3play_ticks_per_beat(player));
    q3play_close(player);
    return 0;
}
