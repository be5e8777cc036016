// Whole renders of fixed song images against checksums of the float output they gave when stored:
// any change to the synthesizer's arithmetic or its order shows here, at two rates and two pull
// sizes. The images are kept as fixtures so that later changes to the songs' sources do not move
// the reference.
#include <cstdint>
#include <cstring>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/SongPlayer.h"
#include "tools/q3/RenderCommand.h"
#include "loader/SongFile.h"

namespace q3 {
namespace {

// FNV-1a over the bits of every float of the interleaved output.
uint64_t renderChecksum(const std::vector<uint8_t>& image, const ImageCheck& check, int32_t rate, bool outputPulls) {
    auto player = std::make_unique<SongPlayer>();
    player->init();
    player->synth.setFixedSeed(0);
    EXPECT_TRUE(player->open(image.data(), rate));
    player->play(0);
    const uint64_t total = check.lastEventFrame + 5ull * uint64_t(rate);
    std::vector<StereoFrame> buffer(4096);
    uint64_t hash = 0xcbf29ce484222325ull;
    uint64_t done = 0;
    for (uint64_t pass = 0; done < total; ++pass) {
        // The sound output's pulls, or an odd size that never lines up with a control frame.
        uint64_t n = outputPulls ? outputPullFrames(pass, rate) : 97;
        if (n > total - done) n = total - done;
        player->render(buffer.data(), static_cast<uint32_t>(n), false);
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
        for (size_t i = 0; i < n * sizeof(StereoFrame); ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
        done += n;
    }
    return hash;
}

struct Reference {
    const char* image;  // in tests/synth/fixtures
    uint64_t at44100;
    uint64_t at48000;
};

// song.img: the embedded song; demo.img: data/demo/demo.json; the others: data/quandelibrium.mid
// and the MIDI fixtures of tests/tools compiled through the built-in General MIDI bank
// (`q3 compile FILE.mid -o FILE-gm.img`). The checksums are those of `q3 render --format f32
// --rate RATE` when the images were stored.
const Reference kReferences[] = {
    {"song.img", 0x34da1884769b1df8ull, 0xdc3dbe68ea950abcull},
    {"demo.img", 0xd11cf58782a87bcbull, 0xc5104cfcf9709d5cull},
    {"quandelibrium-gm.img", 0x6ddd18b76e4b2b5eull, 0x5fc0373e9c5c6d17ull},
    {"one_voice-gm.img", 0xfeb40c05e8394c12ull, 0xb1b295ccacf20c7bull},
    {"two_voices-gm.img", 0x2baf8a6f386a1b22ull, 0xe466f3465831bf08ull},
};

class RenderChecksum : public ::testing::TestWithParam<Reference> {};

TEST_P(RenderChecksum, MatchesTheStoredRenderAtBothRatesAndPullSizes) {
    const Reference& ref = GetParam();
    const std::string path = std::string(Q3_SOURCE_DIR) + "/tests/synth/fixtures/" + ref.image;
    for (int32_t rate : {44100, 48000}) {
        const SongFile song = loadSongFile(path, rate);
        const uint64_t expected = rate == 44100 ? ref.at44100 : ref.at48000;
        for (bool outputPulls : {true, false}) {
            const uint64_t actual = renderChecksum(song.bytes, song.check, rate, outputPulls);
            EXPECT_EQ(actual, expected) << std::hex << "0x" << actual << std::dec << " " << ref.image << " at " << rate << " Hz, " << (outputPulls ? "output pulls" : "97-frame pulls");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RenderChecksum, ::testing::ValuesIn(kReferences),
                         [](const auto& info) {
                             std::string name = info.param.image;
                             name = name.substr(0, name.find('.'));
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace q3
