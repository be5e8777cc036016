// Build step: writes the small demonstration song that the programs embed.
#include <cstdio>
#include <fstream>

#include "player/SongImageValidator.h"
#include "tools/song/SongImageBuilder.h"

namespace {

using namespace q3;

// Returns a 90-byte patch that is all zeros except the bytes set below; 64 serves as the centre
// value of the pan, transpose and detune bytes.
std::vector<uint8_t> patch(uint8_t oscMode, uint8_t release, uint8_t polyphony) {
    std::vector<uint8_t> p(90, 0);
    p[0] = 64;          // centre pan
    p[1] = 64;          // no transpose
    p[2] = oscMode;     // oscillator 1 mode
    p[4] = 64;          // oscillator 1 transpose
    p[5] = 64;          // oscillator 1 detune
    p[6] = 64;          // oscillator 1 color
    p[7] = 100;         // oscillator 1 level
    p[21] = 127;        // filter 1 cutoff open
    p[32] = 2;          // envelope 1 attack
    p[33] = 60;         // decay
    p[34] = 90;         // sustain
    p[35] = 127;        // sustain time
    p[36] = release;    // release
    p[37] = 100;        // amplify
    p[59] = 100;        // channel volume
    p[66 + 0] = 0;
    p[72 + 0] = 64;     // chorus amount: bypass
    p[88] = polyphony;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 for a usage error and 1 for any build or write failure.
    if (argc != 2) {
        std::fprintf(stderr, "usage: q3demosong OUTPUT\n");
        return 2;
    }
    SongData song;
    song.ticksPerBeat = 128;
    // At 128 ticks per beat, the second tempo starts at tick 2048, after 16 beats, which is where
    // the four bars below end.
    song.tempos = {{0, 400000}, {128 * 16, 350000}};
    const uint8_t melody[] = {69, 72, 76, 74, 72, 71, 69, 64};
    for (int bar = 0; bar < 4; ++bar)
        for (int i = 0; i < 8; ++i) {
            // Each melody note lasts 64 ticks, so eight of them fill a 512-tick bar; for example,
            // bar 1, note 2 starts at 640 and ends at 700.
            const uint32_t t = uint32_t(bar * 8 + i) * 64;
            song.channels[0].notes.push_back({t, melody[i], 100});
            // A velocity of 0 ends the note, leaving a 4-tick gap before the next one.
            song.channels[0].notes.push_back({t + 60, melody[i], 0});
        }
    const uint8_t roots[] = {45, 41, 43, 40};
    for (int bar = 0; bar < 4; ++bar) {
        // The bass plays one root per 512-tick bar and releases it at tick 500 of that bar.
        const uint32_t t = uint32_t(bar) * 512;
        song.channels[1].notes.push_back({t, roots[bar], 110});
        song.channels[1].notes.push_back({t + 500, roots[bar], 0});
    }
    song.channels[1].programs.push_back({0, 1});
    for (int i = 0; i < 4; ++i) {
        song.channels[15].notes.push_back({uint32_t(i) * 512, 57, 90});
        song.channels[15].notes.push_back({uint32_t(i) * 512 + 400, 57, 0});
    }
    song.globals.assign(22, 0);
    song.globals[3] = 40;   // reverb volume
    song.globals[4] = 64;   // delay amount: off
    song.globals[12] = 127; // high cut off
    song.patches = {patch(3, 40, 8), patch(1, 60, 2)};
    song.texts = {"!hEH_ !lOW_ !wER_ !ld_ "};
    try {
        const auto image = buildSongImage(song);
        // The image is checked before anything is written, so an image that fails validation never
        // reaches the output file.
        const auto check = validateSongImage(image.data(), image.size());
        if (!check.ok) {
            std::fprintf(stderr, "q3demosong: built an invalid image: %s\n", check.describe().c_str());
            return 1;
        }
        std::ofstream out(argv[1], std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // The stream's state after the write catches both a file that could not be opened and a
        // failed write.
        if (!out) {
            std::fprintf(stderr, "q3demosong: cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const SongBuildError& e) {
        std::fprintf(stderr, "q3demosong: %s\n", e.what());
        return 1;
    }
    return 0;
}
