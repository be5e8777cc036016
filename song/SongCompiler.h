#pragma once
// The song compiler: a song file (JSON naming a MIDI file, the patches, the global parameters
// and the phonetic texts) becomes a song image; and an image becomes such sources again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <map>

#include "base/RateConstants.h"
#include "song/PatchCodec.h"
#include "song/SongData.h"

namespace q3 {

// The largest MIDI or JSON file the tools read: far above any song, far below what exhausts memory.
inline constexpr size_t kMaxSourceFileSize = size_t(64) << 20;

// Reads a source file whole (readInputFile, at most kMaxSourceFileSize); raises SourceError naming the file when it cannot.
using SourceReader = std::function<std::vector<uint8_t>(const std::string& path)>;
std::vector<uint8_t> readSourceFile(const std::string& path);

struct CompiledSong {
    std::vector<uint8_t> image;         // passes validateSongImage at the compile rate
    SongData song;                      // what the image holds
    std::vector<std::string> warnings;  // "FILE: what was dropped or is unreachable"
    std::vector<std::string> inputs;    // every file read, the song file first
    std::vector<std::string> patchNames;  // by program: a bank patch's name or a patch's "name"; "" if none
    std::string banner;                 // the "banner" lines as q3player writes them under its own; "" if none
};

// The most lines a song's banner holds, and the most characters in one.
inline constexpr size_t kMaxBannerLines = 8;
inline constexpr size_t kMaxBannerLineLength = 76;

// The source files of one compilation, each read and parsed once, and the patches they define.
class SongSources {
public:
    explicit SongSources(const SourceReader& r) : read(r) {}
    const SourceReader& read;
    std::vector<std::string> inputs;  // every file read, in reading order

    // The JSON document at `path`, read and parsed on first use.
    const Json& document(const std::string& path);
    // A patch entry as a song's "patches" holds it (an object, "FILE" or "FILE#NAME", relative to
    // `place.file`), its bases merged in, and where its last layer was written.
    std::pair<Json, JsonPlace> resolvedEntry(const Json& entry, const JsonPlace& place);
    // The same entry encoded into patch bytes.
    std::vector<uint8_t> patchEntry(const Json& entry, const JsonPlace& place);

private:
    std::map<std::string, Json> documents;
    std::map<std::string, std::map<std::string, size_t>> banks;  // per bank file: patch name to index
    std::map<std::string, Json> resolved;                       // referenced patches, bases merged in
    const std::map<std::string, size_t>& bankIndex(const std::string& path, const Json& doc, const std::string& ref);
    std::pair<const Json*, JsonPlace> referencedPatch(const std::string& ref, const JsonPlace& from);
    Json resolvedPatch(const Json& p, const JsonPlace& place, std::vector<std::string>& chain);
};

// `ref` taken relative to the folder of the file `from`.
std::string resolveSourcePath(const std::string& from, const std::string& ref);

// Compiles the song file at `songPath`; files it names are relative to the file naming them.
// Raises SourceError ("FILE: PLACE: what is wrong") for anything the image cannot hold.
CompiledSong compileSong(const std::string& songPath, const SourceReader& read = readSourceFile,
                         int32_t rate = kBaseRate);

// The last step of every compilation: checks the image's limits (naming `midiPath` for event
// problems and `songPath` for the rest), builds the image, validates it at `rate` and runs the
// speech check. Fills out.image and out.song and appends warnings.
void finishSong(SongData&& song, const std::string& songPath, const std::string& midiPath, int32_t rate, CompiledSong& out);

// Bytes as JSON text: kept when they are UTF-8, else each byte read as the code point of its value
// (Latin-1), so that no byte is lost or replaced.
std::string jsonText(const std::string& bytes);

struct DecompiledSong {
    // Paths relative to the output folder: "song.json", "song.mid", "patches/NN.json".
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::vector<std::string> warnings;  // parts of the image that the sources cannot reproduce
};

// Turns a valid image back into sources. Compiling the returned "song.json" gives the image
// byte for byte unless a warning says otherwise (it checks this itself).
// `fullPatches` writes every patch field, not only those that differ from their defaults.
// `patchNames` (by program) go into the patches' "name".
DecompiledSong decompileImage(const uint8_t* data, size_t size, bool fullPatches = false,
                              const std::vector<std::string>& patchNames = {});

// Bytes of the first event stream at each tick must fit the player's buffer: returns the
// largest need and its tick.
std::pair<uint32_t, uint32_t> largestEventStream(const SongData& song);

}  // namespace q3
