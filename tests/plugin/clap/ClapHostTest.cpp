// The CLAP plugin in the tests' own host: its descriptor and ports, MIDI in blocks of any length
// rendering sample for sample as `q3 render` renders a MIDI file of the same notes (as the LV2
// plugin does), and a state that keeps a song's sound when the song's folder moves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/plugin/FrameworkState.h"
#include "tests/plugin/PluginTestFiles.h"
#include "tests/plugin/clap/ClapHost.h"

namespace {

using namespace q3test;

constexpr uint32_t kFrames = 60000;  // 1.36 s: the sequence and the release of its last note
constexpr double kSeconds = kFrames / kRate;

class ClapPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("q3-clap-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        writeMidiFile(dir / "notes.mid", kSequence);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

TEST_F(ClapPlugin, DescriptorAndPorts) {
    ClapHost host(Q3_CLAP_MODULE);
    ASSERT_TRUE(host.ready);
    EXPECT_STREQ(host.descriptor->id, "org.q3.instrument");
    EXPECT_STREQ(host.descriptor->name, "q3");
    EXPECT_STREQ(host.descriptor->vendor, "The q3 maintainers");
    EXPECT_STREQ(host.descriptor->version, Q3_VERSION);
    bool instrument = false;
    for (const char* const* f = host.descriptor->features; f && *f; ++f) instrument |= std::string(*f) == CLAP_PLUGIN_FEATURE_INSTRUMENT;
    EXPECT_TRUE(instrument);
    const auto* notes = static_cast<const clap_plugin_note_ports_t*>(host.plugin->get_extension(host.plugin, CLAP_EXT_NOTE_PORTS));
    ASSERT_NE(notes, nullptr);
    ASSERT_EQ(notes->count(host.plugin, true), 1u);
    EXPECT_EQ(notes->count(host.plugin, false), 0u);
    clap_note_port_info_t note{};
    ASSERT_TRUE(notes->get(host.plugin, 0, true, &note));
    EXPECT_NE(note.supported_dialects & CLAP_NOTE_DIALECT_MIDI, 0u);
    const auto* audio = static_cast<const clap_plugin_audio_ports_t*>(host.plugin->get_extension(host.plugin, CLAP_EXT_AUDIO_PORTS));
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->count(host.plugin, true), 0u);
    ASSERT_EQ(audio->count(host.plugin, false), 1u);
    clap_audio_port_info_t port{};
    ASSERT_TRUE(audio->get(host.plugin, 0, false, &port));
    EXPECT_EQ(port.channel_count, 2u);
}

// Whatever blocks the host asks for, the plugin renders what `q3 render` renders of the same notes
// as a MIDI file with the built-in bank, sample for sample; at another rate too.
TEST_F(ClapPlugin, RendersAsQ3RenderInBlocksOfAnyLength) {
    const std::vector<float> builtIn = render(dir / "notes.mid", "", kSeconds, dir / "ref.wav");
    ASSERT_EQ(builtIn.size(), 2 * size_t(kFrames));
    for (uint32_t block : {1u, 64u, 500u, 4096u, 0u}) {
        ClapHost host(Q3_CLAP_MODULE);
        ASSERT_TRUE(host.ready);
        EXPECT_EQ(firstDifference(host.play(messages(kSequence), kFrames, block), builtIn), -1) << "block " << block;
    }
    // 48 kHz: the sound is made again for the rate the host activates the plugin at.
    const std::string command = std::string(Q3_TOOL) + " render " + (dir / "notes.mid").string() +
                                " --rate 48000 --format f32 --seconds 1 -o " + (dir / "48k.wav").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream f(dir / "48k.wav", std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ClapHost host(Q3_CLAP_MODULE, 48000);
    ASSERT_TRUE(host.ready);
    // The notes at 48 kHz: each tick of 64 is 3200 frames.
    std::vector<Message> at48k;
    for (const auto& e : kSequence) at48k.push_back({e.tick / 64 * 3200, e.bytes});
    const std::vector<float> played = host.play(at48k, 48000, 500);
    std::vector<float> expected(played.size());
    ASSERT_GE(raw.size(), expected.size() * 4);
    std::memcpy(expected.data(), raw.data() + raw.size() - expected.size() * 4, expected.size() * 4);
    EXPECT_EQ(firstDifference(played, expected), -1);
}

// A state naming a song file (a host's session) reopens with the song's sound; its saved state
// keeps the song's files, so that with the song's folder moved away it plays the same sound.
TEST_F(ClapPlugin, StateKeepsTheSongsSoundWhenItsFolderMoves) {
    const fs::path src = dir / "src";
    writeLeadSong(src, "sine");
    const std::vector<Event>& tune = kLeadTune;
    const std::string song = (src / "song.json").string();
    const std::vector<float> songSound = render(song, "", kSeconds, dir / "song.wav");
    ASSERT_NE(firstDifference(songSound, render(src / "notes.mid", "", kSeconds, dir / "piano.wav")), -1);
    std::vector<uint8_t> saved;
    {
        const std::vector<uint8_t> chosen = patchFileState(song);
        ClapHost host(Q3_CLAP_MODULE, 44100, &chosen);
        ASSERT_TRUE(host.ready);
        EXPECT_EQ(firstDifference(host.play(messages(tune), kFrames, 500), songSound), -1);
        saved = host.save();
    }
    ASSERT_FALSE(saved.empty());
    fs::rename(src, dir / "moved");
    ClapHost reopened(Q3_CLAP_MODULE, 44100, &saved);
    ASSERT_TRUE(reopened.ready);
    EXPECT_EQ(firstDifference(reopened.play(messages(tune), kFrames, 500), songSound), -1);
    // Saved again, the state still holds the song's files.
    const std::vector<uint8_t> again = reopened.save();
    ClapHost third(Q3_CLAP_MODULE, 44100, &again);
    ASSERT_TRUE(third.ready);
    EXPECT_EQ(firstDifference(third.play(messages(tune), kFrames, 500), songSound), -1);
}

}  // namespace
