#pragma once
// Readable JSON for patches and global parameters: every byte has a name, enumerated modes have
// names, every field has a default. Encodes JSON into the bytes a song image carries and
// decodes bytes back into JSON that encodes to the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace q3 {

using Json = nlohmann::ordered_json;

struct JsonPlace {
    std::string file;  // named in errors
    std::string path;  // JSON pointer of the object, "" for the document root
};

// Encodes a patch object: 90 bytes plus 3 per modulation entry. Raises SourceError naming the
// file, the JSON path and what is allowed for an unknown key, an unknown name or a value out of
// range. With `partial` the object may be an override of another patch: only keys and values
// are checked (a parameter name that belongs to another distortion mode is accepted). The keys
// "name", "comment" and "base" are accepted and not encoded (the compiler resolves "base").
std::vector<uint8_t> encodePatch(const Json& patch, const JsonPlace& at, bool partial = false);

// The JSON of a patch: the fields that differ from their defaults, or all of them with `full`.
Json decodePatch(const std::vector<uint8_t>& bytes, bool full = false);

// The 22-byte globals block from its JSON object, and back.
std::vector<uint8_t> encodeGlobals(const Json& globals, const JsonPlace& at);
Json decodeGlobals(const std::vector<uint8_t>& bytes, bool full = false);

// Name of patch parameter `byte` (0 to 87) as a modulation destination, e.g. "filter1.cutoff";
// the names of the distortion parameters follow the patch's distortion modes.
std::string destinationName(const std::vector<uint8_t>& patch, int byte);

// The codec's own field lists, for generated documentation: every named byte of a patch and of
// the globals block with its default, its lowest value and, for a mode, its names.
struct FieldInfo {
    std::string path;  // dotted, e.g. "filter1.cutoff"
    int byte;
    uint8_t def;
    uint8_t min;
    std::vector<std::string> names;  // a mode's names, by value
    std::string kind;                // "number", "mode", "switch", "distortion parameter"
};
std::vector<FieldInfo> patchFields();
std::vector<FieldInfo> globalsFields();
std::vector<std::string> modulationSources();

}  // namespace q3
