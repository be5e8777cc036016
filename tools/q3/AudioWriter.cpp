#include "tools/q3/AudioWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "output/Pcm16.h"
#include "base/Numeric.h"
#include "tools/q3/OutputFile.h"
#include "loader/ToolError.h"

namespace q3 {

// Where libsndfile's bytes go. A file or a device that seeks is written as libsndfile asks. A FIFO
// cannot seek back to complete the header, so its stream starts with a header prepared beforehand
// for the known length, and libsndfile's own header writes (below `streamed`) are dropped. Without
// an output the first bytes are kept and the rest only counted, to prepare such a header.
struct SoundSink {
    OutputFile* out = nullptr;  // null: the bytes are kept or counted only
    bool stream = false;
    sf_count_t position = 0, length = 0, streamed = 0;
    std::vector<uint8_t> kept;  // with out == null: the first bytes
    int error = 0;
};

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

// The rates an encoder takes where libsndfile's format check accepts more than the encoder then
// opens with: empty when `rate` fits, else the rates in words.
std::string ratesRefused(const std::string& container, int32_t rate) {
    static const std::vector<int32_t> opus = {8000, 12000, 16000, 24000, 48000};
    static const std::vector<int32_t> mp3 = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    const auto listed = [&](const std::vector<int32_t>& rates) {
        if (std::find(rates.begin(), rates.end(), rate) != rates.end()) return std::string();
        std::string words;
        for (size_t i = 0; i < rates.size(); ++i)
            words += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
        return words + " Hz";
    };
    if (container == "opus") return listed(opus);
    if (container == "mp3") return listed(mp3);
    // A FLAC frame header holds any rate up to 65535 Hz, above that only multiples of 10 Hz.
    if (container == "flac" && rate > 65535 && rate % 10 != 0) return "up to 65535 Hz, and multiples of 10 Hz above";
    return "";
}

void put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void writeAll(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ToolError(cannotWrite("standard output", n < 0 ? errno : EIO));
        data += n;
        size -= size_t(n);
    }
}

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundFile = std::unique_ptr<SNDFILE, SndFileCloser>;

sf_count_t sinkLength(void* user) {
    auto* s = static_cast<SoundSink*>(user);
    if (!s->out || s->stream) return s->length;
    struct stat st{};
    return ::fstat(s->out->fd(), &st) == 0 ? st.st_size : -1;
}

sf_count_t sinkSeek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<SoundSink*>(user);
    if (s->out && !s->stream) return ::lseek(s->out->fd(), offset, whence);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : s->length;
    if (base + offset < 0) return -1;
    return s->position = base + offset;
}

sf_count_t sinkRead(void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<SoundSink*>(user);
    if (s->out && !s->stream) return ::read(s->out->fd(), ptr, size_t(count));
    const sf_count_t n = std::clamp<sf_count_t>(sf_count_t(s->kept.size()) - s->position, 0, count);
    if (n > 0) std::memcpy(ptr, s->kept.data() + s->position, size_t(n));
    s->position += n;
    return n;
}

// Sends bytes to the output's descriptor; a failure leaves its error code in the sink.
bool sinkSend(SoundSink& s, const uint8_t* bytes, sf_count_t count) {
    for (sf_count_t done = 0; done < count;) {
        const ssize_t n = ::write(s.out->fd(), bytes + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s.error = n < 0 ? errno : EIO;
            return false;
        }
        done += n;
    }
    return true;
}

sf_count_t sinkWrite(const void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<SoundSink*>(user);
    const auto* bytes = static_cast<const uint8_t*>(ptr);
    if (s->out && !s->stream) return sinkSend(*s, bytes, count) ? count : 0;
    if (!s->out) {
        // Preparing a header: keep what lies at its place, count the rest.
        constexpr sf_count_t kKeep = 1 << 16;
        if (s->position < kKeep) {
            const sf_count_t end = std::min(s->position + count, kKeep);
            if (sf_count_t(s->kept.size()) < end) s->kept.resize(size_t(end));
            std::memcpy(s->kept.data() + s->position, bytes, size_t(end - s->position));
        }
    } else if (s->position + count > s->streamed) {
        // Streaming: bytes already sent (the header) cannot change; the rest follows in order.
        if (s->position > s->streamed) {
            s->error = ESPIPE;
            return 0;
        }
        const sf_count_t skip = s->streamed - s->position;
        if (!sinkSend(*s, bytes + skip, count - skip)) return 0;
        s->streamed += count - skip;
    }
    s->position += count;
    s->length = std::max(s->length, s->position);
    return count;
}

sf_count_t sinkTell(void* user) {
    auto* s = static_cast<SoundSink*>(user);
    if (s->out && !s->stream) return ::lseek(s->out->fd(), 0, SEEK_CUR);
    return s->position;
}

SF_VIRTUAL_IO sinkIo{sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell};

SoundFile openSound(SoundSink& sink, SF_INFO info) {
    SoundFile file(sf_open_virtual(&sinkIo, SFM_WRITE, &info, &sink));
    // A stream's header is written once, so it holds no peak values only known at the end.
    if (file && sink.stream) sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return file;
}

// The header libsndfile writes for `frames` frames: written with silence into a counting sink.
std::vector<uint8_t> streamHeader(const SF_INFO& info, uint64_t frames) {
    SoundSink counter;
    counter.stream = true;
    SoundFile file = openSound(counter, info);
    if (!file) throw ToolError(std::string("cannot prepare the sound file's header: ") + sf_strerror(nullptr));
    const sf_count_t headerSize = counter.length;
    const std::vector<int16_t> silence(2 * 65536);
    for (uint64_t done = 0; done < frames;) {
        const sf_count_t n = sf_count_t(std::min<uint64_t>(65536, frames - done));
        sf_writef_short(file.get(), silence.data(), n);
        done += uint64_t(n);
    }
    sf_close(file.release());
    counter.kept.resize(size_t(headerSize));
    return counter.kept;
}

}  // namespace

uint32_t wavFormatFor(uint64_t frames, SampleType type) {
    // Above 4 GiB the 32-bit size fields of a WAV file wrap: RF64 carries 64-bit sizes.
    const uint64_t dataBytes = frames * 2 * (type == SampleType::S16 ? 2 : type == SampleType::S24 ? 3 : 4);
    const uint32_t container = dataBytes > 0xFFFFFFFFull - 4096 ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
    return container | uint32_t(subtype(type));
}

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
    if (ext.empty()) ext = "wav";  // a name without an extension, such as a device, gets WAV
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto* c = std::find_if(std::begin(kContainers), std::end(kContainers),
                                 [&](const Container& k) { return ext == k.extension; });
    if (c == std::end(kContainers) || !writable(c->major | (c->lossy ? c->lossy : SF_FORMAT_PCM_16), 48000))
        throw UsageError(path + ": cannot write ." + ext + " files" +
                         "; the extension sets the format: " + writableExtensions() + ", or - for a WAV stream");
    f.container = c->extension;
    f.lossy = c->lossy != 0;
    f.sndfile = c->major | (f.lossy ? c->lossy : subtype(f.type));
    if (!f.lossy && !writable(f.sndfile, rate))
        throw UsageError("--format " + type + ": ." + ext + " files cannot hold that sample type");
    const std::string rates = ratesRefused(f.container, rate);
    if (!rates.empty())
        throw UsageError("--rate " + std::to_string(rate) + ": ." + ext + " files take " + rates);
    if (!writable(f.sndfile, rate))
        throw UsageError(path + ": ." + ext + " files cannot be written at " + std::to_string(rate) + " Hz");
    return f;
}

AudioWriter::AudioWriter(const std::string& p, const AudioFormat& f, int32_t rate, uint64_t frames)
    : path(p), format(f), toStdout(p == "-") {
    if (toStdout) {
        catchEndingSignals();  // a reader that quits fails the write with a message
        // A pipe cannot seek back to patch the sizes in: the header libsndfile writes for the known
        // length (RF64 past 4 GiB), as a FIFO or device gets it.
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = int(wavFormatFor(frames, f.type));
        const std::vector<uint8_t> header = streamHeader(info, frames);
        writeAll(header.data(), header.size());
        return;
    }
    out = std::make_unique<OutputFile>(path);
    sink = std::make_unique<SoundSink>();
    sink->out = out.get();
    sink->stream = out->direct() && ::lseek(out->fd(), 0, SEEK_CUR) < 0;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = f.sndfile;
    if (f.container == "wav") info.format = int(wavFormatFor(frames, f.type));
    if (sink->stream) {
        if (f.container != "wav" && f.container != "raw")
            throw UsageError(path + ": a pipe or device takes .wav or .raw only (it cannot seek back to finish the file)");
        const std::vector<uint8_t> header = streamHeader(info, frames);
        out->write(header.data(), header.size());
        sink->streamed = sf_count_t(header.size());
    }
    file = openSound(*sink, info).release();
    if (!file) {
        if (sink->error) out->fail(sink->error);
        throw ToolError(path + ": cannot write: " + sf_strerror(nullptr));
    }
    if (f.lossy) {
        double quality = 0.9;  // near-transparent; the default would be audibly lossy on a master
        sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
}

AudioWriter::~AudioWriter() {
    if (file) sf_close(file);  // the OutputFile removes its uncommitted temporary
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
    if (!ok) {
        if (sink && sink->error) out->fail(sink->error);
        throw ToolError(path + ": cannot write: " + sf_strerror(file));
    }
}

void AudioWriter::commit() {
    if (toStdout) return;
    const int closed = sf_close(file);
    file = nullptr;
    if (sink->error) out->fail(sink->error);
    if (closed != 0) throw ToolError(path + ": cannot write: the file could not be finished");
    out->commit();
}

}  // namespace q3
