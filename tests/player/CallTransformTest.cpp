#include "player/CallTransform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace q3 {
namespace {

// Two calls to the same function from different places: absolute, their operands are equal.
TEST(CallTransform, CallsToOneTargetLookAlike) {
    // At 0: call +0x20 (target 0x25); at 10: call +0x16 (target 0x25).
    std::vector<uint8_t> code = {0xE8, 0x20, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE8, 0x16, 0, 0, 0, 0xC3};
    const std::vector<uint8_t> original = code;
    transformCalls(code.data(), uint32_t(code.size()), +1);
    EXPECT_EQ(std::vector<uint8_t>(code.begin() + 1, code.begin() + 5), (std::vector<uint8_t>{0x25, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(code.begin() + 11, code.begin() + 15), (std::vector<uint8_t>{0x25, 0, 0, 0}));
    transformCalls(code.data(), uint32_t(code.size()), -1);
    EXPECT_EQ(code, original);
}

// Any bytes come back as they were: E8 bytes inside a transformed operand, runs of E8, an E8 too
// close to the end for an operand, negative displacements that wrap.
TEST(CallTransform, RestoresAnyBytes) {
    uint32_t seed = 12345;
    for (const size_t size : {0u, 1u, 4u, 5u, 6u, 97u, 4096u}) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            b = (seed >> 16) % 4 == 0 ? 0xE8 : uint8_t(seed >> 24);
        }
        const auto original = bytes;
        transformCalls(bytes.data(), uint32_t(size), +1);
        if (size >= 97) {
            EXPECT_NE(bytes, original);
        }
        transformCalls(bytes.data(), uint32_t(size), -1);
        EXPECT_EQ(bytes, original) << size;
    }
}

}  // namespace
}  // namespace q3
