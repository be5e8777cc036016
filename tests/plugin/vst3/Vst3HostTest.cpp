// The VST3 plugin in the tests' own host: its class, notes in blocks of any length rendering sample
// for sample as `q3 render` renders a MIDI file of the same notes (as the LV2 and CLAP plugins do),
// and a state that keeps a song's sound when the song's folder moves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/plugin/FrameworkState.h"
#include "tests/plugin/PluginTestFiles.h"
#include "tests/plugin/vst3/Vst3Host.h"

namespace {

using namespace q3test;

constexpr uint32_t kFrames = 60000;  // 1.36 s: the sequence and the release of its last note
constexpr double kSeconds = kFrames / kRate;

// The notes of the shared sequence (VST3 carries notes alone as events).
std::vector<Event> notesOnly() {
    std::vector<Event> out;
    for (const auto& e : kSequence)
        if ((e.bytes[0] & 0xE0) == 0x80) out.push_back(e);
    return out;
}

class Vst3Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("q3-vst3-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

TEST_F(Vst3Plugin, ClassAndVersion) {
    Vst3Host host(Q3_VST3_MODULE);
    ASSERT_TRUE(host.ready);
    EXPECT_STREQ(host.classInfo.name, "q3");
    EXPECT_STREQ(host.classInfo.vendor, "The q3 maintainers");
    EXPECT_STREQ(host.classInfo.version, Q3_VERSION);
    EXPECT_STREQ(host.classInfo.sub_categories, "Instrument|Synth|Stereo");
}

// Whatever blocks the host asks for, the plugin renders what `q3 render` renders of the same notes
// as a MIDI file with the built-in bank, sample for sample.
TEST_F(Vst3Plugin, RendersAsQ3RenderInBlocksOfAnyLength) {
    writeMidiFile(dir / "notes.mid", notesOnly());
    const std::vector<float> builtIn = render(dir / "notes.mid", "", kSeconds, dir / "ref.wav");
    ASSERT_EQ(builtIn.size(), 2 * size_t(kFrames));
    for (uint32_t block : {1u, 64u, 500u, 4096u, 0u}) {
        Vst3Host host(Q3_VST3_MODULE);
        ASSERT_TRUE(host.ready);
        EXPECT_EQ(firstDifference(host.play(messages(notesOnly()), kFrames, block), builtIn), -1) << "block " << block;
    }
}

// A state naming a song file reopens with the song's sound; its saved state keeps the song's
// files, so that with the song's folder moved away it plays the same sound.
TEST_F(Vst3Plugin, StateKeepsTheSongsSoundWhenItsFolderMoves) {
    const fs::path src = dir / "src";
    writeLeadSong(src, "sine");
    const std::vector<Event>& tune = kLeadTune;
    const std::string song = (src / "song.json").string();
    const std::vector<float> songSound = render(song, "", kSeconds, dir / "song.wav");
    std::vector<Message> notes = messages(tune);
    notes.erase(notes.begin());  // the program change: program 0 plays at the start all the same
    std::vector<uint8_t> saved;
    {
        const std::vector<uint8_t> chosen = patchFileState(song);
        Vst3Host host(Q3_VST3_MODULE, 44100, &chosen);
        ASSERT_TRUE(host.ready);
        EXPECT_EQ(firstDifference(host.play(notes, kFrames, 500), songSound), -1);
        saved = host.save();
    }
    ASSERT_FALSE(saved.empty());
    fs::rename(src, dir / "moved");
    Vst3Host reopened(Q3_VST3_MODULE, 44100, &saved);
    ASSERT_TRUE(reopened.ready);
    EXPECT_EQ(firstDifference(reopened.play(notes, kFrames, 500), songSound), -1);
}

}  // namespace
