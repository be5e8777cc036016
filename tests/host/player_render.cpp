// Renders a song image with an engine compiled as a player built for that song (its features
// header, the players' options), as 32-bit float frames, for the test that compares it with q3 render.
// usage: player_render SONG.img FRAMES OUT.raw
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/RateConstants.h"
#include "player/SongPlayer.h"

namespace {

q3::SongPlayer player;  // the synthesizer's state block is large: static storage, as in the player

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: player_render SONG.img FRAMES OUT.raw\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::fprintf(stderr, "player_render: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> image;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) image.insert(image.end(), chunk, chunk + n);
    std::fclose(in);
    char* end = nullptr;
    const long frames = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || frames < 0 || frames > 3L * 3600 * q3::kBaseRate) {
        std::fprintf(stderr, "player_render: %s is no frame count (0 to 3 hours)\n", argv[2]);
        return 2;
    }
    // As q3 render does: the sample-and-hold seed fixed at 0, the base rate, play from the start.
    player.init();
    player.synth.setFixedSeed(0);
    if (!player.open(image.data(), q3::kBaseRate)) {
        std::fprintf(stderr, "player_render: the player refused %s\n", argv[1]);
        return 1;
    }
    player.play(0);
    FILE* out = std::fopen(argv[3], "wb");
    if (!out) {
        std::fprintf(stderr, "player_render: cannot write %s\n", argv[3]);
        return 1;
    }
    // Pulls of an odd size, unlike the render's: the samples do not depend on the pull size.
    static q3::StereoFrame buffer[997];
    for (long left = frames; left > 0;) {
        const uint32_t n = left < 997 ? static_cast<uint32_t>(left) : 997u;
        player.render(buffer, n, false);
        if (std::fwrite(buffer, sizeof(q3::StereoFrame), n, out) != n) return 1;
        left -= n;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
