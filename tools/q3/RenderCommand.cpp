#include "tools/q3/RenderCommand.h"

#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "output/Pcm16.h"
#include "player/SongPlayer.h"
#include "tools/q3/OutputFile.h"
#include "tools/q3/SongFile.h"
#include "tools/q3/ToolError.h"

namespace q3 {

uint32_t outputPullFrames(uint64_t pass, int32_t rate) {
    const uint64_t due = (pass + 1) * uint64_t(rate) * 21 / 1000 / 8 * 8;
    const uint64_t before = pass * uint64_t(rate) * 21 / 1000 / 8 * 8;
    return static_cast<uint32_t>(due - before);
}

namespace {

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundFile = std::unique_ptr<SNDFILE, SndFileCloser>;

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

uint32_t wavFormatFor(uint64_t frames, bool float32) {
    // Above 4 GiB the 32-bit size fields of a WAV file wrap: RF64 carries 64-bit sizes.
    const uint64_t dataBytes = frames * 2 * (float32 ? 4 : 2);
    const uint32_t container = dataBytes > 0xFFFFFFFFull - 4096 ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
    return container | (float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
}

RenderResult renderSong(const RenderOptions& options, const std::function<void(double)>& progress) {
    // Below 8000 Hz the rate-scaled coefficients of the effects leave the ranges the units are
    // built for (at 100 Hz the embedded song peaks at 7.6 times full scale, lower rates give
    // silence); above 96468 Hz a control frame outgrows the synthesizer's buffers.
    if (options.rate < kMinRenderRate || !SongPlayer::rateSupported(options.rate))
        throw ToolError("--rate " + std::to_string(options.rate) + ": the sample rate must be 8000 to 96468 Hz");
    if (options.startMs < 0) throw ToolError("--start must not be negative");
    SongFile song = loadSongFile(options.image, options.rate, options.bank);

    uint64_t total;
    if (options.seconds) {
        if (!(*options.seconds >= 0.0 && *options.seconds <= 86400.0))
            throw ToolError("--seconds must lie between 0 and 86400");
        total = static_cast<uint64_t>(*options.seconds * options.rate + 0.5);
    } else {
        const uint64_t start = uint64_t(options.startMs) * uint64_t(options.rate) / 1000;
        const uint64_t end = song.check.lastEventFrame;
        total = (end > start ? end - start : 0) + 5ull * uint64_t(options.rate);
        const double seconds = double(total) / options.rate;
        if (seconds > options.maxLength) {
            const uint64_t whole = static_cast<uint64_t>(std::ceil(seconds));
            char length[64];
            std::snprintf(length, sizeof length, "%llu:%02llu:%02llu", (unsigned long long)(whole / 3600),
                          (unsigned long long)(whole / 60 % 60), (unsigned long long)(whole % 60));
            throw ToolError(song.name + ": the render would last " + length + " (" + std::to_string(whole) +
                            " s), more than the " + std::to_string(static_cast<uint64_t>(options.maxLength)) +
                            " s renders take without --seconds; give --seconds " + std::to_string(whole) +
                            " (or --max-length " + std::to_string(whole) + ") to render it all");
        }
    }

    auto player = std::make_unique<SongPlayer>();
    player->timeUnitsPerSecond = 1000;
    player->synth.setFixedSeed(options.seed);
    if (!player->open(song.bytes.data(), options.rate)) throw ToolError(song.name + ": the player refused the image");
    player->play(options.startMs);

    SF_INFO info{};
    info.samplerate = options.rate;
    info.channels = 2;
    info.format = int(wavFormatFor(total, options.float32));
    OutputFile out(options.output);
    SoundSink sink;
    sink.out = &out;
    sink.stream = out.direct() && ::lseek(out.fd(), 0, SEEK_CUR) < 0;
    if (sink.stream) {
        const std::vector<uint8_t> header = streamHeader(info, total);
        out.write(header.data(), header.size());
        sink.streamed = sf_count_t(header.size());
    }
    SoundFile file = openSound(sink, info);
    if (!file) {
        if (sink.error) out.fail(sink.error);
        throw ToolError(options.output + ": cannot write: " + sf_strerror(nullptr));
    }

    std::vector<StereoFrame> buffer(16384);
    std::vector<int16_t> pcm(2 * buffer.size());
    uint64_t done = 0;
    bool failed = false;
    for (uint64_t pass = 0; done < total && !failed; ++pass) {
        uint32_t n = outputPullFrames(pass, options.rate);
        if (n > total - done) n = static_cast<uint32_t>(total - done);
        player->render(buffer.data(), n, false);
        if (options.float32) {
            failed = sf_writef_float(file.get(), &buffer[0].left, n) != n;
        } else {
            floatToPcm16(&buffer[0].left, pcm.data(), 2 * n, 32768.0f);
            failed = sf_writef_short(file.get(), pcm.data(), n) != n;
        }
        done += n;
        if (progress && pass % 64 == 0) progress(double(done) / double(total));
    }
    if (!failed) failed = sf_close(file.release()) != 0 || sink.error != 0;
    if (failed) {
        if (sink.error) out.fail(sink.error);
        throw ToolError(options.output + ": cannot write: " + (file ? sf_strerror(file.get()) : "the sound file could not be completed"));
    }
    out.commit();
    if (progress) progress(1.0);
    return {done, song.warnings};
}

}  // namespace q3
