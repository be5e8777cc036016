#include "tools/q3/RenderCommand.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "output/Pcm16.h"
#include "player/SongPlayer.h"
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

}  // namespace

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
    }

    auto player = std::make_unique<SongPlayer>();
    player->timeUnitsPerSecond = 1000;
    player->synth.setFixedSeed(options.seed);
    if (!player->open(song.bytes.data(), options.rate)) throw ToolError(song.name + ": the player refused the image");
    player->play(options.startMs);

    const std::string tmp = options.output + ".tmp";
    SF_INFO info{};
    info.samplerate = options.rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (options.float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(tmp.c_str(), SFM_WRITE, &info));
    if (!file) throw ToolError(options.output + ": cannot write: " + sf_strerror(nullptr));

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
    if (!failed) failed = sf_close(file.release()) != 0;
    if (failed) {
        std::remove(tmp.c_str());
        throw ToolError(options.output + ": write error");
    }
    if (std::rename(tmp.c_str(), options.output.c_str()) != 0) {
        const int error = errno;
        std::remove(tmp.c_str());
        throw ToolError(options.output + ": cannot write: " + std::strerror(error));
    }
    if (progress) progress(1.0);
    return {done, song.warnings};
}

}  // namespace q3
