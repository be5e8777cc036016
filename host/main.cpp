// q3player: plays the embedded song until Escape.
#include "data/EmbeddedSong.h"
#include "player/SongPlayer.h"

namespace {
q3::SongPlayer player;
}

int main() {
    player.timeUnitsPerSecond = 1000;
    player.open(q3::kEmbeddedSong, 44100);
    player.play(0);
    player.close();
    return 0;
}
