// Replays every fuzz finding (fuzz/regressions/<target>/) and every seed (fuzz/corpus/<target>/)
// through the drivers the fuzz targets use: each must run to its end with finite output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/Harness.h"
#include "fuzz/LiveHarness.h"

namespace q3 {
namespace {

namespace fs = std::filesystem;

struct Input {
    std::string target;  // image, events, speech, midi, songjson, infosizes, nameschunk, livemidi, livesound or plugin
    fs::path path;
};

std::vector<Input> savedInputs() {
    std::vector<Input> inputs;
    for (const char* kind : {"regressions", "corpus"})
        for (const char* target : {"image", "events", "speech", "midi", "songjson", "infosizes", "nameschunk", "livemidi",
                                   "livesound", "plugin"}) {
            const fs::path dir = fs::path(Q3_SOURCE_DIR) / "fuzz" / kind / target;
            if (!fs::is_directory(dir)) continue;
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(dir))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) inputs.push_back({target, f});
        }
    return inputs;
}

std::string caseName(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.path.parent_path().parent_path().filename().string() + "_" + info.param.target +
                       "_" + info.param.path.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The file as an exact-size heap copy, so that a read past the input is caught under the
// sanitizers; freed when the result goes, as the fuzzer frees its inputs.
struct ExactCopy {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};
ExactCopy readExact(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ExactCopy copy{std::make_unique<uint8_t[]>(bytes.size()), bytes.size()};
    std::copy(bytes.begin(), bytes.end(), copy.data.get());
    return copy;
}

class FuzzReplay : public testing::TestWithParam<Input> {};

TEST_P(FuzzReplay, RunsToTheEndWithFiniteOutput) {
    const Input& in = GetParam();
    const ExactCopy input = readExact(in.path);
    const uint8_t* data = input.data.get();
    fuzz::RunResult result;
    if (in.target == "image") result = fuzz::runImage(data, input.size);
    if (in.target == "events") result = fuzz::runEvents(data, input.size);
    if (in.target == "speech") result = fuzz::runSpeech(data, input.size);
    if (in.target == "midi") result = fuzz::runMidi(data, input.size);
    if (in.target == "songjson") result = fuzz::runSongJson(data, input.size);
    if (in.target == "infosizes") result = fuzz::describeImageFile(data, input.size, true);
    if (in.target == "nameschunk") result = fuzz::runNamesChunk(data, input.size);
    if (in.target == "livemidi") result = fuzz::runLiveMidi(data, input.size);
    if (in.target == "livesound") result = fuzz::runLiveSound(data, input.size);
    if (in.target == "plugin") result = fuzz::runPlugin(data, input.size);
    EXPECT_TRUE(result.ok()) << in.path << ": " << result.fault;
}

INSTANTIATE_TEST_SUITE_P(Saved, FuzzReplay, testing::ValuesIn(savedInputs()), caseName);

// Findings that need the driver's state from an earlier input: each pair runs in that order, the
// first input's bytes freed before the second runs, as the fuzzer frees them.
TEST(FuzzReplayPairs, RunToTheEndWithFiniteOutput) {
    const struct {
        const char* first;
        const char* second;
    } pairs[] = {
        // Texts left from the first image dangled when the second's speech block held none.
        {"corpus/image/speech", "regressions/image/empty-speech-block-after-an-image-with-texts"},
    };
    for (const auto& pair : pairs)
        for (const char* name : {pair.first, pair.second}) {
            const fs::path path = fs::path(Q3_SOURCE_DIR) / "fuzz" / name;
            const ExactCopy input = readExact(path);
            const fuzz::RunResult result = fuzz::runImage(input.data.get(), input.size);
            EXPECT_TRUE(result.accepted) << path;
            EXPECT_TRUE(result.ok()) << path << ": " << result.fault;
        }
}

// The seeds must reach the code they were written for: every image seed passes the validator and
// plays, every MIDI and song file seed compiles, so the targets start from accepted inputs rather
// than from bytes that are refused at the door.
TEST(FuzzSeeds, SeedsAreAccepted) {
    std::map<std::string, int> seen;
    for (const auto& in : savedInputs()) {
        if (in.path.parent_path().parent_path().filename() != "corpus") continue;
        std::ifstream file(in.path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        fuzz::RunResult result;
        if (in.target == "image") {
            result = fuzz::runImage(bytes.data(), bytes.size());
            EXPECT_GE(result.frames, fuzz::kImagePlayFrames) << in.path;
        } else if (in.target == "midi") {
            result = fuzz::runMidi(bytes.data(), bytes.size());
        } else if (in.target == "songjson") {
            result = fuzz::runSongJson(bytes.data(), bytes.size());
        } else if (in.target == "livesound") {
            result = fuzz::runLiveSound(bytes.data(), bytes.size());
        } else {
            continue;
        }
        EXPECT_TRUE(result.accepted) << in.path;
        ++seen[in.target];
    }
    EXPECT_GE(seen["image"], 4);
    EXPECT_GE(seen["midi"], 4);
    EXPECT_GE(seen["songjson"], 3);
    EXPECT_GE(seen["livesound"], 4);
}

// Event streams cut anywhere are completed so that the synthesizer reads them to their 0xFD and
// no further: short messages get zero data bytes, statuses end what came before them.
TEST(FuzzHarness, FramesCutStreamsIntoWholeMessages) {
    struct Case {
        std::vector<uint8_t> in;
        int32_t running;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {{0x90, 60}, 0, {0x90, 60, 0, 0xFD}},
        {{0x90}, 0, {0x90, 0, 0, 0xFD}},
        {{0x90, 60, 0xC1, 5, 0xB0}, 0, {0x90, 60, 0, 0xC1, 5, 0xB0, 0, 0, 0xFD}},
        {{60, 1, 61}, 0x91, {60, 1, 61, 0, 0xFD}},  // running status from the previous stream
        {{60, 1}, 0, {0xFD}},                       // data without any status ends the stream
        {{0xFF, 60, 1}, 0x90, {0xFF, 0xFD}},        // a reset clears the running status
        {{0xC0, 1, 2, 3}, 0, {0xC0, 1, 2, 3, 0xFD}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        fuzz::frameStream(c.in.data(), c.in.size(), c.running, &out);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
}  // namespace q3
