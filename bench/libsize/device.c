/* A program that plays through the sound device with libq3play and reads the sync: what the
 * library adds to a demo that leaves the audio to it. The image comes from the command line:
 * make size measures the library, not a song. */
#include "q3play.h"

static unsigned char storage[Q3PLAY_STORAGE_BYTES];

int main(int argc, char **argv) {
    q3play_position position;
    q3play_sync sync;
    q3play *player = q3play_open(storage, sizeof storage, argv[0], (size_t)argc, Q3PLAY_DEVICE_RATE);
    if (!player || !q3play_start(player, 0, 0)) return 1;
    while (!q3play_finished(player)) {
        q3play_read_position(player, &position);
        q3play_read_sync(player, 2, &sync);
    }
    q3play_stop(player);
    q3play_close(player);
    return 0;
}
