// The q3 program as a musician uses it, one table of command lines per family: every kind of
// song file in, every output form out, the render's summary, the image's sizes, the messages.
#include <ebur128.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>

#include "../TestSongs.h"
#include "Q3Run.h"
#include "song/MidiFile.h"

namespace q3 {
namespace {

namespace fs = std::filesystem;
using test::runQ3;
using test::TempDir;

const std::string kDemo = std::string(Q3_SOURCE_DIR) + "/data/demo/demo.json";

struct Audio {
    int rate = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved stereo
    size_t frames() const { return samples.size() / 2; }
};

Audio readAudio(const std::string& path, int rawRate = 0) {
    SF_INFO info{};
    if (rawRate) {
        info.samplerate = rawRate;
        info.channels = 2;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16;
    }
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (!f) return {};
    Audio a{info.samplerate, info.format, std::vector<float>(size_t(info.frames) * 2)};
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    a.samples.resize(size_t(sf_readf_float(f, a.samples.data(), info.frames)) * 2);
    sf_close(f);
    return a;
}

double lufs(const Audio& a) {
    ebur128_state* st = ebur128_init(2, unsigned(a.rate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, a.samples.data(), a.frames());
    double l = 0;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

float maxDifference(const Audio& a, const Audio& b) {
    EXPECT_EQ(a.samples.size(), b.samples.size());
    float d = 0;
    for (size_t i = 0; i < std::min(a.samples.size(), b.samples.size()); ++i) d = std::max(d, std::abs(a.samples[i] - b.samples[i]));
    return d;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A MIDI file of tempo events only, ending at tick 1920 (4 s at 60 beats per minute).
std::vector<uint8_t> noNotesMidi() {
    const std::vector<uint8_t> track = {0, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40, 0x8F, 0x00, 0xFF, 0x2F, 0};
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0,
                              static_cast<uint8_t>(track.size())};
    f.insert(f.end(), track.begin(), track.end());
    return f;
}

TEST(Q3CommandLine, EveryCommandTakesImagesMidiAndSongFilesByTheirContent) {
    TempDir dir;
    ASSERT_EQ(runQ3("compile " + kDemo + " -o " + dir / "demo.img").status, 0);
    fs::copy_file(dir / "demo.img", dir / "demo.json.bin");  // the name says nothing; the content does
    fs::copy_file(std::string(Q3_SOURCE_DIR) + "/data/demo/demo.mid", dir / "demo.dat");
    writeBytes(dir / "silent.mid", noNotesMidi());
    std::ofstream(dir / "notes.txt") << "a shopping list\n";
    struct Case {
        std::string file;
        int status;
        std::string info;  // a part of what `q3 info` prints
    } cases[] = {
        {kDemo, 0, "1:   90 bytes  triangle bass"},
        {dir / "demo.json.bin", 0, "0:   90 bytes  sine lead"},  // names kept in the image's chunk
        {dir / "demo.dat", 0, "0:  126 bytes  acoustic-grand-piano"},  // a MIDI file gets the bank's patch names
        {dir / "silent.mid", 0, "duration        4.000 s"},
        {dir / "notes.txt", 1, dir / "notes.txt" + ": not a song image, MIDI file or song file"},
    };
    for (const auto& c : cases) {
        const auto info = runQ3("info " + c.file);
        EXPECT_EQ(info.status, c.status) << c.file << "\n" << info.out;
        EXPECT_NE(info.out.find(c.info), std::string::npos) << c.file << "\n" << info.out;
        const auto render = runQ3("render " + c.file + " -o " + dir / "out.wav");
        EXPECT_EQ(render.status, c.status) << c.file << "\n" << render.out;
        EXPECT_EQ(fs::exists(dir / "out.wav"), c.status == 0) << c.file;
        if (c.file == dir / "silent.mid") {
            const Audio a = readAudio(dir / "out.wav");
            EXPECT_EQ(a.frames(), 9u * 44100u);  // its 4 seconds and the 5-second tail
            EXPECT_LT(*std::max_element(a.samples.begin(), a.samples.end()), 1e-4f);
        }
        fs::remove(dir / "out.wav");
    }
    // The song file, its image and the image's sources all give one song.
    const auto song = runQ3("render " + kDemo + " --seconds 2 --format f32 -o " + dir / "a.wav");
    ASSERT_EQ(runQ3("render " + dir / "demo.img --seconds 2 --format f32 -o " + dir / "b.wav").status, 0);
    EXPECT_EQ(maxDifference(readAudio(dir / "a.wav"), readAudio(dir / "b.wav")), 0.0f);
    // Every channel of the demo starts with its program: the compiler has nothing to say.
    EXPECT_EQ(song.out.find("warning"), std::string::npos) << song.out;
    ASSERT_EQ(runQ3("decompile " + dir / "demo.img -o " + dir / "src").status, 0);
    std::ifstream patch(dir / "src/patches/01.json");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(patch), {}).find("\"name\": \"triangle bass\""), std::string::npos);
    const auto again = runQ3("compile " + dir / "demo.img -o " + dir / "x.img");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("demo.img: is a song image already; 'q3 decompile"), std::string::npos) << again.out;
}

TEST(Q3CommandLine, OutputFormatsPipeGainNormalisationAndStems) {
    TempDir dir;
    const std::string song = kDemo + " --seconds 3 ";
    ASSERT_EQ(runQ3("render " + song + "--format f32 -o " + dir / "ref.wav").status, 0);
    const Audio ref = readAudio(dir / "ref.wav");
    ASSERT_EQ(ref.frames(), 3u * 44100u);
    // Opus renders at 48000 Hz: its loudness is compared with the song's render at that rate (the
    // demo's voice measures 1.4 dB louder there than at 44100 Hz).
    ASSERT_EQ(runQ3("render " + song + "--rate 48000 --format f32 -o " + dir / "ref48.wav").status, 0);
    const Audio ref48 = readAudio(dir / "ref48.wav");
    struct Case {
        std::string file, format;
        int type;         // libsndfile's format word read back
        float tolerance;  // against the f32 render; 0 for lossy formats, compared by loudness
    } cases[] = {
        {"s16.wav", "s16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5f / 32768},
        {"s24.wav", "s24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.5f / 8388608},
        {"s16.flac", "s16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.5f / 32768},
        {"s24.flac", "s24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0.5f / 8388608},
        {"f32.aiff", "f32", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0.0f},
        {"vorbis.ogg", "s16", SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1},
        {"opus.opus", "s16", SF_FORMAT_OGG | SF_FORMAT_OPUS, -1},
        {"layer3.mp3", "s16", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, -1},
    };
    for (const auto& c : cases) {
        const auto r = runQ3("render " + song + "--format " + c.format + " -o " + dir / c.file);
        ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out;
        const Audio a = readAudio(dir / c.file);
        EXPECT_EQ(a.format, c.type) << c.file;
        if (c.tolerance >= 0) EXPECT_LE(maxDifference(a, ref), c.tolerance + 1e-9f) << c.file;
        else EXPECT_NEAR(lufs(a), lufs(a.rate == 48000 ? ref48 : ref), 0.5) << c.file;
    }
    ASSERT_EQ(runQ3("render " + song + "-o " + dir / "pcm.raw").status, 0);
    EXPECT_LE(maxDifference(readAudio(dir / "pcm.raw", 44100), ref), 0.5f / 32768 + 1e-9f);

    // A WAV stream on standard output, and nothing else there: the pipe's bytes are the file's.
    ASSERT_EQ(std::system((std::string(Q3_BINARY_DIR) + "/q3 render " + song + "-o - 2>/dev/null | cat > " + dir / "piped.wav").c_str()), 0);
    EXPECT_EQ(fs::file_size(dir / "piped.wav"), 44 + 4 * ref.frames());
    EXPECT_EQ(maxDifference(readAudio(dir / "piped.wav"), readAudio(dir / "s16.wav")), 0.0f);

    // Gain scales the synthesizer's floats; normalisation meets its target as libebur128 measures it.
    ASSERT_EQ(runQ3("render " + song + "--format f32 --gain -6 -o " + dir / "gain.wav").status, 0);
    const Audio gained = readAudio(dir / "gain.wav");
    const float g = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    float worst = 0;
    for (size_t i = 0; i < ref.samples.size(); ++i) worst = std::max(worst, std::abs(gained.samples[i] - ref.samples[i] * g));
    EXPECT_EQ(worst, 0.0f);
    ASSERT_EQ(runQ3("render " + song + "--format f32 --normalize -23 -o " + dir / "norm.wav").status, 0);
    EXPECT_NEAR(lufs(readAudio(dir / "norm.wav")), -23.0, 0.05);

    // Stems: one per channel that plays, plus the returns; summed they give the mix.
    const auto stems = runQ3("render " + song + "--format f32 --stems " + dir / "stems -o " + dir / "mix.wav");
    ASSERT_EQ(stems.status, 0) << stems.out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "stems")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"channel-01.wav", "channel-02.wav", "channel-16.wav", "returns.wav"}));
    Audio sum = readAudio(dir / "mix.wav");
    EXPECT_EQ(maxDifference(sum, ref), 0.0f);
    for (const auto& n : names) {
        const Audio s = readAudio(dir / ("stems/" + n));
        for (size_t i = 0; i < sum.samples.size(); ++i) sum.samples[i] -= s.samples[i];
    }
    EXPECT_LT(*std::max_element(sum.samples.begin(), sum.samples.end()), 1e-6f);
    EXPECT_GT(*std::min_element(sum.samples.begin(), sum.samples.end()), -1e-6f);
    // Solo and mute take channels by the numbers info shows.
    ASSERT_EQ(runQ3("render " + song + "--format f32 --solo 2 -o " + dir / "solo.wav").status, 0);
    ASSERT_EQ(runQ3("render " + song + "--format f32 --mute 1,16 -o " + dir / "mute.wav").status, 0);
    EXPECT_EQ(maxDifference(readAudio(dir / "solo.wav"), readAudio(dir / "mute.wav")), 0.0f);
    EXPECT_GT(maxDifference(readAudio(dir / "solo.wav"), ref), 0.01f);
}

// The summary counts what the sample type does with samples past full scale: 16 bits clamp at
// +-32600 of 32768, 24 bits at full scale, floats keep them (counted as beyond full scale, no clip).
// Its loudness figure comes with --loudness (or --normalize) only.
TEST(Q3CommandLine, SummaryLineReportsWhatTheFileHolds) {
    TempDir dir;
    for (const std::string gain : {"0", "24"}) {
        const auto r = runQ3("render " + kDemo + " --seconds 3 --format f32 --loudness --gain " + gain + " -o " + dir / "x.wav");
        ASSERT_EQ(r.status, 0) << r.out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("x.wav: 0:03.0 at 44100 Hz, peak (-?[0-9.]+) dBFS, (-?[0-9.]+) LUFS, ([0-9]+) samples beyond full scale")))
            << r.out;
        const Audio a = readAudio(dir / "x.wav");
        float peak = 0;
        uint64_t beyond = 0, clamped16 = 0, clamped24 = 0;
        for (float s : a.samples) {
            peak = std::max(peak, std::abs(s));
            beyond += std::abs(s) > 1.0f;
            clamped16 += std::abs(std::nearbyint(double(s) * 32768.0)) > 32600.0;
            const double v = std::nearbyint(double(s) * 8388608.0);
            clamped24 += v > 8388607.0 || v < -8388608.0;
        }
        EXPECT_NEAR(std::stod(m[1]), 20 * std::log10(peak), 0.051) << gain;
        EXPECT_NEAR(std::stod(m[2]), lufs(a), 0.051) << gain;
        EXPECT_EQ(std::stoull(m[3]), beyond) << gain;
        EXPECT_EQ(r.out.find("clamp"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("warning: " + std::to_string(beyond) + " samples lie beyond full scale; the file keeps them") !=
                      std::string::npos,
                  beyond > 0)
            << r.out;
        const struct {
            const char* format;
            uint64_t clamped;
            const char* warning;
        } integers[] = {{"s16", clamped16, " samples reach the 16-bit clamp (+-32600 of 32768) and clip"},
                        {"s24", clamped24, " samples reach the 24-bit clamp (full scale) and clip"}};
        for (const auto& i : integers) {
            const auto p = runQ3("render " + kDemo + " --seconds 3 --format " + i.format + " --gain " + gain + " -o " + dir / "p.wav");
            ASSERT_EQ(p.status, 0) << p.out;
            EXPECT_NE(p.out.find(", " + std::to_string(i.clamped) + " samples clamped"), std::string::npos) << p.out;
            EXPECT_EQ(p.out.find("LUFS"), std::string::npos) << "measured without --loudness: " << p.out;
            EXPECT_EQ(p.out.find("warning: " + std::to_string(i.clamped) + i.warning) != std::string::npos, i.clamped > 0)
                << p.out;
        }
        if (gain == "24") {
            EXPECT_GT(clamped16, clamped24);
            EXPECT_GT(beyond, 0u);
        }
    }
}

// Info and render name the notes that found no voice: two overlapping notes on a channel of
// polyphony 1 (the second steals the first at 1 s), and of polyphony 2 (nothing is stolen).
TEST(Q3CommandLine, InfoAndRenderReportNotesWithoutAVoice) {
    TempDir dir;
    // 60 beats per minute, 480 ticks per beat: note 60 from 0 s, note 64 from 1 s, both off at 2 s.
    const std::vector<uint8_t> track = {0, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40, 0, 0x90, 60, 100, 0x83, 0x60, 0x90, 64, 100,
                                        0x83, 0x60, 0x80, 60, 0, 0, 0x80, 64, 0, 0, 0xFF, 0x2F, 0};
    std::vector<uint8_t> midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0,
                                 static_cast<uint8_t>(track.size())};
    for (const uint8_t b : track) midi.push_back(b);
    writeBytes(dir / "two.mid", midi);
    for (const int polyphony : {1, 2}) {
        const std::string song = dir / ("poly" + std::to_string(polyphony) + ".json");
        std::ofstream(song) << "{\"midi\": \"two.mid\", \"patches\": [{\"polyphony\": " << polyphony << "}]}";
        const bool steals = polyphony == 1;
        const auto info = runQ3("info " + song);
        ASSERT_EQ(info.status, 0) << info.out;
        // The MIDI file has no program change: the compiler says so once for the channel.
        const std::string unset = "two.mid: channel 1 plays patch 0: no program change before its first note";
        ASSERT_NE(info.out.find(unset), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find(unset, info.out.find(unset) + 1), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("channel 1: 1 stolen while sounding, 0 release tails cut, 0 dropped; at 0:01.0") !=
                      std::string::npos,
                  steals)
            << info.out;
        EXPECT_EQ(info.out.find("every note finds a voice") != std::string::npos, !steals) << info.out;
        const std::string out = runQ3("info --json " + song).out;  // the compiler's warnings come first
        const auto json = nlohmann::json::parse(out.substr(out.find("\n{") + 1));
        ASSERT_EQ(json["voiceShortage"].size(), steals ? 1u : 0u) << json.dump();
        if (steals) {
            EXPECT_EQ(json["voiceShortage"][0]["channel"], 1);
            EXPECT_EQ(json["voiceShortage"][0]["stolen"], 1);
            EXPECT_NEAR(json["voiceShortage"][0]["at"][0]["seconds"].get<double>(), 1.01, 0.011);
        }
        // A render from 0:00.5 gives the song's own times.
        const auto render = runQ3("render " + song + " --start 0.5 -o " + dir / "out.wav");
        ASSERT_EQ(render.status, 0) << render.out;
        EXPECT_EQ(render.out.find("notes without a voice of their own: channel 1: 1 stolen while sounding, 0 release "
                                  "tails cut, 0 dropped; at 0:01.0") != std::string::npos,
                  steals)
            << render.out;
    }
}

TEST(Q3CommandLine, InfoSizesAddUpToTheImage) {
    TempDir dir;
    ASSERT_EQ(runQ3("compile " + kDemo + " -o " + dir / "demo.img").status, 0);
    std::vector<size_t> weights;
    for (const std::string& file : {std::string(), dir / "demo.img"}) {
        const auto r = runQ3("info --json --sizes " + file);
        ASSERT_EQ(r.status, 0) << r.out;
        const auto j = nlohmann::json::parse(r.out);
        size_t sum = 0;
        for (const auto& part : j["sizes"]) {
            sum += part["bytes"].get<size_t>();
            EXPECT_GT(part["xz"].get<size_t>(), 0u);
        }
        EXPECT_EQ(sum, j["bytes"].get<size_t>()) << file;
        EXPECT_LT(j["xzBytes"].get<size_t>(), sum) << file;
        const bool named = !file.empty();
        EXPECT_EQ(j["sizes"].back()["part"] == "patch names", named) << r.out;
        // Notes are counted once each, not as note-on and note-off; channels are numbered 1 to 16;
        // each channel names the patches it plays (patch 0 before any program change).
        if (named) {
            EXPECT_EQ(j["channels"][1], nlohmann::json::parse(R"({"channel": 2, "notes": 4, "programs": 1,
                "pitchBends": 0, "controllers": [0, 0, 0, 0, 0, 0, 0],
                "patches": [{"program": 1, "name": "triangle bass"}]})"));
            EXPECT_EQ(j["channels"][0]["patches"], nlohmann::json::parse(R"([{"program": 0, "name": "sine lead"}])"));
            const std::string text = runQ3("info " + file).out;
            EXPECT_NE(text.find("  0 0 0 0 0 0 0  1 \"triangle bass\"\n"), std::string::npos) << text;
        }
        EXPECT_EQ(j["tempos"][0]["timeSignature"], "4/4");
        // A player built for the song: what it carries, leaves out and would weigh.
        const auto& player = j["player"];
        const auto leaves = player["leavesOut"].get<std::vector<std::string>>();
        EXPECT_EQ(std::count(leaves.begin(), leaves.end(), "oscillator fm"), named ? 1 : 0) << r.out;
        EXPECT_EQ(std::count(leaves.begin(), leaves.end(), "speech voice"), 0) << r.out;
        EXPECT_GT(player["packedSongBytes"].get<size_t>(), 0u);
        EXPECT_LT(player["packedSongBytes"].get<size_t>(), j["bytes"].get<size_t>());
        weights.push_back(player["i686Bytes"].get<size_t>());
    }
    // The demo reaches less than the embedded song and is shorter: its player weighs less.
    ASSERT_EQ(weights.size(), 2u);
    EXPECT_LT(weights[1], weights[0]);
}

TEST(Q3CommandLine, MessagesAndExitCodes) {
    TempDir dir;
    std::ofstream(dir / "text.img") << "{ \"not\": \"a song\" }";
    std::ofstream(dir / "key.json") << "{\"" << std::string(1 << 20, 'k') << "\": 1}";
    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"rendr", 2, "q3: unknown command 'rendr'; the commands are render, play, live, info, compile and decompile"},
        {"--version", 0, "q3 0.1.0"},
        {"render --seconds -1 -o " + dir / "a.wav", 2, "--seconds"},
        {"render --gain 100 -o " + dir / "a.wav", 2, "--gain"},
        {"render --normalize -16 --gain 3 -o " + dir / "a.wav", 2, "excludes"},
        {"render --solo 17 -o " + dir / "a.wav", 2, "--solo 17: expected channel numbers 1 to 16"},
        {"render --start 1:75 -o " + dir / "a.wav", 2, "minutes:seconds"},
        {"render -o " + dir / "a.mid", 2, "a.mid: cannot write .mid files; the extension sets the format: .wav, .flac"},
        {"render --format f32 -o " + dir / "a.flac", 2, "--format f32: .flac files cannot hold that sample type"},
        {"render -o " + dir / "nodir/a.wav", 1, "a.wav: cannot write: the folder " + dir / "nodir" + " does not exist"},
        {"render " + dir / "text.img -o " + dir / "a.wav", 1, "text.img: /not: unknown key \"not\"; allowed: title"},
        // Input echoed in a message is cut short.
        {"render " + dir / "key.json -o " + dir / "a.wav", 1,
         "key.json: /" + std::string(64, 'k') + "... (1048576 bytes): unknown key \"" + std::string(64, 'k') +
             "... (1048576 bytes)\"; allowed: title"},
        // Rates an encoder does not take are refused up front, naming those it takes.
        {"render --rate 44100 -o " + dir / "a.opus", 2, "--rate 44100: .opus files take 8000, 12000, 16000, 24000 or 48000 Hz"},
        {"render --rate 96000 -o " + dir / "a.mp3", 2,
         "--rate 96000: .mp3 files take 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz"},
        {"render --rate 96468 -o " + dir / "a.flac", 2, "--rate 96468: .flac files take up to 65535 Hz, and multiples of 10 Hz above"},
        {"play --device foo", 2, "q3: --device foo: expected alsa, alsa:NAME or jack"},
        // Under 0.4 s there is no loudness to measure; the song is not silent.
        {"render --seconds 0.3 --normalize -16 -o " + dir / "short.wav", 0,
         "the render lasts less than 0.4 s, too short to measure its loudness: --normalize leaves it as it is"},
    };
    for (const auto& c : cases) {
        const auto r = runQ3(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(dir / "a.wav"));
    EXPECT_LT(runQ3("render " + dir / "key.json -o " + dir / "a.wav").out.size(), 400u);
}

// A WAV stream is binary: onto a terminal it is refused, with a hint.
TEST(Q3CommandLine, StreamRefusesATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string program = std::string(Q3_BINARY_DIR) + "/q3";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "render", "--seconds", "0.5", "-o", "-", nullptr);
        _exit(127);
    }
    close(slave);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, size_t(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << shown;
    EXPECT_NE(shown.find("q3: -o -: standard output is a terminal"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("RIFF"), std::string::npos);
}

// A host's MIDI export goes into the player program: q3 compile makes the image with the bank the
// host used, and the build step that embeds the song takes that image as it is; a damaged image is
// refused with its offset and nothing is written.
TEST(Q3CommandLine, CompiledImageIsWhatThePlayerEmbeds) {
    TempDir dir;
    const std::string midi = std::string(Q3_SOURCE_DIR) + "/data/demo/demo.mid";
    ASSERT_EQ(runQ3("compile " + midi + " --no-names -o " + dir / "song.img").status, 0);
    const auto taken = test::runProgram("q3songc", dir / "song.img " + dir / "embedded.img --depfile " + dir / "embedded.d");
    ASSERT_EQ(taken.status, 0) << taken.out;
    std::ifstream a(dir / "song.img", std::ios::binary), b(dir / "embedded.img", std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(a)), {}), embedded((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(original, embedded);
    ASSERT_EQ(runQ3("render " + midi + " --seconds 3 --format f32 -o " + dir / "midi.wav").status, 0);
    ASSERT_EQ(runQ3("render " + dir / "embedded.img --seconds 3 --format f32 -o " + dir / "image.wav").status, 0);
    EXPECT_EQ(maxDifference(readAudio(dir / "midi.wav"), readAudio(dir / "image.wav")), 0.0f);

    std::ofstream(dir / "cut.img", std::ios::binary) << original.substr(0, 100);
    const auto refused = test::runProgram("q3songc", dir / "cut.img " + dir / "cut-out.img");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("cut.img: offset 36: not a song image the player takes"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(dir / "cut-out.img"));
}

}  // namespace
}  // namespace q3
