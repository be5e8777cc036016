/*
 * Splits a song image into named byte ranges by reading its size fields in order: header,
 * channels, the globals, patch and speech blocks, then whatever trails them. The walk checks no
 * bounds, so it takes only images validateSongImage has accepted; imageLength and splitImageFile
 * rest on it. The trailing names chunk is written and read here as a tag, a count with its low
 * byte first, and NUL-terminated names.
 */
#include "loader/ImageParts.h"

#include <cstring>

#include "loader/SongFile.h"
#include "loader/ToolError.h"
#include "player/ImageLayout.h"
#include "synth/Synth.h"

namespace q3 {

namespace {

constexpr char kNamesTag[4] = {'q', '3', 'p', 'n'};
constexpr uint32_t kMaxNames = 128;

}  // namespace

std::vector<ImagePart> imageParts(const uint8_t* data, size_t size) {
    std::vector<ImagePart> parts;
    using namespace image;
    // The header is 12 bytes of fixed fields, the last a record count, then that many global
    // records: with 2 records it ends at 12 + 2 * kGlobalRecordWidth.
    size_t pos = 12 + kGlobalRecordWidth * size_t(readU32(data + 8));
    ImagePart header{"header", 0, pos};
    for (int c = 0; c < kChannels; ++c) {
        const size_t start = pos;
        const uint32_t notes = readU32(data + pos);
        pos += 4;
        if (notes == 0) {
            header.size += 4;  // an empty section: only its note count
            continue;
        }
        // A channel holds its note list first, then each further list as a 4-byte count followed
        // by that many records of the list's width.
        pos += kRecordWidth[kNoteList] * size_t(notes);
        for (int l = kProgramList; l < kListsPerChannel; ++l) pos += 4 + kRecordWidth[l] * size_t(readU32(data + pos));
        parts.push_back({"channel " + std::to_string(c + 1), start, pos - start});
    }
    // The header goes first, though its size is known only once the channel walk has added the
    // empty sections to it.
    parts.insert(parts.begin(), header);
    for (const char* name : {"globals", "patches"}) {
        const size_t block = 4 + size_t(readU32(data + pos));
        parts.push_back({name, pos, block});
        pos += block;
    }
    const uint32_t speech = readU32(data + pos);
    // A speech size outside 1..kMaxSpeechSize counts as no text: the block is then only its 4-byte
    // size field.
    const size_t block = 4 + (speech >= 1 && speech <= kMaxSpeechSize ? speech : 0);
    parts.push_back({"texts", pos, block});
    pos += block;
    // Anything past the speech block, a names chunk or other bytes, becomes one last part.
    if (pos < size) parts.push_back({"patch names", pos, size - pos});
    return parts;
}

size_t imageLength(const uint8_t* data, size_t size) {
    const auto parts = imageParts(data, size);
    // When the trailing part is present it is the last one, so the image ends where the part
    // before it ends.
    const ImagePart& last = parts.back().name == "patch names" ? parts[parts.size() - 2] : parts.back();
    return last.offset + last.size;
}

std::vector<uint8_t> patchNamesChunk(const std::vector<std::string>& names) {
    std::vector<uint8_t> out(kNamesTag, kNamesTag + 4);
    const uint32_t n = static_cast<uint32_t>(names.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (const auto& name : names) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
    }
    return out;
}

std::vector<std::string> readPatchNamesChunk(const uint8_t* data, size_t size) {
    // Fewer than 8 bytes cannot hold the tag and the count.
    if (size < 8 || std::memcmp(data, kNamesTag, 4) != 0) return {};
    const uint32_t n = readU32(data + 4);
    // A count over kMaxNames rejects the chunk before any name is read.
    if (n > kMaxNames) return {};
    std::vector<std::string> names;
    size_t pos = 8;
    for (uint32_t i = 0; i < n; ++i) {
        // Each name must end with a NUL inside the chunk; when pos reaches size the search covers
        // zero bytes and finds nothing, which rejects the chunk.
        const auto* end = static_cast<const uint8_t*>(std::memchr(data + pos, 0, size - pos));
        if (!end) return {};
        names.emplace_back(reinterpret_cast<const char*>(data + pos), end - (data + pos));
        pos = size_t(end - data) + 1;
    }
    // Bytes left after the last name mean the chunk is not what patchNamesChunk writes, so every
    // name is dropped.
    return pos == size ? names : std::vector<std::string>{};
}

void splitImageFile(SongFile& song, int32_t rate) {
    song.fileBytes = song.bytes.size();
    song.check = validateSongImage(song.bytes.data(), song.bytes.size(), rate);
    // An image's first field is its tick count: a file where that fails is no image at all.
    const bool tickCount = song.bytes.size() >= 4 && readU32(song.bytes.data()) >= 1 && readU32(song.bytes.data()) <= 429496;
    if (!song.check.ok && !tickCount) throw ToolError(song.name + ": not a song image, MIDI file or song file");
    // An invalid image that still starts with a plausible tick count is returned with its failing
    // check, for the caller to report.
    if (!song.check.ok) return;
    const size_t length = imageLength(song.bytes.data(), song.bytes.size());
    // The trailer is copied out before the resize, leaving song.bytes as exactly the image the
    // player reads.
    song.trailer.assign(song.bytes.begin() + length, song.bytes.end());
    song.patchNames = readPatchNamesChunk(song.trailer.data(), song.trailer.size());
    song.bytes.resize(length);
}

}  // namespace q3
