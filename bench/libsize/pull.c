/* A program that renders through libq3play into its own buffers (pull mode) and reads the sync:
 * what the library adds to a program that has its own audio output. The image comes from the
 * command line: make size measures the library, not a song. */
#include "q3play.h"

static unsigned char storage[Q3PLAY_STORAGE_BYTES];
static float frames[2 * 1024];

int main(int argc, char **argv) {
    q3play_position position;
    q3play_sync sync;
    q3play *player = q3play_open(storage, sizeof storage, argv[0], (size_t)argc, 44100);
    if (!player) return 1;
    q3play_play(player, 0);
    q3play_pull(player, frames, 1024);
    q3play_read_position(player, &position);
    q3play_read_sync(player, 2, &sync);
    q3play_close(player);
    return sync.note;
}
