#pragma once
// Renders songs through the q3 program and measures the result.
#include <sndfile.h>
#include <unistd.h>

#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "song/SongImageBuilder.h"

namespace q3::test {

// Renders `bytes`, written to a file named `name` (its extension says what it is), with
// `q3 render --format f32 EXTRA`; returns the frames, interleaved.
inline std::vector<float> renderFrames(const std::vector<uint8_t>& bytes, const std::string& name, const std::string& extra) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("q3sound-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream((dir / name).string(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string cmd = std::string(Q3_BINARY_DIR) + "/q3 render " + (dir / name).string() + " -o " +
                            (dir / "out.wav").string() + " --format f32 " + extra + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
    std::vector<float> frames(size_t(info.frames) * 2);
    if (f) {
        sf_readf_float(f, frames.data(), info.frames);
        sf_close(f);
    }
    std::filesystem::remove_all(dir);
    return frames;
}

// One side of interleaved stereo frames: 0 left, 1 right.
inline std::vector<float> side(const std::vector<float>& frames, int which) {
    std::vector<float> out;
    for (size_t i = size_t(which); i < frames.size(); i += 2) out.push_back(frames[i]);
    return out;
}

// Renders the song for `seconds` and returns the left channel.
inline std::vector<float> renderLeft(const SongData& song, double seconds) {
    return side(renderFrames(buildSongImage(song), "song.img", "--seconds " + std::to_string(seconds)), 0);
}

// Amplitude of the component at hz over n samples from `from` (a plain DFT bin).
inline double magnitudeAt(const std::vector<float>& x, size_t from, size_t n, double hz) {
    std::complex<double> sum;
    for (size_t i = 0; i < n; ++i) sum += double(x[from + i]) * std::polar(1.0, -2 * M_PI * hz * double(i) / 44100.0);
    return std::abs(sum) * 2.0 / double(n);
}

}  // namespace q3::test
