/*
 * Checks a song image before it is played. A `Reader` cursor walks the sections in their fixed
 * order (header, tempo list, channel event lists, globals, patch block, speech block) and
 * bounds-checks each read. The song is then replayed tick by tick to check decoded data bytes,
 * program numbers, per-tick event stream sizes and frame gaps. The first problem found throws a
 * `Fail` carrying an image offset, and `validateSongImage` turns it into an `ImageCheck`.
 */
#include "player/SongImageValidator.h"

#include <algorithm>
#include <vector>

#include "player/ImageLayout.h"
#include "player/SongPlayer.h"
#include "synth/PatchLayout.h"

namespace q3 {

// A failed check reads as the offset followed by the message, for example "offset 12: ticksPerBeat
// is 0".
std::string ImageCheck::describe() const {
    if (ok) return "valid";
    return "offset " + std::to_string(offset) + ": " + message;
}

namespace {

using image::kChannels;
using image::kDeltaPlanes;
using image::kListsPerChannel;
using image::readDelta;
constexpr const uint32_t* kWidths = image::kRecordWidth;
// Indexed by list kind like the per-channel lists, so error messages can name the list being read.
const char* const kListNames[kListsPerChannel] = {"note",         "program",      "pitch-bend",   "controller 1",
                                    "controller 2", "controller 3", "controller 4", "controller 5",
                                    "controller 6", "controller 7"};

// Thrown at the first problem found. The offset is a byte position in the image, or 0 for
// song-wide problems such as a tick gap or tempo overflow.
struct Fail {
    size_t offset;
    std::string message;
};

// A forward-only cursor over the image; every read goes through `need`, which throws rather than
// letting `pos` pass `size`.
class Reader {
public:
    Reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    uint32_t u32(const char* what) {
        need(4, what);
        const uint32_t v = readU32(data + pos);
        pos += 4;
        return v;
    }
    // Throws at the current position and reports how many bytes remain; for example, at pos 10 of
    // a 12-byte image, needing 4 gives "needs 4 bytes but the image ends after 2".
    void need(uint64_t bytes, const std::string& what) const {
        if (pos + bytes > size)
            throw Fail{pos, what + " needs " + std::to_string(bytes) + " bytes but the image ends after " +
                                std::to_string(size - pos)};
    }
};

// Replay state of one event list: `index` counts events consumed, `time` is an absolute tick, and
// `running` holds the running sums of up to two delta-coded data planes.
struct List {
    size_t start = 0;   // offset of plane 0
    uint32_t count = 0;
    uint32_t index = 0;
    uint64_t time = 0;  // time of the next event
    uint8_t running[2] = {0, 0};
};

// The block opens with a map of 32-bit offsets, and the first offset also fixes the count. For
// example, a first entry of 12 means three patches, with the map filling bytes 0 to 11. Each
// patch's header must fit in the block, its first `kPolyphony` bytes must be at most 127, and its
// modulation entries must end inside the block.
void checkPatches(const uint8_t* data, size_t blockStart, uint32_t blockSize, uint32_t* patchCount) {
    if (blockSize < 4) throw Fail{blockStart, "patch block of " + std::to_string(blockSize) + " bytes has no patch map"};
    const uint32_t first = readU32(data + blockStart);
    if (first < 4 || first % 4 != 0 || first > blockSize)
        throw Fail{blockStart, "patch map entry 0 is " + std::to_string(first) +
                                   ": the map must end where the first patch begins (a multiple of 4 inside the block)"};
    const uint32_t count = first / 4;
    for (uint32_t p = 0; p < count; ++p) {
        const size_t entryAt = blockStart + 4u * p;
        const uint32_t offset = readU32(data + entryAt);
        const std::string name = "patch for program " + std::to_string(p);
        // Widened to 64 bits so that adding the header size to an offset cannot wrap.
        if (offset < first || uint64_t(offset) + patch::kHeaderSize > blockSize)
            throw Fail{entryAt, name + " at block offset " + std::to_string(offset) + " lies outside the patch block (" +
                                    std::to_string(blockSize) + " bytes)"};
        const size_t at = blockStart + offset;
        for (int b = 0; b < patch::kPolyphony; ++b)
            if (data[at + b] > 127)
                throw Fail{at + b, name + ": parameter byte " + std::to_string(b) + " is " +
                                       std::to_string(data[at + b]) + ", above 127"};
        const uint32_t entries = data[at + patch::kModCount];
        if (uint64_t(offset) + patch::kHeaderSize + uint64_t(patch::kModEntrySize) * entries > blockSize)
            throw Fail{at + patch::kModCount, name + ": " + std::to_string(entries) + " modulation entries run past the patch block"};
    }
    *patchCount = count;
}

// The event lists of the channels; a channel without notes has no further lists.
struct ChannelListSet {
    // Indexed by channel and then by list kind, in the order of `kListNames`.
    List lists[kChannels][kListsPerChannel];
    bool hasNotes[kChannels] = {};
};

// Lists are stored channel after channel, each as a 32-bit count followed by `kWidths[l] * count`
// bytes. A note count of 0 ends that channel after its first count, so its other nine lists are
// absent from the image.
void readLists(Reader& r, ChannelListSet& set) {
    for (int c = 0; c < kChannels; ++c) {
        for (int l = 0; l < kListsPerChannel; ++l) {
            if (l > 0 && !set.hasNotes[c]) break;
            const std::string name = "channel " + std::to_string(c + 1) + " " + kListNames[l] + " list";
            const uint32_t count = r.u32((name + " count").c_str());
            r.need(uint64_t(kWidths[l]) * count, name + " of " + std::to_string(count) + " events");
            set.lists[c][l].start = r.pos;
            set.lists[c][l].count = count;
            r.pos += size_t(kWidths[l]) * count;
            if (l == 0) set.hasNotes[c] = count != 0;
        }
    }
}

// The size must lie between the `globals::kSize` bytes the synthesizer reads and
// `kMaxGlobalsSize`. Only those first `kSize` bytes are range-checked; any extra bytes are
// skipped.
void checkGlobals(Reader& r) {
    const size_t globalsAt = r.pos;
    const uint32_t globalsSize = r.u32("globals size");
    if (globalsSize > kMaxGlobalsSize)
        throw Fail{globalsAt, "globals size " + std::to_string(globalsSize) + " is above " + std::to_string(kMaxGlobalsSize)};
    if (globalsSize < uint32_t(globals::kSize))
        throw Fail{globalsAt, "globals size " + std::to_string(globalsSize) + " is below the " +
                                  std::to_string(globals::kSize) + " bytes the synthesizer reads"};
    r.need(globalsSize, "globals block");
    for (uint32_t i = 0; i < uint32_t(globals::kSize); ++i)
        if (r.data[r.pos + i] > 127)
            throw Fail{r.pos + i, "globals byte " + std::to_string(i) + " is " + std::to_string(r.data[r.pos + i]) + ", above 127"};
    r.pos += globalsSize;
}

// Returns the patch count so that the replay can reject program numbers the map does not cover.
uint32_t checkPatchBlock(Reader& r) {
    const size_t patchAt = r.pos;
    const uint32_t patchSize = r.u32("patch size");
    if (patchSize > kMaxPatchSize)
        throw Fail{patchAt, "patch size " + std::to_string(patchSize) + " is above " + std::to_string(kMaxPatchSize)};
    r.need(patchSize, "patch block");
    uint32_t patchCount = 0;
    checkPatches(r.data, r.pos, patchSize, &patchCount);
    r.pos += patchSize;
    return patchCount;
}

// A size of 0, or one above `kMaxSpeechSize`, ends the check with only the size field consumed.
// Otherwise the block holds a text count, one 32-bit offset per text, and the texts themselves.
void checkSpeech(Reader& r) {
    const uint8_t* data = r.data;
    const size_t speechAt = r.pos;
    const uint32_t speechSize = r.u32("speech size");
    if (speechSize < 1 || speechSize > image::kMaxSpeechSize) return;
    r.need(speechSize, "speech block");
    const size_t block = r.pos;
    if (speechSize < 4) throw Fail{speechAt, "speech block of " + std::to_string(speechSize) + " bytes has no text count"};
    const uint32_t texts = readU32(data + block);
    if (texts > kMaxTexts) throw Fail{block, std::to_string(texts) + " texts, more than " + std::to_string(kMaxTexts)};
    // Computed in 64 bits so that a large text count cannot wrap the comparison.
    if (4ull + 4ull * texts > speechSize) throw Fail{block, "text offsets run past the speech block"};
    for (uint32_t i = 0; i < texts; ++i) {
        const size_t at = block + 4 + 4u * i;
        const uint32_t off = readU32(data + at);
        if (off >= speechSize)
            throw Fail{at, "text " + std::to_string(i) + " offset " + std::to_string(off) + " lies outside the speech block"};
        // Each text must have a zero byte between its start and the end of the speech block.
        if (std::find(data + block + off, data + block + speechSize, 0) == data + block + speechSize)
            throw Fail{block + off, "text " + std::to_string(i) + " has no terminating NUL inside the speech block"};
    }
}

// Sends one tick's due events as the sequencer does and counts their stream bytes; checks each
// decoded data byte and program number.
uint32_t walkTick(const uint8_t* data, ChannelListSet& set, uint64_t current, uint32_t patchCount) {
    // Within a tick, program changes go first, then controllers, then pitch bend, and notes last;
    // the status nibble of each list is added to the channel number.
    static constexpr int kOrder[kListsPerChannel] = {1, 3, 4, 5, 6, 7, 8, 9, 2, 0};
    static constexpr int kStatus[kListsPerChannel] = {0x90, 0xC0, 0xE0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0};
    int lastStatus = -1;
    uint32_t bytes = 0;
    for (int c = 0; c < kChannels; ++c) {
        if (!set.hasNotes[c]) continue;
        for (int l : kOrder) {
            List& list = set.lists[c][l];
            while (list.index < list.count && list.time == current) {
                const int status = kStatus[l] + c;
                // Running status: a status byte is counted only when it differs from the previous
                // message's, even across lists. Controller lists add one byte for the controller
                // number.
                if (status != lastStatus) ++bytes;
                lastStatus = status;
                bytes += l >= 3 ? 1 : 0;
                const size_t pos = list.start + list.index;
                for (uint32_t d = 0; d + kDeltaPlanes < kWidths[l]; ++d) {
                    // Data plane `kDeltaPlanes + d` is stored `count` bytes after the previous
                    // plane. Each value is a byte-wrapping difference from the previous event's
                    // value, and the decoded sum must stay at or below 127.
                    list.running[d] = static_cast<uint8_t>(list.running[d] + data[pos + (kDeltaPlanes + d) * list.count]);
                    ++bytes;
                    if (list.running[d] > 127)
                        throw Fail{pos + (kDeltaPlanes + d) * list.count,
                                   "channel " + std::to_string(c + 1) + " " + kListNames[l] + " event " +
                                       std::to_string(list.index) + " decodes to " + std::to_string(list.running[d]) +
                                       ", above 127"};
                }
                if (l == 1 && list.running[0] >= patchCount)
                    throw Fail{pos + kDeltaPlanes * list.count, "channel " + std::to_string(c + 1) + " selects program " +
                                                          std::to_string(list.running[0]) + " but the patch map has " +
                                                          std::to_string(patchCount) + " patches"};
                ++list.index;
                // The delta of the next event sits at `index + 1` in plane 0 and is added to the
                // current tick to give an absolute time.
                if (list.index < list.count) list.time = current + readDelta(data + pos + 1, list.count);
                // A second program, bend or controller event at the same tick keeps `time ==
                // current`. `walkSong` then picks that tick again with a zero-frame gap and emits
                // the event on a later pass.
                if (l != 0) break;  // one event per tick except for notes
            }
        }
    }
    return bytes;
}

// Walks the song as the sequencer does: decoded bytes, program numbers, stream sizes, frame gaps.
// Returns the frame of the last event.
uint64_t walkSong(const uint8_t* data, ChannelListSet& set, size_t globalStart, uint32_t g, uint32_t ticksPerBeat,
                  uint32_t patchCount, int32_t rate) {
    // The first delta of each list is taken as an absolute tick.
    for (int c = 0; c < kChannels; ++c) {
        if (!set.hasNotes[c]) continue;
        for (int l = 0; l < kListsPerChannel; ++l) {
            List& list = set.lists[c][l];
            if (list.count) list.time = readDelta(data + list.start, list.count);
        }
    }
    uint32_t globalIndex = 0;
    uint64_t globalTime = g ? readDelta(data + globalStart, g) : 0;
    // `tempoScale` is `rate / 100` times microseconds per beat, and frames per tick is `tempoScale
    // / divisor`. The starting value equals a tempo of 500000 microseconds per beat. At 48000 Hz
    // and 96 ticks per beat that is 240000000 / 960000 = 250 frames per tick.
    const uint32_t ratePart = static_cast<uint32_t>(rate / 100);
    uint64_t tempoScale = uint64_t(static_cast<uint32_t>(rate)) * 5000u;
    if (tempoScale > 0xFFFFFFFFu) throw Fail{0, "sample rate " + std::to_string(rate) + " is too high"};
    const uint64_t divisor = uint64_t(ticksPerBeat) * 10000u;
    uint64_t current = 0;
    uint64_t frame = 0;
    uint32_t remainderSum = 0;
    bool first = true;
    for (;;) {
        uint64_t next = UINT64_MAX;
        if (globalIndex < g) next = globalTime;
        for (int c = 0; c < kChannels; ++c)
            if (set.hasNotes[c])
                for (int l = 0; l < kListsPerChannel; ++l)
                    if (set.lists[c][l].index < set.lists[c][l].count) next = std::min(next, set.lists[c][l].time);
        // No list has events left, so the song has ended.
        if (next == UINT64_MAX) break;
        // `ticksToFrames` takes 32-bit ticks, so any later tick is rejected.
        if (next >= 0xFFFFFFFFu)
            throw Fail{0, "an event lies at tick " + std::to_string(next) + ", beyond the 32-bit song time"};
        // Frames from the previous tick to this one must fit in 32 bits.
        const uint64_t frames = first ? 0 : (next - current) * tempoScale / divisor;
        if (frames >= 0xFFFFFFFFu)
            throw Fail{0, "the gap before tick " + std::to_string(next) + " is " + std::to_string(frames) +
                              " frames, more than 32 bits hold"};
        // Playback from the start ticks the first event time at once, at frame 0.
        uint32_t gap = 0;
        if (!first)
            ticksToFrames(static_cast<uint32_t>(next), static_cast<uint32_t>(current), static_cast<uint32_t>(tempoScale),
                          static_cast<uint32_t>(divisor), &remainderSum, &gap);
        frame += gap;
        first = false;
        current = next;
        // A tempo change takes effect after the gap into its own tick is counted, so that gap
        // still uses the old tempo. The tempo values follow the global list's `kDeltaPlanes` delta
        // planes.
        if (globalIndex < g && globalTime == current) {
            const size_t at = globalStart + uint64_t(kDeltaPlanes) * g + 4ull * globalIndex;
            const uint64_t scale = uint64_t(ratePart) * readU32(data + at);
            // For example, at 44100 Hz, 441 times 10000000 microseconds per beat exceeds 32 bits
            // and fails here.
            if (scale > 0xFFFFFFFFu)
                throw Fail{at, "tempo of " + std::to_string(readU32(data + at)) + " microseconds per beat is too slow"};
            tempoScale = scale;
            ++globalIndex;
            if (globalIndex < g) globalTime = current + readDelta(data + globalStart + globalIndex, g);
        }
        const uint32_t bytes = walkTick(data, set, current, patchCount);
        // The counted bytes plus one more byte must fit in the event buffer.
        if (bytes + 1 > kEventBufferSize)
            throw Fail{0, "the events at tick " + std::to_string(current) + " need " + std::to_string(bytes + 1) +
                              " bytes, more than the 4096-byte event stream holds"};
    }
    return frame;
}

// The section checks must run in this order because each one consumes from `r.pos`. `songLength`
// is read only to step past it. A `ticksPerBeat` of at most 429496 keeps `ticksPerBeat * 10000`
// within 32 bits.
ImageCheck validate(const uint8_t* data, size_t size, int32_t rate) {
    Reader r(data, size);
    const uint32_t ticksPerBeat = r.u32("ticksPerBeat");
    if (ticksPerBeat == 0) throw Fail{0, "ticksPerBeat is 0"};
    if (uint64_t(ticksPerBeat) * 10000u > 0xFFFFFFFFu)
        throw Fail{0, "ticksPerBeat " + std::to_string(ticksPerBeat) + " is above 429496"};
    r.u32("songLength");
    const uint32_t g = r.u32("global count");
    const size_t globalStart = r.pos;
    r.need(uint64_t(image::kGlobalRecordWidth) * g, "global list of " + std::to_string(g) + " events");
    r.pos += size_t(image::kGlobalRecordWidth) * g;

    ChannelListSet set;
    readLists(r, set);
    checkGlobals(r);
    const uint32_t patchCount = checkPatchBlock(r);
    checkSpeech(r);

    ImageCheck result;
    result.lastEventFrame = walkSong(data, set, globalStart, g, ticksPerBeat, patchCount, rate);
    return result;
}

}  // namespace

std::string unsupportedRateMessage(int64_t rate) {
    return "the sample rate " + std::to_string(rate) + " Hz lies outside " + std::to_string(kMinRate) + " to " +
           std::to_string(kMaxRate) + " Hz";
}

// An unsupported rate is reported at offset 0 before any image byte is read.
ImageCheck validateSongImage(const uint8_t* data, size_t size, int32_t rate) {
    if (!rateSupported(rate)) return {false, 0, unsupportedRateMessage(rate)};
    try {
        return validate(data, size, rate);
    } catch (const Fail& f) {
        return {false, f.offset, f.message};
    }
}

}  // namespace q3
