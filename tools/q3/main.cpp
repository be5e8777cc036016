// q3: the toolbox for q3 songs.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <iostream>
#include <iterator>

#include "base/RateConstants.h"
#include "tools/q3/CompileCommand.h"
#include "tools/q3/InfoCommand.h"
#include "tools/q3/LiveCommand.h"
#include "tools/q3/PlayCommand.h"
#include "tools/q3/RenderCommand.h"
#include "loader/SongFile.h"
#include "loader/ToolError.h"
#include "song/SourceError.h"

namespace {

// mm:ss.s, or h:mm:ss past an hour.
std::string clock(double seconds) {
    char text[32];
    const int whole = static_cast<int>(seconds);
    if (whole >= 3600) std::snprintf(text, sizeof text, "%d:%02d:%02d", whole / 3600, whole / 60 % 60, whole % 60);
    else std::snprintf(text, sizeof text, "%d:%04.1f", whole / 60, seconds - 60.0 * (whole / 60));
    return text;
}

// The progress line on a terminal: bar, song time done, speed in multiples of real time, time left.
void showProgress(uint64_t done, uint64_t total, int32_t rate) {
    static const auto started = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double fraction = total ? double(done) / double(total) : 1.0;
    const int width = 30;
    const int filled = static_cast<int>(fraction * width);
    const double speed = elapsed > 0.0 ? double(done) / rate / elapsed : 0.0;
    const double left = speed > 0.0 ? double(total - done) / rate / speed : 0.0;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %s elapsed  %.1fx real time  %s left \033[K", filled,
                 "==============================", width - filled, "", static_cast<int>(fraction * 100),
                 clock(elapsed).c_str(), speed, clock(left).c_str());
    if (done >= total) std::fprintf(stderr, "\n");
}

std::string decibels(double value, const char* unit) {
    if (!std::isfinite(value)) return std::string("-inf ") + unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

// The line that ends a render: what a mastering engineer checks first.
void showSummary(const std::string& output, const q3::RenderResult& r, int32_t startMs) {
    const auto& s = r.stats;
    const bool floats = s.clamp == q3::ClampKind::None;
    std::string line = "q3: " + (output == "-" ? std::string("standard output") : output.empty() ? "stems" : output) + ": " +
                       clock(double(s.frames) / s.rate) + " at " + std::to_string(s.rate) + " Hz, peak " +
                       decibels(s.peakDbfs, "dBFS") + ", " + decibels(s.loudnessLufs, "LUFS") + ", " +
                       std::to_string(s.clamped) + (floats ? " samples beyond full scale" : " samples clamped");
    if (s.gainDb != 0.0) line += ", gain " + decibels(s.gainDb, "dB");
    std::fprintf(stderr, "%s\n", line.c_str());
    for (const auto& channel : r.voices.describe(s.rate, double(startMs) / 1000.0))
        std::fprintf(stderr, "q3: notes without a voice of their own: %s\n", channel.c_str());
    const auto count = static_cast<unsigned long long>(s.clamped);
    if (!s.clamped) return;
    if (s.clamp == q3::ClampKind::Pcm16)
        std::fprintf(stderr, "q3: warning: %llu samples reach the 16-bit clamp (+-32600 of 32768) and clip; "
                             "lower --gain or use --normalize -16\n", count);
    else if (s.clamp == q3::ClampKind::Pcm24)
        std::fprintf(stderr, "q3: warning: %llu samples reach the 24-bit clamp (full scale) and clip; "
                             "lower --gain or use --normalize -16\n", count);
    else
        std::fprintf(stderr, "q3: warning: %llu samples lie beyond full scale; the file keeps them, but a player "
                             "that converts to integers clips them; lower --gain or use --normalize -16\n", count);
}

void warn(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) std::fprintf(stderr, "q3: warning: %s\n", w.c_str());
}

// "90", "90.5" (seconds) or "1:30", "1:30.5" (minutes and seconds) in milliseconds; -1 when the
// text is none of these.
int64_t parseTime(const std::string& text) {
    const size_t colon = text.find(':');
    const std::string minutes = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string seconds = colon == std::string::npos ? text : text.substr(colon + 1);
    const auto digits = [](const std::string& s, bool fraction) {
        const size_t dot = fraction ? s.find('.') : std::string::npos;
        const std::string whole = s.substr(0, dot);
        const std::string part = dot == std::string::npos ? "" : s.substr(dot + 1);
        return !whole.empty() && whole.size() <= 7 && whole.find_first_not_of("0123456789") == std::string::npos &&
               part.find_first_not_of("0123456789") == std::string::npos && part.size() <= 3;
    };
    if (!digits(seconds, true) || (colon != std::string::npos && !digits(minutes, false))) return -1;
    const double s = std::stod(seconds) + (minutes.empty() ? 0.0 : 60.0 * std::stod(minutes));
    if (colon != std::string::npos && std::stod(seconds) >= 60.0) return -1;
    return static_cast<int64_t>(s * 1000.0 + 0.5);
}

// A CLI11 check of a TIME argument.
const CLI::Validator kTime(
    [](std::string& text) {
        const int64_t ms = parseTime(text);
        if (ms < 0 || ms > 86400000) return std::string("expected seconds (90, 90.5) or minutes:seconds (1:30), at most a day");
        text = std::to_string(ms);
        return std::string();
    },
    "TIME");

// "3,10,16" as channel numbers 1 to 16.
std::vector<int> channelList(const std::string& option, const std::string& text) {
    std::vector<int> channels;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(item) < 1 || std::stoi(item) > 16)
            throw q3::UsageError(option + " " + text + ": expected channel numbers 1 to 16, separated by commas");
        channels.push_back(std::stoi(item));
        start = end + 1;
    }
    return channels;
}

const char* const kCommands[] = {"render", "play", "live", "info", "compile", "decompile"};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"q3: render, play, inspect, compile and decompile q3 songs"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("q3 ") + Q3_VERSION);
    if (argc > 1 && argv[1][0] != '-' &&
        std::find_if(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return std::strcmp(c, argv[1]) == 0; }) ==
            std::end(kCommands)) {
        std::fprintf(stderr, "q3: unknown command '%s'; the commands are render, play, live, info, compile and decompile "
                             "('q3 --help' says more)\n", q3::shownInput(argv[1]).c_str());
        return 2;
    }

    q3::RenderOptions render;
    std::string soloList, muteList;
    auto* renderCmd = app.add_subcommand("render", "Render a song to an audio file");
    renderCmd->add_option("image", render.image, "song image, MIDI file or song file (default: the embedded song)");
    renderCmd->add_option("-o,--output", render.output,
                          "output file: .wav, .flac, .ogg, .opus, .mp3, .aiff or .raw by its extension (none: .wav); - writes WAV to standard output");
    renderCmd->add_option("--seconds", render.seconds, "length in seconds (default: last event + 5 s)")
        ->check(CLI::Range(0.0, 86400.0));
    renderCmd->add_option("--start", render.startMs, "start time: seconds or minutes:seconds")->transform(kTime);
    renderCmd->add_option("--rate", render.rate,
                          "sample rate in Hz, " + std::to_string(q3::kMinRate) + " to " + std::to_string(q3::kMaxRate) +
                              " (default 44100; 48000 for .opus)");
    renderCmd->add_option("--seed", render.seed, "seed of the LFOs' sample-and-hold");
    renderCmd->add_option("--format", render.format, "sample type: s16 (as the sound card plays it), s24 or f32")
        ->check(CLI::IsMember({"s16", "s24", "f32"}));
    renderCmd->add_option("--max-length", render.maxLength,
                          "without --seconds: refuse songs longer than this many seconds (default: 7200)")
        ->check(CLI::PositiveNumber);
    renderCmd->add_option("--bank", render.bank, "General MIDI bank for a MIDI file (default: the built-in one)");
    auto* gainOpt = renderCmd->add_option("--gain", render.gainDb, "gain in dB before the conversion")->check(CLI::Range(-60.0, 60.0));
    renderCmd->add_option("--normalize", render.normalizeLufs, "reach this integrated loudness in LUFS (e.g. -16)")
        ->check(CLI::Range(-70.0, 0.0))
        ->excludes(gainOpt);
    renderCmd->add_option("--solo", soloList, "play only these channels (1 to 16, comma-separated)");
    renderCmd->add_option("--mute", muteList, "silence these channels (1 to 16, comma-separated)");
    renderCmd->add_option("--stems", render.stemsDir,
                          "write one file per channel that plays notes into DIR, and returns.EXT: the master's reverb and "
                          "delay returns (the mix less the channels' dry stems), so the stems add up to the mix");

    std::string infoImage;
    bool infoJson = false, infoSizes = false;
    auto* infoCmd = app.add_subcommand("info", "Describe a song and validate its image");
    infoCmd->add_option("image", infoImage, "song image, MIDI file or song file (default: the embedded song)");
    infoCmd->add_flag("--json", infoJson, "print JSON");
    infoCmd->add_flag("--sizes", infoSizes, "bytes of each part of the image and what each compresses to (xz)");
    std::string infoBank, compileBank;
    infoCmd->add_option("--bank", infoBank, "General MIDI bank for a MIDI file (default: the built-in one)");

    q3::PlayOptions play;
    std::string loopText;
    auto* playCmd = app.add_subcommand("play", "Play a song through the sound card until Escape");
    playCmd->add_option("image", play.image, "song image, MIDI file or song file (default: the embedded song)");
    playCmd->add_option("--bank", play.bank, "General MIDI bank for a MIDI file (default: the built-in one)");
    playCmd->add_option("--start", play.startMs, "start time: seconds or minutes:seconds")->transform(kTime);
    auto* loopOpt = playCmd->add_option("--loop", loopText, "repeat the song, or the stretch FROM-TO (e.g. 1:00-1:30)")
                        ->expected(0, 1)
                        ->check(CLI::Validator(
                            [](std::string& text) {
                                const size_t dash = text.find('-');
                                if (text.empty() || (dash != std::string::npos && parseTime(text.substr(0, dash)) >= 0 &&
                                                     parseTime(text.substr(dash + 1)) >= 0))
                                    return std::string();
                                return std::string("expected FROM-TO, each in seconds or minutes:seconds (put --loop "
                                                   "after the song file when it has no stretch)");
                            },
                            "FROM-TO"));
    playCmd->add_option("--device", play.device, "alsa:NAME (default: alsa:default) or jack");
    playCmd->add_flag("--watch", play.watch, "recompile on every save of the song's files and play on from where it was");

    q3::LiveOptions live;
    bool noWatch = false, noConnect = false;
    auto* liveCmd = app.add_subcommand("live", "Play a song's sounds from MIDI as a JACK client, taking up every save");
    liveCmd->add_option("file", live.file, "song file, patch file, General MIDI bank, song image or MIDI file");
    liveCmd->add_option("--channel", live.channel, "play every MIDI channel on this channel (1 to 16; 16 speaks the texts)")
        ->check(CLI::Range(1, 16));
    liveCmd->add_option("--program", live.program, "program every channel starts with (0 to 127)")->check(CLI::Range(0, 127));
    liveCmd->add_flag("--no-watch", noWatch, "do not take up saves of the files");
    liveCmd->add_flag("--no-connect", noConnect, "leave the ports unconnected");
    liveCmd->add_option("--name", live.clientName, "JACK client name (default: q3)");

    std::string compileSong, compileOutput;
    auto* compileCmd = app.add_subcommand("compile", "Compile a song file (JSON + MIDI) into a song image");
    compileCmd->add_option("song", compileSong, "song file (JSON) or MIDI file")->required();
    compileCmd->add_option("--bank", compileBank, "General MIDI bank for a MIDI file (default: the built-in one)");
    compileCmd->add_option("-o,--output", compileOutput, "output song image")->required();
    bool compileNoNames = false;
    compileCmd->add_flag("--no-names", compileNoNames, "leave the patch names out of the image (they follow the song data)");

    std::string decompileImage, decompileDir;
    bool decompileFull = false;
    auto* decompileCmd = app.add_subcommand("decompile", "Write a song image's sources: song.json, song.mid, patches/");
    decompileCmd->add_option("image", decompileImage, "song image (default: the embedded song)");
    decompileCmd->add_option("-o,--output", decompileDir, "output folder")->required();
    decompileCmd->add_flag("--full", decompileFull, "write every patch field, not only those that differ from defaults");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        if (*renderCmd) {
            render.solo = channelList("--solo", soloList);
            render.mute = channelList("--mute", muteList);
            const bool tty = isatty(STDERR_FILENO);
            const auto result = q3::renderSong(render, tty ? showProgress : q3::RenderProgress{});
            warn(result.warnings);
            showSummary(render.output, result, render.startMs);
        } else if (*infoCmd) {
            const auto song = q3::inspectSongFile(infoImage, q3::kBaseRate, infoBank);
            warn(song.warnings);
            warn(q3::infoWarnings(song));
            std::cout << q3::describeSong(song, infoJson, infoSizes);
            if (song.check.ok) return 0;
            std::fprintf(stderr, "q3: %s: %s\n", song.name.c_str(), song.check.describe().c_str());
            return 1;
        } else if (*playCmd) {
            play.loop = loopOpt->count() > 0;
            if (!loopText.empty()) {
                const size_t dash = loopText.find('-');
                play.loopFromMs = static_cast<int32_t>(parseTime(loopText.substr(0, dash)));
                play.loopToMs = static_cast<int32_t>(parseTime(loopText.substr(dash + 1)));
            }
            return q3::playSong(play, [](const std::string& w) { std::fprintf(stderr, "q3: warning: %s\n", w.c_str()); });
        } else if (*liveCmd) {
            live.watch = !noWatch;
            live.connect = !noConnect;
            if (live.channel > 0) --live.channel;  // channels are numbered 1 to 16 on the command line
            q3::liveCommand(live);
        } else if (*compileCmd || *decompileCmd) {
            const auto warnings = *compileCmd ? q3::compileCommand(compileSong, compileOutput, compileBank, !compileNoNames)
                                              : q3::decompileCommand(decompileImage, decompileDir, decompileFull);
            warn(warnings);
        }
    } catch (const q3::UsageError& e) {
        std::fprintf(stderr, "q3: %s\n", e.what());
        return 2;
    } catch (const q3::ToolError& e) {
        std::fprintf(stderr, "q3: %s\n", e.what());
        return 1;
    } catch (const q3::SourceError& e) {
        std::fprintf(stderr, "q3: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        // Nothing below should throw anything else; if it does, fail the same way, never abort.
        std::fprintf(stderr, "q3: %s\n", e.what());
        return 1;
    }
    return 0;
}
