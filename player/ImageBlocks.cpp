/*
 * Reads a song image's layout in place, keeping pointers and counts and copying no data. One
 * pointer walks the image in order: header, global list, each channel's lists, then the globals,
 * patch and speech blocks, each with a u32 size or count in front. Only an oversized globals or
 * patch block makes it return false, so the image must already be validated.
 */
#include "player/ImageBlocks.h"

#include "base/LittleEndian.h"

namespace q3 {

using image::kChannels;
using image::kListsPerChannel;
using image::kMaxGlobalsSize;
using image::kMaxPatchSize;
using image::kMaxTexts;
using image::kNoteList;
using image::kRecordWidth;
using image::readDelta;

namespace {

const char kSpaceText[] = " ";

}  // namespace

bool ImageBlocks::read(const uint8_t* image) {
    const uint8_t* p = image;
    // The header is 12 bytes; bytes 4 to 7 are skipped here.
    ticksPerBeat = readU32(p);
    globalCount = readU32(p + 8);
    p += 12;
    globalList = p;
    // Three global records of 10 bytes take 30 bytes.
    p += image::kGlobalRecordWidth * globalCount;
    for (int c = 0; c < kChannels; ++c) {
        ChannelLists& lists = channelLists[c];
        const uint32_t notes = readU32(p);
        p += 4;
        lists.lists[kNoteList] = {notes, p};
        // A channel without notes stores only its 4-byte note count.
        if (notes == 0) continue;
        // Ten notes of 5 bytes each take 50 bytes.
        p += kRecordWidth[kNoteList] * notes;
        for (int l = 1; l < kListsPerChannel; ++l) {
            const uint32_t count = readU32(p);
            p += 4;
            lists.lists[l] = {count, p};
            p += kRecordWidth[l] * count;
        }
    }
    const uint32_t globalsSize = readU32(p);
    if (globalsSize > kMaxGlobalsSize) return false;
    globalsBlock = p + 4;
    p += 4 + globalsSize;
    const uint32_t patchSize = readU32(p);
    if (patchSize > kMaxPatchSize) return false;
    patchBlock = p + 4;
    p += 4 + patchSize;
    const uint32_t speechSize = readU32(p);
    if (speechSize >= 1 && speechSize <= image::kMaxSpeechSize) {
        const uint8_t* block = p + 4;
        // The block holds the text count, then one u32 offset per text, each counted from the
        // block's start.
        uint32_t texts = readU32(block);
        // The format holds at most 256 texts; further entries are ignored.
        if (texts > kMaxTexts) texts = kMaxTexts;
        for (uint32_t i = 0; i < texts; ++i)
            speechTexts[i] = reinterpret_cast<const char*>(block + readU32(block + 4 + 4 * i));
        // Texts the block does not hold are empty, also when a previous image's texts were set.
        for (uint32_t i = texts; i < kMaxTexts; ++i) speechTexts[i] = nullptr;
    } else {
        // With no speech block, every text is a single space.
        for (uint32_t i = 0; i < kMaxTexts; ++i) speechTexts[i] = kSpaceText;
    }
    return true;
}

}  // namespace q3
