/*
 * Tests validateSongImage on images built from the empty test song, either changed at known byte
 * offsets or built from altered song data. Each failing case gives the offset the validator must
 * report and a part of its message. A change to the image layout therefore means updating the
 * offset constants and the hand-computed positions together. Every case builds its image afresh,
 * so no change carries over into the next case.
 */
#include "player/SongImageValidator.h"

#include <gtest/gtest.h>

#include <functional>

#include "../TestSongs.h"

namespace q3 {
namespace {

using test::emptySong;

// Writes v little-endian, low byte first, over four bytes that already exist; the vector must
// reach at + 4.
void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Layout of emptySong(): header 0..11, sixteen empty channels 12..75, globals size 76, globals
// 80..101, patch size 102, patch map 106, the patch 110..199, speech size 200.
constexpr size_t kGlobalsSizeAt = 76, kGlobalsAt = 80, kPatchSizeAt = 102, kMapAt = 106, kPatchAt = 110,
                 kSpeechSizeAt = 200;

// One image check. The image is built only when the loop reaches the case. An empty message marks
// an image that must pass rather than fail.
struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> image;
    size_t offset;
    const char* message;  // a part of the expected message
};

std::vector<uint8_t> base() { return buildSongImage(emptySong()); }

// Works on a fresh copy of the base image, so a lambda can overwrite any bytes without affecting
// other cases.
std::vector<uint8_t> mutated(std::function<void(std::vector<uint8_t>&)> change) {
    auto b = base();
    change(b);
    return b;
}

// Changes the song before it is built, so sizes and counts in the image stay consistent with the
// change.
std::vector<uint8_t> song(std::function<void(SongData&)> change) {
    SongData s = emptySong();
    change(s);
    return buildSongImage(s);
}

TEST(SongImageValidator, AcceptsBuiltImagesAndFindsTheLastEventFrame) {
    // 441 ticks per beat at 1 s per beat: 100 frames per tick; the first event plays at frame 0.
    const auto image = song([](SongData& s) {
        s.ticksPerBeat = 441;
        s.tempos = {{0, 1000000}};
        // The note-off at tick 12 is the last event: 12 × 100 frames per tick gives 1200.
        s.channels[0].notes = {{7, 60, 100}, {12, 60, 0}};
        s.texts = {"!hEH_ ", "lOW"};
    });
    const auto check = validateSongImage(image.data(), image.size());
    EXPECT_TRUE(check.ok) << check.describe();
    EXPECT_EQ(check.lastEventFrame, 1200u);  // the tempo event at tick 0 is the first one
    EXPECT_TRUE(validateSongImage(base().data(), base().size()).ok);
}

TEST(SongImageValidator, ReportsEachProblemWithItsOffset) {
    // In the truncated case the image is cut at byte 150, inside the patch block. The reported
    // offset is therefore 106, where that block's declared bytes begin, and not 150.
    const Case cases[] = {
        {"truncated", [] { auto b = base(); b.resize(150); return b; }, kPatchSizeAt + 4, "image ends"},
        {"no header", [] { return std::vector<uint8_t>(3, 0); }, 0, "ticksPerBeat needs 4 bytes"},
        {"ticksPerBeat 0", [] { return mutated([](auto& b) { putU32(b, 0, 0); }); }, 0, "ticksPerBeat is 0"},
        {"ticksPerBeat too big", [] { return mutated([](auto& b) { putU32(b, 0, 429497); }); }, 0, "above 429496"},
        {"global list too long", [] { return mutated([](auto& b) { putU32(b, 8, 1000); }); }, 12, "global list"},
        {"globals too big", [] { return mutated([](auto& b) { putU32(b, kGlobalsSizeAt, 16385); }); },
         kGlobalsSizeAt, "above 16384"},
        {"globals too small", [] { return mutated([](auto& b) { putU32(b, kGlobalsSizeAt, 21); }); },
         kGlobalsSizeAt, "below the 22 bytes"},
        {"globals byte", [] { return mutated([](auto& b) { b[kGlobalsAt + 5] = 128; }); }, kGlobalsAt + 5,
         "globals byte 5 is 128"},
        {"patch block too big", [] { return mutated([](auto& b) { putU32(b, kPatchSizeAt, 1048577); }); },
         kPatchSizeAt, "above 1048576"},
        {"patch map", [] { return mutated([](auto& b) { putU32(b, kMapAt, 6); }); }, kMapAt, "patch map entry 0"},
        {"patch map past block", [] { return mutated([](auto& b) { putU32(b, kMapAt, 8); }); }, kMapAt,
         "patch for program 0 at block offset 8 lies outside"},
        {"patch byte", [] { return mutated([](auto& b) { b[kPatchAt + 20] = 200; }); }, kPatchAt + 20,
         "parameter byte 20 is 200"},
        {"mod entries", [] { return mutated([](auto& b) { b[kPatchAt + patch::kModCount] = 1; }); }, kPatchAt + patch::kModCount,
         "modulation entries run past"},
        {"speech block truncated", [] { return mutated([](auto& b) { putU32(b, kSpeechSizeAt, 100); }); },
         kSpeechSizeAt + 4, "speech block needs 100 bytes"},
        {"too many texts",
         [] { return mutated([](auto& b) { putU32(b, kSpeechSizeAt, 8); b.resize(b.size() + 8); putU32(b, kSpeechSizeAt + 4, 257); }); },
         kSpeechSizeAt + 4, "257 texts"},
        {"text offset outside",
         [] { return song([](SongData& s) { s.texts = {"ab"}; }); }, 0, ""},  // valid: a control case
        {"text without NUL",
         [] { auto b = song([](SongData& s) { s.texts = {"ab"}; }); b.back() = 'c'; return b; },
         kSpeechSizeAt + 4 + 8, "no terminating NUL"},
        {"text offset past block",
         [] { auto b = song([](SongData& s) { s.texts = {"ab"}; }); putU32(b, kSpeechSizeAt + 8, 11); return b; },
         kSpeechSizeAt + 8, "lies outside the speech block"},
    };
    for (const auto& c : cases) {
        const auto image = c.image();
        const auto check = validateSongImage(image.data(), image.size());
        // A case with an empty expected message must validate, so its offset and message are not
        // compared.
        if (*c.message == 0) {
            EXPECT_TRUE(check.ok) << c.name << ": " << check.describe();
            continue;
        }
        EXPECT_FALSE(check.ok) << c.name;
        // Offsets are absolute positions in the image, counted from byte 0 of the header.
        EXPECT_EQ(check.offset, c.offset) << c.name << ": " << check.describe();
        EXPECT_NE(check.message.find(c.message), std::string::npos) << c.name << ": " << check.describe();
    }
}

TEST(SongImageValidator, ChecksWhatTheSequencerSends) {
    struct SongCase {
        const char* name;
        std::function<void(SongData&)> change;
        const char* message;
    };
    const SongCase cases[] = {
        {"stream over 4096 bytes", [](SongData& s) {
             // 2048 note-ons at tick 0 on one channel take at least two bytes each under running
             // status. That alone fills 4096 bytes before the status byte and the terminator are
             // added.
             for (int i = 0; i < 2048; ++i) s.channels[0].notes.push_back({0, uint8_t(i % 128), 1});
         }, "more than the 4096-byte event stream holds"},
        {"gap over 32 bits", [](SongData& s) {
             // At one tick per beat and one second per beat, the second note lies 16777215 seconds
             // after the first.
             s.ticksPerBeat = 1;
             s.tempos = {{0, 1000000}};
             s.channels[0].notes = {{0, 60, 1}, {16777215, 60, 0}};
         }, "more than 32 bits hold"},
        {"tempo too slow", [](SongData& s) {
             // 0xFFFFFFFF microseconds per beat is the largest tempo value the field can hold.
             s.tempos = {{0, 0xFFFFFFFFu}};
             s.channels[0].notes = {{0, 60, 1}};
         }, "too slow"},
        {"time past 32 bits", [](SongData& s) {
             // Every step is 16777215 ticks, and ticksPerBeat sits at the 429496 limit the header
             // still accepts. The last note is placed at tick 0xFFFFFFFF.
             s.ticksPerBeat = 429496;
             for (uint32_t i = 0; i <= 256; ++i) s.channels[0].notes.push_back({i * 16777215u, 60, 1});
             s.channels[0].notes.push_back({0xFFFFFFFFu, 60, 1});
         }, "beyond the 32-bit song time"},
    };
    for (const auto& c : cases) {
        SongData s = emptySong();
        c.change(s);
        const auto image = buildSongImage(s);
        const auto check = validateSongImage(image.data(), image.size());
        EXPECT_FALSE(check.ok) << c.name;
        EXPECT_NE(check.message.find(c.message), std::string::npos) << c.name << ": " << check.describe();
    }
    // A program number outside the patch map: channel 0's program plane says 1.
    auto p = song([](SongData& s) {
        s.channels[0].notes = {{0, 60, 1}};
        s.channels[0].programs = {{0, 0}};
    });
    // 12 + 4 + 5 + 4 + 3 = 28. The empty song's patch map holds a single patch, so only program 0
    // is valid.
    const size_t programAt = 12 + 4 + 5 + 4 + 3;  // note count and list, program count, delta planes
    p[programAt] = 1;
    const auto programCheck = validateSongImage(p.data(), p.size());
    EXPECT_EQ(programCheck.offset, programAt) << programCheck.describe();
    EXPECT_NE(programCheck.message.find("selects program 1 but the patch map has 1 patches"), std::string::npos)
        << programCheck.describe();

    // A decoded data byte above 127: the velocity plane of the only note.
    auto b = song([](SongData& s) { s.channels[4].notes = {{0, 60, 100}}; });
    // 12 + 16 + 4 + 4 = 36. Running values start from 0, so the first velocity is stored as
    // itself. Writing 200 there therefore decodes to 200.
    const size_t velocityAt = 12 + 4 * 4 + 4 + 4;  // channels 0-3 empty, count, 3 delta planes, note plane
    ASSERT_EQ(b[velocityAt], 100);
    b[velocityAt] = 200;
    const auto check = validateSongImage(b.data(), b.size());
    EXPECT_EQ(check.offset, velocityAt) << check.describe();
    EXPECT_NE(check.message.find("decodes to 200"), std::string::npos) << check.describe();
}

}  // namespace
}  // namespace q3
