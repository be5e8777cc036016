/*
 * Records the bytes of every file a sound is read from, writes them as a "q3sf" chunk and parses
 * them back. Sounds load through loadLiveSound with a reader callback that either reads the disk
 * and records each file, or serves only recorded files. restorePluginSound chains these sources:
 * the real path, then the original location of the first kept file, then the kept bytes. Files
 * match by exact path string.
 */
#include "plugin/PluginSound.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "loader/SongFile.h"
#include "song/InputFile.h"
#include "song/SourceError.h"

namespace q3 {

// Linear search by exact string; returns null when absent.
const std::vector<uint8_t>* PluginSources::find(const std::string& path) const {
    for (const auto& f : files)
        if (f.first == path) return &f.second;
    return nullptr;
}

// With one file "a" of 2 bytes, the chunk is "q3sf", the count 1, the path size 1, 'a', the data
// size 2 and the two bytes: 19 bytes in all.
std::vector<uint8_t> PluginSources::chunk() const {
    std::vector<uint8_t> out = {'q', '3', 's', 'f'};
    const auto put = [&](uint32_t n) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
    };
    put(uint32_t(files.size()));
    for (const auto& [path, data] : files) {
        put(uint32_t(path.size()));
        out.insert(out.end(), path.begin(), path.end());
        put(uint32_t(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

PluginSources PluginSources::read(const uint8_t* data, size_t size) {
    const char* const cut = "the files kept with the session are cut short";
    size_t at = 0;
    const auto get = [&]() {
        // Because at never exceeds size, size - at cannot wrap.
        if (size - at < 4) throw std::runtime_error(cut);
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= uint32_t(data[at + i]) << (8 * i);
        at += 4;
        return n;
    };
    if (size < 4 || std::memcmp(data, "q3sf", 4) != 0)
        throw std::runtime_error("the files kept with the session are not in q3's form");
    at = 4;
    PluginSources out;
    const uint32_t count = get();
    if (count == 0) throw std::runtime_error("the files kept with the session are none");
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pathSize = get();
        if (pathSize == 0 || pathSize > kMaxPluginPath || size - at < pathSize) throw std::runtime_error(cut);
        std::string path(reinterpret_cast<const char*>(data + at), pathSize);
        at += pathSize;
        if (path.find('\0') != std::string::npos) throw std::runtime_error("a path kept with the session holds a NUL");
        const uint32_t dataSize = get();
        if (size - at < dataSize) throw std::runtime_error(cut);
        // For a repeated path, the first copy is kept, and the later bytes are counted and
        // skipped.
        if (!out.find(path)) out.files.emplace_back(std::move(path), std::vector<uint8_t>(data + at, data + at + dataSize));
        out.bytes += dataSize;
        at += dataSize;
    }
    // Bytes left after the last file make the whole chunk invalid.
    if (at != size) throw std::runtime_error("the files kept with the session are followed by other bytes");
    return out;
}

std::string realPluginPath(const std::string& path) {
    if (path.empty()) return path;
    std::error_code failed;
    // The error_code overload does not throw; any failure returns the path as given.
    const std::filesystem::path real = std::filesystem::canonical(path, failed);
    return failed ? path : real.string();
}

PluginSound loadPluginSound(const std::string& path, int32_t rate) {
    PluginSound out;
    out.path = path;
    try {
        if (path.empty()) {
            out.sound = loadBuiltInBank(rate);
            return out;
        }
        auto read = std::make_shared<PluginSources>();
        out.sound = loadLiveSound(path, rate, [&read](const std::string& file) {
            // A file read twice (to tell its kind, then to compile it) is the same both times.
            if (const std::vector<uint8_t>* bytes = read->find(file)) return *bytes;
            std::vector<uint8_t> bytes = readInputFile(file, kMaxImageFileSize, "the plugin's sounds");
            read->bytes += bytes.size();
            read->files.emplace_back(file, bytes);
            return bytes;
        });
        // Above kMaxKeptBytes, files stays null, so a state keeps only the path.
        if (read->bytes <= kMaxKeptBytes) out.files = std::move(read);
    } catch (const std::exception& e) {
        // Any exception from loading becomes the error, and the sound is cleared.
        out.sound.reset();
        out.error = e.what();
    }
    return out;
}

PluginSound loadKeptSound(const std::shared_ptr<const PluginSources>& kept, int32_t rate) {
    PluginSound out;
    // kept must be non-null with at least one file; read() rejects a chunk of zero files.
    out.path = kept->files.front().first;
    out.files = kept;
    out.fromKept = true;
    try {
        out.sound = loadLiveSound(out.path, rate, [&kept](const std::string& file) {
            if (const std::vector<uint8_t>* bytes = kept->find(file)) return *bytes;
            throw SourceError(file, "", "is not among the files kept with the session");
        });
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

PluginSound restorePluginSound(const std::string& path, const std::shared_ptr<const PluginSources>& kept, int32_t rate) {
    const std::string real = realPluginPath(path);
    PluginSound out = loadPluginSound(real, rate);
    // Falls back only when loading failed, kept files exist and a path was given.
    if (out.sound || !kept || real.empty()) return out;
    // A path that fails (a host's link left dangling): where the files were is what the log names.
    const std::string original = realPluginPath(kept->files.front().first);
    // The original location is retried only when it differs from the failed path.
    if (original != real) {
        out = loadPluginSound(original, rate);
        if (out.sound) return out;
    }
    PluginSound fromKept = loadKeptSound(kept, rate);
    if (fromKept.sound) {
        // The warning carries the error of the last disk attempt, which is the original location's
        // when that was tried.
        fromKept.warning = out.error + "; the sound kept with the session plays";
        return fromKept;
    }
    out.error += "; the sound kept with the session: " + fromKept.error;
    return out;
}

}  // namespace q3
