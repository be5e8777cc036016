#pragma once
// Writes rendered float stereo to an audio file in the format its extension names (through
// libsndfile), or as a WAV stream to standard output for "-".
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace q3 {

class OutputFile;
struct SoundSink;

enum class SampleType { S16, S24, F32 };

struct AudioFormat {
    std::string container;  // "wav", "flac", ...: the extension
    int sndfile = 0;        // libsndfile's format word, sample type included
    SampleType type = SampleType::S16;
    bool lossy = false;     // Vorbis, Opus, MP3: the sample type does not apply
};

// The format for `path` ("-": a WAV stream) and the sample type (`type` empty: s16). Raises
// UsageError for an extension libsndfile cannot write here, naming those it can, and for a
// sample type the container cannot hold.
AudioFormat audioFormatFor(const std::string& path, const std::string& type, int32_t rate);

// The WAV container and sample format for `frames` stereo frames: RF64 once the data passes 4 GiB.
uint32_t wavFormatFor(uint64_t frames, SampleType type);

// Extensions this build can write, for messages.
std::string writableExtensions();

// Writes through an OutputFile (a temporary file renamed over `path` on commit, removed when the
// writer is destroyed without commit; a device or FIFO written straight into, with the header
// prepared for the known length). "-" writes a WAV stream of `frames` frames to standard output.
class AudioWriter {
public:
    AudioWriter(const std::string& path, const AudioFormat& format, int32_t rate, uint64_t frames);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // `frames` interleaved stereo frames, full scale +-1.0; s16 is converted as the sound output
    // converts (clamped at +-32600), s24 rounds ties to even and clamps at full scale.
    void write(const float* samples, uint32_t frames);
    void commit();

private:
    std::string path;
    AudioFormat format;
    std::unique_ptr<OutputFile> out;
    std::unique_ptr<SoundSink> sink;
    SNDFILE* file = nullptr;
    bool toStdout = false;
    std::vector<int16_t> s16;
    std::vector<int32_t> s32;
    std::vector<uint8_t> bytes;
};

}  // namespace q3
