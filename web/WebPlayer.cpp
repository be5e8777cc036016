// The player as a WebAssembly module: one song player in static storage that the page's audio
// worklet pulls in 128-frame quanta, and the image validator for songs the page is given.
// Every buffer is static: nothing on the playback path (open, play, render) touches the heap;
// only the validator, run outside playback, uses it.
#include <cstdint>
#include <cstring>
#include <string>

#include "data/EmbeddedSong.h"
#include "host/Banner.h"
#include "output/Pcm16.h"
#include "player/SongImageValidator.h"
#include "player/SongPlayer.h"

namespace {

// The largest image the page takes (the embedded song is a few kilobytes, compiled MIDI files
// rarely reach a megabyte).
constexpr uint32_t kImageCapacity = 8u << 20;
// The largest pull the page makes at once.
constexpr uint32_t kMaxPull = 8192;

// The banner's first lines are the player's and the synthesizer's; the rest credit the embedded song.
constexpr int kPlayerBannerLines = 3;

q3::SongPlayer player;
q3::StereoFrame output[kMaxPull];
int16_t pcm[2 * kMaxPull];
uint8_t image[kImageCapacity];
uint32_t imageSize = 0;
char message[1024];
char banner[512];
char playerBanner[256];
uint64_t lastEventFrame = 0;

// The message for q3_message(), cut to its buffer (formatted without printf, whose code the module
// would otherwise carry).
void setMessage(const std::string& text) {
    const size_t n = text.size() < sizeof message - 1 ? text.size() : sizeof message - 1;
    std::memcpy(message, text.data(), n);
    message[n] = 0;
}

const uint8_t* imageBytes(int32_t useEmbedded) { return useEmbedded ? q3::kEmbeddedSong : image; }
size_t imageLength(int32_t useEmbedded) { return useEmbedded ? q3::kEmbeddedSongSize : imageSize; }

}  // namespace

extern "C" {

// The banner as the console writes it, its lines joined.
const char* q3_banner() {
    if (!banner[0]) {
        for (const char* line : q3::kBanner) std::strncat(banner, line, sizeof banner - std::strlen(banner) - 1);
        std::strncat(banner, q3::kEmbeddedSongBanner, sizeof banner - std::strlen(banner) - 1);
    }
    return banner;
}

// The banner's lines about the player, without the embedded song's credits: the page shows them
// above another song's title.
const char* q3_player_banner() {
    if (!playerBanner[0])
        for (int i = 0; i < kPlayerBannerLines; ++i)
            std::strncat(playerBanner, q3::kBanner[i], sizeof playerBanner - std::strlen(playerBanner) - 1);
    return playerBanner;
}

int32_t q3_rate_supported(int32_t rate) { return q3::rateSupported(rate); }

uint8_t* q3_image_buffer() { return image; }
uint32_t q3_image_capacity() { return kImageCapacity; }

// Checks the embedded song (useEmbedded != 0) or the `size` bytes the page wrote into the image
// buffer at `rate`. Returns 1 when the image is valid; otherwise q3_message() says why.
int32_t q3_check(int32_t useEmbedded, uint32_t size, int32_t rate) {
    message[0] = 0;
    lastEventFrame = 0;
    if (!useEmbedded) {
        if (size > kImageCapacity) {
            setMessage("the image of " + std::to_string(size) + " bytes exceeds the page's " + std::to_string(kImageCapacity));
            return 0;
        }
        imageSize = size;
    }
    if (!q3_rate_supported(rate)) {
        setMessage(q3::unsupportedRateMessage(rate));
        return 0;
    }
    const q3::ImageCheck check = q3::validateSongImage(imageBytes(useEmbedded), imageLength(useEmbedded), rate);
    if (!check.ok) {
        setMessage(check.describe());
        return 0;
    }
    lastEventFrame = check.lastEventFrame;
    return 1;
}

const char* q3_message() { return message; }
double q3_last_event_frame() { return static_cast<double>(lastEventFrame); }

// Opens the embedded song or the `size` bytes in the image buffer (checked before at this rate)
// at `rate` and starts it at `startMs`. A fixed seed makes the LFOs' sample-and-hold repeat as in a render; otherwise the
// seeds run free as in the console player.
int32_t q3_start(int32_t useEmbedded, uint32_t size, int32_t rate, int32_t startMs, int32_t fixSeed, uint32_t seed) {
    player.close();
    if (!useEmbedded) {
        if (size > kImageCapacity) return 0;
        imageSize = size;
    }
    if (fixSeed) player.synth.setFixedSeed(seed);
    else player.synth.useFreeRunningSeed();
    player.init();
    if (!player.open(imageBytes(useEmbedded), rate)) return 0;
    player.play(startMs);
    return 1;
}

// Moves the playing song to `ms` (as a start there would: the events before it are given to the
// synthesizer without sound); the image and the synthesizer's seeds stay.
void q3_seek(int32_t ms) {
    if (player.active) player.play(ms);
}

void q3_stop() { player.close(); }

// Renders `frames` (at most q3_max_pull()) interleaved stereo frames, silence when stopped, and
// returns where they are (the same place each time).
float* q3_render(uint32_t frames) {
    if (frames > kMaxPull) frames = kMaxPull;
    if (frames == 0) return &output[0].left;
    if (player.active) player.render(output, frames, false);
    else std::memset(output, 0, frames * sizeof(q3::StereoFrame));
    return &output[0].left;
}

// The same, converted to 16-bit PCM as `q3 render` writes a WAV file (and the sound card plays).
const int16_t* q3_render_pcm16(uint32_t frames) {
    if (frames > kMaxPull) frames = kMaxPull;
    q3::floatToPcm16(q3_render(frames), pcm, 2 * frames, 32768.0f);
    return pcm;
}

uint32_t q3_max_pull() { return kMaxPull; }
// The synthesizer's master meter: peak hold of the left and right output.
float q3_peak(int32_t right) {
    float left = 0, rightPeak = 0;
    player.synth.readMasterMeter(&left, &rightPeak);
    return right ? rightPeak : left;
}
int32_t q3_state() { return player.active ? player.state : -1; }

}  // extern "C"
