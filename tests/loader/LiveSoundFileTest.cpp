#include "loader/LiveSoundFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "song/SourceError.h"

namespace q3 {
namespace {

// Program numbers are 7 bits: every program of the built-in bank, and its drums, land on one of
// at most 128 patches; a bank that names more is refused, not played with a broken program byte.
TEST(LiveSoundFile, BankPatchesFitSevenBitProgramNumbers) {
    const auto builtIn = loadBuiltInBank(44100);
    EXPECT_LE(builtIn->patchCount, 128u);
    EXPECT_LT(builtIn->programs.drumProgram, builtIn->patchCount);
    for (uint8_t p : builtIn->programs.programs) EXPECT_LT(p, builtIn->patchCount);

    const auto dir = std::filesystem::temp_directory_path() / ("q3live-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string patches, programs;
    for (int p = 0; p < 128; ++p) {
        patches += "{\"name\": \"p" + std::to_string(p) + "\"}, ";
        programs += std::string(p ? ", " : "") + "\"p" + std::to_string(p) + "\"";
    }
    std::ofstream(dir / "bank.json") << "{\"patches\": [" << patches << "{\"name\": \"kit\"}], \"programs\": [" << programs
                                     << "], \"drums\": {\"patch\": \"kit\"}}";
    try {
        loadLiveSound((dir / "bank.json").string(), 44100);
        ADD_FAILURE() << "a bank of 129 patches was taken";
    } catch (const SourceError& e) {
        EXPECT_NE(std::string(e.what()).find("name 129 different patches; a live sound holds at most 128"), std::string::npos)
            << e.what();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace q3
