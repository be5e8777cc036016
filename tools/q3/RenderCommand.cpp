#include "tools/q3/RenderCommand.h"

#include <ebur128.h>
#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/RateConstants.h"
#include "output/Pcm16.h"
#include "player/SongPlayer.h"
#include "synth/PatchLayout.h"
#include "tools/q3/AudioWriter.h"
#include "loader/SongFile.h"
#include "loader/ToolError.h"
#include "song/SongImageBuilder.h"
#include "song/SongImageDecoder.h"
#include "tools/q3/OutputFile.h"
#include "tools/q3/PlayTimeline.h"

namespace q3 {


namespace {

constexpr uint32_t kBufferFrames = 16384;

// Where the output's sample type stops holding a sample: samples beyond `high` or below `low`
// after scaling by `scale` and converting as toInt32 does.
struct ClampRule {
    float scale;
    int32_t high, low;
};

ClampRule clampRule(const AudioFormat& format) {
    if (format.lossy || format.type == SampleType::F32) return {8388608.0f, 8388608, -8388608};  // beyond full scale
    if (format.type == SampleType::S24) return {8388608.0f, 8388607, -8388608};
    return {32768.0f, kPcmClamp, -kPcmClamp};
}

// The largest magnitude among `count` samples and how many of them lie beyond the rule's limits,
// four at a time: cvtps2dq converts each lane as toInt32 does, and maxps keeps the running peak
// when a sample is NaN, as std::max(peak, |s|) does.
void measureSamples(const float* s, uint32_t count, const ClampRule& rule, float& peak, uint64_t& clamped) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 scale = _mm_set1_ps(rule.scale);
    const __m128i high = _mm_set1_epi32(rule.high), low = _mm_set1_epi32(rule.low);
    __m128 peaks = _mm_set1_ps(peak);
    __m128i counts = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 x = _mm_loadu_ps(s + i);
        peaks = _mm_max_ps(_mm_and_ps(x, magnitude), peaks);
        const __m128i v = _mm_cvtps_epi32(_mm_mul_ps(x, scale));
        const __m128i out = _mm_or_si128(_mm_cmpgt_epi32(v, high), _mm_cmplt_epi32(v, low));
        counts = _mm_sub_epi32(counts, out);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, peaks);
    for (float p : lanes) peak = std::max(peak, p);
    int32_t countLanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(countLanes), counts);
    for (int32_t c : countLanes) clamped += uint32_t(c);
    for (; i < count; ++i) {
        peak = std::max(peak, std::abs(s[i]));
        const int32_t v = toInt32(s[i] * rule.scale);
        clamped += v > rule.high || v < rule.low;
    }
}

struct Ebur128Closer {
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

// The song with only the channels in `keep`; `dry` also turns the master's reverb and delay off.
std::vector<uint8_t> songWith(const std::vector<uint8_t>& image, const std::array<bool, 16>& keep, bool dry) {
    SongData song = decodeSongImage(image.data(), image.size());
    for (int c = 0; c < 16; ++c)
        if (!keep[c]) song.channels[c] = ChannelEvents{};
    if (dry) {
        song.globals[globals::kReverb + block::kReverbVolume] = 0;
        song.globals[globals::kDelay + block::kDelayAmount] = 64;  // 64: no wet signal
    }
    return buildSongImage(song);
}

// One song rendered pass by pass; the player reads the image in place, so both live together.
struct Track {
    std::vector<uint8_t> image;
    std::unique_ptr<SongPlayer> player;
    std::unique_ptr<AudioWriter> writer;

    Track(std::vector<uint8_t> bytes, const RenderOptions& o, int32_t rate, const std::string& name) : image(std::move(bytes)) {
        player = std::make_unique<SongPlayer>();
        player->init();
        player->synth.setFixedSeed(o.seed);
        if (!player->open(image.data(), rate)) throw ToolError(name + ": the player refused the image");
        player->play(o.startMs);
    }
    void render(std::vector<StereoFrame>& buffer, uint32_t n, float gain) {
        player->render(buffer.data(), n, false);
        if (gain != 1.0f)
            for (uint32_t i = 0; i < n; ++i) {
                buffer[i].left *= gain;
                buffer[i].right *= gain;
            }
    }
};

std::unique_ptr<ebur128_state, Ebur128Closer> loudnessMeter(int32_t rate) {
    std::unique_ptr<ebur128_state, Ebur128Closer> meter(ebur128_init(2, unsigned(rate), EBUR128_MODE_I));
    if (!meter) throw ToolError("cannot set up the loudness meter");
    return meter;
}

double integratedLoudness(ebur128_state* meter) {
    double lufs = -HUGE_VAL;
    if (ebur128_loudness_global(meter, &lufs) != EBUR128_SUCCESS) return -HUGE_VAL;
    return lufs;
}

std::array<bool, 16> channelSet(const std::vector<int>& channels, bool all) {
    std::array<bool, 16> set{};
    set.fill(all);
    for (int c : channels) {
        if (c < 1 || c > 16) throw UsageError("channel " + std::to_string(c) + ": channels are numbered 1 to 16");
        set[c - 1] = !all;
    }
    return set;
}

// The rate to render at (the option, else 48000 Hz for Opus and the base rate for the rest), once
// it and the other numeric options are known to lie in their ranges.
int32_t checkedRenderRate(const RenderOptions& options, const std::string& extensionOf) {
    const bool opus = std::filesystem::path(extensionOf).extension() == ".opus";
    const int32_t rate = options.rate.value_or(opus ? 48000 : kBaseRate);
    if (!rateSupported(rate)) throw UsageError("--rate: " + unsupportedRateMessage(rate));
    if (options.startMs < 0) throw UsageError("--start must not be negative");
    if (options.seconds && !(*options.seconds >= 0.0 && *options.seconds <= 86400.0))
        throw UsageError("--seconds must lie between 0 and 86400");
    if (!std::isfinite(options.gainDb) || std::abs(options.gainDb) > 60.0) throw UsageError("--gain must lie between -60 and 60 dB");
    if (options.normalizeLufs && !(*options.normalizeLufs >= -70.0 && *options.normalizeLufs <= 0.0))
        throw UsageError("--normalize must lie between -70 and 0 LUFS");
    return rate;
}

// Frames to render: --seconds, or from the start to the last event and the tail, refused when
// that passes --max-length.
uint64_t renderLength(const RenderOptions& options, const SongFile& song, int32_t rate) {
    if (options.seconds) return static_cast<uint64_t>(*options.seconds * rate + 0.5);
    const uint64_t start = uint64_t(options.startMs) * uint64_t(rate) / 1000;
    const uint64_t end = song.check.lastEventFrame;
    const uint64_t total = (end > start ? end - start : 0) + uint64_t(kTailSeconds) * uint64_t(rate);
    const double seconds = double(total) / rate;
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
    return total;
}

// The gain in dB that brings the mix to --normalize: a first pass measures the song's loudness;
// renders repeat exactly, so the second pass plays the same samples with this gain. A silent
// song keeps --gain, with a warning.
template <typename Report>
double normalizingGainDb(const std::vector<uint8_t>& mixImage, const RenderOptions& options, int32_t rate,
                         const std::string& name, uint64_t total, std::vector<StereoFrame>& buffer,
                         const Report& report, std::vector<std::string>& warnings) {
    Track measure(mixImage, options, rate, name);
    auto meter = loudnessMeter(rate);
    uint64_t done = 0;
    float peak = 0.0f;
    uint64_t unused = 0;
    for (uint64_t pass = 0; done < total; ++pass) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(outputPullFrames(pass, rate), total - done));
        measure.render(buffer, n, 1.0f);
        measureSamples(&buffer[0].left, 2 * n, ClampRule{1.0f, 1, -1}, peak, unused);
        ebur128_add_frames_float(meter.get(), &buffer[0].left, n);
        done += n;
        if (pass % 64 == 0) report(done);
    }
    const double measured = integratedLoudness(meter.get());
    if (std::isfinite(measured)) return *options.normalizeLufs - measured;
    // Integrated loudness gates 400-ms blocks: a shorter render has none, a quiet one none above -70 LUFS.
    if (!(peak > 0.0f))
        warnings.push_back(name + ": the song is silent: --normalize leaves it as it is");
    else if (total * 5 < uint64_t(rate) * 2)
        warnings.push_back(name + ": the render lasts less than 0.4 s, too short to measure its loudness: --normalize leaves it as it is");
    else
        warnings.push_back(name + ": the song stays below -70 LUFS, too quiet to measure its loudness: --normalize leaves it as it is");
    return options.gainDb;
}

// The stem files: one per channel that has notes, then the returns (the mix less the channels'
// dry stems), by channel (-1 for the returns).
std::vector<std::pair<int, std::string>> stemFiles(const SongData& data, const std::string& dir, const AudioFormat& format) {
    std::vector<std::pair<int, std::string>> files;
    for (int c = 0; c < 16; ++c)
        if (!data.channels[c].notes.empty())
            files.emplace_back(c, (std::filesystem::path(dir) / ("channel-" + std::string(c < 9 ? "0" : "") +
                                                                  std::to_string(c + 1) + "." + format.container))
                                      .string());
    files.emplace_back(-1, (std::filesystem::path(dir) / ("returns." + format.container)).string());
    return files;
}

// The same place, by the resolved path (a file that does not exist yet included).
bool samePlace(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    const auto pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}

// Refuses outputs that would destroy an input or each other, before anything is written.
void refuseCollidingOutputs(const RenderOptions& options, const SongFile& song,
                            const std::vector<std::pair<int, std::string>>& stems) {
    if (!options.output.empty() && options.output != "-") refuseInputAsOutput(options.output, song.inputs);
    if (options.stemsDir.empty()) return;
    if (!options.output.empty() && options.output != "-" && samePlace(options.output, options.stemsDir))
        throw UsageError("-o " + options.output + ": is the --stems folder; give the mix another name");
    for (const auto& [channel, file] : stems) {
        refuseInputAsOutput(file, song.inputs);
        if (!options.output.empty() && options.output != "-" && samePlace(options.output, file))
            throw UsageError("-o " + options.output + ": the stems write " + file +
                             " there; give the mix a name outside the --stems folder's channel-NN and returns files");
    }
}

}  // namespace

RenderResult renderSong(const RenderOptions& options, const RenderProgress& progress) {
    if (options.output.empty() && options.stemsDir.empty()) throw UsageError("--output is required (or --stems DIR)");
    if (options.output == "-" && ::isatty(STDOUT_FILENO))
        throw UsageError("-o -: standard output is a terminal, which does not take a WAV stream; send it to a file or "
                         "a program (q3 render ... -o - > song.wav)");
    const std::string extensionOf = options.output.empty() ? "stem.wav" : options.output;
    const int32_t rate = checkedRenderRate(options, extensionOf);
    const AudioFormat format = audioFormatFor(extensionOf, options.format, rate);
    const std::array<bool, 16> soloSet = channelSet(options.solo, false);
    const std::array<bool, 16> muteSet = channelSet(options.mute, false);

    SongFile song = loadSongFile(options.image, rate, options.bank);
    const uint64_t total = renderLength(options, song, rate);

    // Solo and mute: the song without the channels that are not to sound.
    const bool anySolo = std::find(soloSet.begin(), soloSet.end(), true) != soloSet.end();
    std::array<bool, 16> keep{};
    for (int c = 0; c < 16; ++c) keep[c] = (!anySolo || soloSet[c]) && !muteSet[c];
    const bool all = std::find(keep.begin(), keep.end(), false) == keep.end();
    const std::vector<uint8_t> mixImage = all ? song.bytes : songWith(song.bytes, keep, false);
    const std::vector<std::pair<int, std::string>> stemNames =
        options.stemsDir.empty() ? std::vector<std::pair<int, std::string>>{}
                                 : stemFiles(decodeSongImage(mixImage.data(), mixImage.size()), options.stemsDir, format);
    refuseCollidingOutputs(options, song, stemNames);
    if (!options.output.empty() && options.output != "-") checkOutputFolder(options.output);

    const int passes = options.normalizeLufs ? 2 : 1;
    uint64_t reported = 0;
    const auto report = [&](uint64_t done) {
        if (progress) progress(reported + done, total * uint64_t(passes), rate);
    };
    std::vector<StereoFrame> buffer(kBufferFrames), stem(kBufferFrames), sum(kBufferFrames);

    RenderResult result;
    result.warnings = song.warnings;
    double gainDb = options.gainDb;
    if (options.normalizeLufs) {
        gainDb = normalizingGainDb(mixImage, options, rate, song.name, total, buffer, report, result.warnings);
        reported = total;
    }
    const float gain = gainDb == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, gainDb / 20.0));

    Track mix(mixImage, options, rate, song.name);
    if (!options.output.empty()) mix.writer = std::make_unique<AudioWriter>(options.output, format, rate, total);
    // The stems' folder and what it needs created go again if the render does not finish.
    std::unique_ptr<CreatedFolder> stemsFolder;
    std::vector<std::unique_ptr<Track>> stems;
    std::unique_ptr<AudioWriter> returnsWriter;
    if (!stemNames.empty()) {
        stemsFolder = std::make_unique<CreatedFolder>(options.stemsDir);
        for (const auto& [channel, file] : stemNames) {
            result.stems.push_back(file);
            if (channel < 0) {
                returnsWriter = std::make_unique<AudioWriter>(file, format, rate, total);
                continue;
            }
            std::array<bool, 16> one{};
            one[channel] = true;
            stems.push_back(std::make_unique<Track>(songWith(mixImage, one, true), options, rate, song.name));
            stems.back()->writer = std::make_unique<AudioWriter>(file, format, rate, total);
        }
    }

    // The meter costs about a sixteenth of a render: it runs only where its figure is asked for.
    std::unique_ptr<ebur128_state, Ebur128Closer> meter;
    if (options.loudness || options.normalizeLufs) meter = loudnessMeter(rate);
    const ClampRule rule = clampRule(format);
    float peak = 0.0f;
    uint64_t clamped = 0;
    uint64_t done = 0;
    result.voices.start(mix.player->synth);
    for (uint64_t pass = 0; done < total; ++pass) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(outputPullFrames(pass, rate), total - done));
        mix.render(buffer, n, gain);
        result.voices.update(mix.player->synth, done + n);
        const float* s = &buffer[0].left;
        measureSamples(s, 2 * n, rule, peak, clamped);
        if (meter) ebur128_add_frames_float(meter.get(), s, n);
        if (mix.writer) mix.writer->write(s, n);
        if (returnsWriter) {
            std::copy(buffer.begin(), buffer.begin() + n, sum.begin());
            for (auto& t : stems) {
                t->render(stem, n, gain);
                t->writer->write(&stem[0].left, n);
                for (uint32_t i = 0; i < n; ++i) {
                    sum[i].left -= stem[i].left;
                    sum[i].right -= stem[i].right;
                }
            }
            returnsWriter->write(&sum[0].left, n);
        }
        done += n;
        if (pass % 64 == 0) report(done);
    }
    for (auto& t : stems) t->writer->commit();
    if (returnsWriter) returnsWriter->commit();
    if (stemsFolder) stemsFolder->commit();
    if (mix.writer) mix.writer->commit();
    report(total);

    result.frames = done;
    result.stats.frames = done;
    result.stats.rate = rate;
    result.stats.peakDbfs = peak > 0.0f ? 20.0 * std::log10(double(peak)) : -HUGE_VAL;
    result.stats.loudnessLufs = meter ? integratedLoudness(meter.get()) : std::nan("");
    result.stats.gainDb = gainDb;
    result.stats.clamped = clamped;
    result.stats.clamp = format.lossy || format.type == SampleType::F32 ? ClampKind::None
                         : format.type == SampleType::S24           ? ClampKind::Pcm24
                                                                      : ClampKind::Pcm16;
    return result;
}

}  // namespace q3
