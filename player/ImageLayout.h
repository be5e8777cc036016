#pragma once
// The song image's layout: every count, width and limit of the format, named once, and the one
// decoder of an event's 24-bit time delta. The player, validator, builder and decoder all use it.
#include <cstdint>

namespace q3::image {

// A song has this many channel sections; a channel with notes carries all of its lists.
inline constexpr int kChannels = 16;
inline constexpr int kListsPerChannel = 10;

// Lists of a channel section, in image order: notes, program, pitch-bend, then controllers 1 to 7.
enum ListKind : int { kNoteList = 0, kProgramList = 1, kPitchBendList = 2, kFirstControllerList = 3 };
inline constexpr int kControllerLists = kListsPerChannel - kFirstControllerList;

// Every list starts each record with three delta planes (low, middle, high byte of the time step).
inline constexpr uint32_t kDeltaPlanes = 3;
inline constexpr uint32_t kMaxDelta = 0xFFFFFFu;
// Bytes of one record, by list kind: the delta planes and the delta-coded data planes.
inline constexpr uint32_t kRecordWidth[kListsPerChannel] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};

// The global list: the delta planes, a u32 tempo (microseconds per beat) and three time-signature
// planes per record, stored as they are.
inline constexpr uint32_t kGlobalRecordWidth = kDeltaPlanes + 4 + 3;
inline constexpr uint32_t kDefaultTempo = 500000;

// Sizes of the blocks after the channel sections (inclusive limits); the speech block exists only
// when its size lies in 1..kMaxSpeechSize, and holds at most kMaxTexts texts.
inline constexpr uint32_t kMaxGlobalsSize = 16384;
inline constexpr uint32_t kMaxPatchSize = 1048576;
inline constexpr uint32_t kMaxSpeechSize = 8191;
inline constexpr uint32_t kMaxTexts = 256;

// The time delta of the record whose plane-0 byte is at `p`, in a list of `stride` records.
inline uint32_t readDelta(const uint8_t* p, uint32_t stride) {
    return uint32_t(p[0]) | uint32_t(p[stride]) << 8 | uint32_t(p[2 * stride]) << 16;
}

}  // namespace q3::image
