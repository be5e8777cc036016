#pragma once
// Where a song image keeps its parts: the global list, each channel's event lists, the globals,
// patch and speech blocks. Read in place; the player and every tool that needs the blocks use it.
#include <cstdint>

#include "player/ImageLayout.h"

namespace q3 {

struct EventListRef {
    uint32_t count;
    const uint8_t* data;
};

// Per channel: note, program, pitch-bend, then controllers 1 to 7.
struct ChannelLists {
    EventListRef lists[image::kListsPerChannel];
};

struct ImageBlocks {
    const uint8_t* patchBlock;
    const uint8_t* globalsBlock;
    uint32_t ticksPerBeat;
    const uint8_t* globalList;
    uint32_t globalCount;
    ChannelLists channelLists[image::kChannels];
    const char* speechTexts[image::kMaxTexts];

    // Reads the layout of a validated image; false when a block size is past its limit.
    bool read(const uint8_t* image);
};

}  // namespace q3
