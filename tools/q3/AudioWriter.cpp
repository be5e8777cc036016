#include "tools/q3/AudioWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "output/Pcm16.h"
#include "synth/voice/Numeric.h"
#include "tools/q3/ToolError.h"

namespace q3 {

namespace {

struct Container {
    const char* extension;
    int major;
    int lossy;  // the codec for a lossy container, 0 for PCM containers
};

const Container kContainers[] = {
    {"wav", SF_FORMAT_WAV, 0},     {"flac", SF_FORMAT_FLAC, 0},         {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS}, {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    {"aiff", SF_FORMAT_AIFF, 0},   {"aif", SF_FORMAT_AIFF, 0},          {"raw", SF_FORMAT_RAW, 0},
};

int subtype(SampleType t) {
    return t == SampleType::S16 ? SF_FORMAT_PCM_16 : t == SampleType::S24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
}

bool writable(int format, int32_t rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    return sf_format_check(&info) != 0;
}

void put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void writeAll(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ToolError(std::string("standard output: write error: ") + std::strerror(errno));
        data += n;
        size -= size_t(n);
    }
}

}  // namespace

std::string writableExtensions() {
    std::string list;
    for (const auto& c : kContainers)
        if (writable(c.major | (c.lossy ? c.lossy : SF_FORMAT_PCM_16), 48000))
            list += (list.empty() ? "" : ", ") + std::string(".") + c.extension;
    return list;
}

AudioFormat audioFormatFor(const std::string& path, const std::string& type, int32_t rate) {
    AudioFormat f;
    f.type = type == "s24" ? SampleType::S24 : type == "f32" ? SampleType::F32 : SampleType::S16;
    if (path == "-") {
        f.container = "wav";
        f.sndfile = SF_FORMAT_WAV | subtype(f.type);
        return f;
    }
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto* c = std::find_if(std::begin(kContainers), std::end(kContainers),
                                 [&](const Container& k) { return ext == k.extension; });
    if (c == std::end(kContainers) || !writable(c->major | (c->lossy ? c->lossy : SF_FORMAT_PCM_16), 48000))
        throw UsageError(path + ": cannot write " + (ext.empty() ? "a file without an extension" : "." + ext + " files") +
                         "; the extension sets the format: " + writableExtensions() + ", or - for a WAV stream");
    f.container = c->extension;
    f.lossy = c->lossy != 0;
    f.sndfile = c->major | (f.lossy ? c->lossy : subtype(f.type));
    if (!f.lossy && !writable(f.sndfile, rate))
        throw UsageError("--format " + type + ": ." + ext + " files cannot hold that sample type");
    if (!writable(f.sndfile, rate))
        throw UsageError(path + ": ." + ext + " files cannot be written at " + std::to_string(rate) + " Hz");
    return f;
}

AudioWriter::AudioWriter(const std::string& p, const AudioFormat& f, int32_t rate, uint64_t frames)
    : path(p), format(f), toStdout(p == "-") {
    if (toStdout) {
        // A pipe cannot seek back to patch the sizes in: the header is written with the known length.
        const uint32_t bytesPerSample = f.type == SampleType::S16 ? 2 : f.type == SampleType::S24 ? 3 : 4;
        const uint64_t data = frames * 2 * bytesPerSample;
        const uint32_t dataSize = data > 0xFFFFFFF0u - 36 ? 0xFFFFFFF0u - 36 : static_cast<uint32_t>(data);
        std::vector<uint8_t> h;
        for (char ch : std::string("RIFF")) h.push_back(ch);
        put(h, 36 + dataSize, 4);
        for (char ch : std::string("WAVEfmt ")) h.push_back(ch);
        put(h, 16, 4);
        put(h, f.type == SampleType::F32 ? 3 : 1, 2);  // IEEE float or PCM
        put(h, 2, 2);
        put(h, uint32_t(rate), 4);
        put(h, uint32_t(rate) * 2 * bytesPerSample, 4);
        put(h, 2 * bytesPerSample, 2);
        put(h, 8 * bytesPerSample, 2);
        for (char ch : std::string("data")) h.push_back(ch);
        put(h, dataSize, 4);
        writeAll(h.data(), h.size());
        return;
    }
    tmp = path + ".tmp";
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = f.sndfile;
    file = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (!file) throw ToolError(path + ": cannot write: " + sf_strerror(nullptr));
    if (f.lossy) {
        double quality = 0.9;  // near-transparent; the default would be audibly lossy on a master
        sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
}

AudioWriter::~AudioWriter() {
    if (file) {
        sf_close(file);
        std::remove(tmp.c_str());
    }
}

void AudioWriter::write(const float* samples, uint32_t frames) {
    const uint32_t n = 2 * frames;
    bool ok = true;
    if (format.lossy) {
        ok = sf_writef_float(file, samples, frames) == frames;
    } else if (format.type == SampleType::F32) {
        if (toStdout) writeAll(reinterpret_cast<const uint8_t*>(samples), n * 4);
        else ok = sf_writef_float(file, samples, frames) == frames;
    } else if (format.type == SampleType::S16) {
        s16.resize(n);
        floatToPcm16(samples, s16.data(), n, 32768.0f);
        if (toStdout) writeAll(reinterpret_cast<const uint8_t*>(s16.data()), n * 2);
        else ok = sf_writef_short(file, s16.data(), frames) == frames;
    } else {
        s32.resize(n);
        for (uint32_t i = 0; i < n; ++i) s32[i] = std::clamp(toInt32(samples[i] * 8388608.0f), -8388608, 8388607);
        if (toStdout) {
            bytes.clear();
            for (int32_t v : s32) put(bytes, uint32_t(v), 3);
            writeAll(bytes.data(), bytes.size());
        } else {
            for (auto& v : s32) v = int32_t(uint32_t(v) << 8);  // libsndfile takes 24 bits left-justified
            ok = sf_writef_int(file, s32.data(), frames) == frames;
        }
    }
    if (!ok) throw ToolError(path + ": write error: " + sf_strerror(file));
}

void AudioWriter::commit() {
    if (toStdout) return;
    const int closed = sf_close(file);
    file = nullptr;
    if (closed != 0) {
        std::remove(tmp.c_str());
        throw ToolError(path + ": write error");
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(tmp.c_str());
        throw ToolError(path + ": cannot write: " + std::strerror(error));
    }
}

}  // namespace q3
