// q3: the toolbox for q3 songs.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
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
    // Past an hour the seconds are whole: 3725.4 s prints as "1:02:05". Below an hour they keep
    // tenths, zero-padded: 65.3 s prints as "1:05.3".
    const int whole = static_cast<int>(seconds);
    if (whole >= 3600) std::snprintf(text, sizeof text, "%d:%02d:%02d", whole / 3600, whole / 60 % 60, whole % 60);
    else std::snprintf(text, sizeof text, "%d:%04.1f", whole / 60, seconds - 60.0 * (whole / 60));
    return text;
}

// The progress line on a terminal: bar, song time done, speed in multiples of real time, time left.
void showProgress(uint64_t done, uint64_t total, int32_t rate) {
    // Function-local static, set on the first call, so elapsed time runs from the first progress
    // report rather than from program start.
    static const auto started = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A total of zero counts as finished, which avoids a division by zero.
    const double fraction = total ? double(done) / double(total) : 1.0;
    const int width = 30;
    // Example: 45 of 100 frames done with a width of 30 fills 13 columns (0.45 × 30 = 13.5,
    // truncated).
    const int filled = static_cast<int>(fraction * width);
    // Speed is song seconds per wall-clock second: 441000 frames at 44100 Hz in 2 s of elapsed
    // time gives 5.0x.
    const double speed = elapsed > 0.0 ? double(done) / rate / elapsed : 0.0;
    // Time left is the remaining song seconds divided by that speed, in wall-clock seconds; it is
    // zero until a speed is known.
    const double left = speed > 0.0 ? double(total - done) / rate / speed : 0.0;
    // %.*s prints only the first `filled` characters of the row of '=' signs, and %*s pads the
    // rest of the width with spaces. The carriage return and the erase-to-end-of-line escape
    // redraw the same terminal line on each call.
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %s elapsed  %.1fx real time  %s left \033[K", filled,
                 "==============================", width - filled, "", static_cast<int>(fraction * 100),
                 clock(elapsed).c_str(), speed, clock(left).c_str());
    // The final report ends the line, so later messages start on a fresh one.
    if (done >= total) std::fprintf(stderr, "\n");
}

std::string decibels(double value, const char* unit) {
    // Any value that is not finite, NaN included, prints as "-inf" followed by the unit.
    if (!std::isfinite(value)) return std::string("-inf ") + unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

// The line that ends a render: what a mastering engineer checks first.
void showSummary(const std::string& output, const q3::RenderResult& r, int32_t startMs) {
    const auto& s = r.stats;
    // ClampKind::None marks an output whose samples are not clamped, which changes the wording of
    // both the summary and the warning.
    const bool floats = s.clamp == q3::ClampKind::None;
    // An output of "-" is named "standard output" and an empty output is named "stems".
    std::string line = "q3: " + (output == "-" ? std::string("standard output") : output.empty() ? "stems" : output) + ": " +
                       clock(double(s.frames) / s.rate) + " at " + std::to_string(s.rate) + " Hz, peak " +
                       decibels(s.peakDbfs, "dBFS") + ", " +
                       (std::isnan(s.loudnessLufs) ? std::string() : decibels(s.loudnessLufs, "LUFS") + ", ") +
                       std::to_string(s.clamped) + (floats ? " samples beyond full scale" : " samples clamped");
    if (s.gainDb != 0.0) line += ", gain " + decibels(s.gainDb, "dB");
    std::fprintf(stderr, "%s\n", line.c_str());
    // The start time in seconds is added to voice-shortage times, so they read as song positions
    // rather than as offsets into the render.
    for (const auto& channel : r.voices.describe(s.rate, double(startMs) / 1000.0))
        std::fprintf(stderr, "q3: notes without a voice of their own: %s\n", channel.c_str());
    const auto count = static_cast<unsigned long long>(s.clamped);
    // No warning is printed when nothing was clamped; the summary line has already said zero.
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
    // Example: "1:30.5" splits into minutes "1" and seconds "30.5", which gives 90.5 s and so
    // 90500 ms; "90" alone gives 90000 ms.
    const size_t colon = text.find(':');
    const std::string minutes = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string seconds = colon == std::string::npos ? text : text.substr(colon + 1);
    const auto digits = [](const std::string& s, bool fraction) {
        // Only the seconds part may have a fraction; the minutes part must be whole.
        const size_t dot = fraction ? s.find('.') : std::string::npos;
        const std::string whole = s.substr(0, dot);
        const std::string part = dot == std::string::npos ? "" : s.substr(dot + 1);
        // The whole part must be 1 to 7 digits and the fraction 0 to 3 digits. So "90." passes
        // with an empty fraction, while ".5" and "-1" fail.
        return !whole.empty() && whole.size() <= 7 && whole.find_first_not_of("0123456789") == std::string::npos &&
               part.find_first_not_of("0123456789") == std::string::npos && part.size() <= 3;
    };
    // Checking the digits first means stod only ever sees plain digit strings, so it cannot throw
    // here.
    if (!digits(seconds, true) || (colon != std::string::npos && !digits(minutes, false))) return -1;
    const double s = std::stod(seconds) + (minutes.empty() ? 0.0 : 60.0 * std::stod(minutes));
    // When minutes are given, the seconds must be under 60: "1:75" is refused, while "75" on its
    // own is accepted.
    if (colon != std::string::npos && std::stod(seconds) >= 60.0) return -1;
    // Rounds to the nearest millisecond.
    return static_cast<int64_t>(s * 1000.0 + 0.5);
}

// A CLI11 check of a TIME argument.
const CLI::Validator kTime(
    [](std::string& text) {
        const int64_t ms = parseTime(text);
        // At most a day, which is 86400000 ms. Negative results mean the text did not parse.
        if (ms < 0 || ms > 86400000) return std::string("expected seconds (90, 90.5) or minutes:seconds (1:30), at most a day");
        // The text is replaced by its millisecond count, so the bound variable (startMs) receives
        // milliseconds, not seconds.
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
        // Each item must be one or two digits from 1 to 16. An empty item between commas, as in
        // "3,,4", is refused, and an empty option text gives an empty list.
        if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(item) < 1 || std::stoi(item) > 16)
            throw q3::UsageError(option + " " + text + ": expected channel numbers 1 to 16, separated by commas");
        // Duplicates are kept in the order given.
        channels.push_back(std::stoi(item));
        start = end + 1;
    }
    return channels;
}

// Must list the names of the subcommands registered below, because main refuses any other first
// word before CLI11 parses.
const char* const kCommands[] = {"render", "play", "live", "info", "compile", "decompile"};

// A subcommand: registered with its options on the app, and what it does once they are parsed.
struct Command {
    // After parsing, this converts to true only for the subcommand that was given on the command
    // line.
    CLI::App* app;
    std::function<int()> run;
};

Command addRender(CLI::App& app) {
    struct Args {
        q3::RenderOptions render;
        std::string soloList, muteList;
    };
    // The arguments live in a shared object that run captures, so the addresses CLI11 writes into
    // stay valid after this function returns.
    auto a = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("render", "Render a song to an audio file");
    cmd->add_option("image", a->render.image, "song image, MIDI file or song file (default: the embedded song)");
    cmd->add_option("-o,--output", a->render.output,
                    "output file: .wav, .flac, .ogg, .opus, .mp3, .aiff or .raw by its extension (none: .wav); - writes WAV to standard output");
    cmd->add_option("--seconds", a->render.seconds, "length in seconds (default: last event + 5 s)")
        ->check(CLI::Range(0.0, 86400.0));
    // kTime rewrites the text to milliseconds before it is stored in startMs.
    cmd->add_option("--start", a->render.startMs, "start time: seconds or minutes:seconds")->transform(kTime);
    cmd->add_option("--rate", a->render.rate,
                    "sample rate in Hz, " + std::to_string(q3::kMinRate) + " to " + std::to_string(q3::kMaxRate) +
                        " (default 44100; 48000 for .opus)");
    cmd->add_option("--seed", a->render.seed, "seed of the LFOs' sample-and-hold");
    cmd->add_option("--format", a->render.format, "sample type: s16 (as the sound card plays it), s24 or f32")
        ->check(CLI::IsMember({"s16", "s24", "f32"}));
    cmd->add_option("--max-length", a->render.maxLength,
                    "without --seconds: refuse songs longer than this many seconds (default: 7200)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--bank", a->render.bank, "General MIDI bank for a MIDI file (default: the built-in one)");
    auto* gainOpt = cmd->add_option("--gain", a->render.gainDb, "gain in dB before the conversion")->check(CLI::Range(-60.0, 60.0));
    cmd->add_flag("--loudness", a->render.loudness, "measure the integrated loudness for the summary line (as --normalize does)");
    cmd->add_option("--normalize", a->render.normalizeLufs, "reach this integrated loudness in LUFS (e.g. -16)")
        ->check(CLI::Range(-70.0, 0.0))
        ->excludes(gainOpt);
    cmd->add_option("--solo", a->soloList, "play only these channels (1 to 16, comma-separated)");
    cmd->add_option("--mute", a->muteList, "silence these channels (1 to 16, comma-separated)");
    cmd->add_option("--stems", a->render.stemsDir,
                    "write one file per channel that plays notes into DIR, and returns.EXT: the master's reverb and "
                    "delay returns (the mix less the channels' dry stems), so the stems add up to the mix");
    return {cmd, [a] {
                // Channel lists are parsed here, after CLI11 has finished, so a bad list raises
                // UsageError and main exits with status 2.
                a->render.solo = channelList("--solo", a->soloList);
                a->render.mute = channelList("--mute", a->muteList);
                // The progress line is drawn only when standard error is a terminal; otherwise an
                // empty callback is passed.
                const bool tty = isatty(STDERR_FILENO);
                const auto result = q3::renderSong(a->render, tty ? showProgress : q3::RenderProgress{});
                warn(result.warnings);
                showSummary(a->render.output, result, a->render.startMs);
                return 0;
            }};
}

Command addInfo(CLI::App& app) {
    struct Args {
        std::string image, bank;
        bool json = false, sizes = false;
    };
    auto a = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("info", "Describe a song and validate its image");
    cmd->add_option("image", a->image, "song image, MIDI file or song file (default: the embedded song)");
    cmd->add_flag("--json", a->json, "print JSON");
    cmd->add_flag("--sizes", a->sizes, "bytes of each part of the image and what each compresses to (xz)");
    cmd->add_option("--bank", a->bank, "General MIDI bank for a MIDI file (default: the built-in one)");
    return {cmd, [a] {
                // Uses inspectSongFile rather than loadSongFile, so an image that fails validation
                // is still described before the failure is reported.
                const auto song = q3::inspectSongFile(a->image, q3::kBaseRate, a->bank);
                warn(song.warnings);
                warn(q3::infoWarnings(song));
                std::cout << q3::describeSong(song, a->json, a->sizes);
                // A failed validation prints the description first, then the reason, and exits
                // with status 1.
                if (song.check.ok) return 0;
                std::fprintf(stderr, "q3: %s: %s\n", song.name.c_str(), song.check.describe().c_str());
                return 1;
            }};
}

Command addPlay(CLI::App& app) {
    struct Args {
        q3::PlayOptions play;
        std::string loopText;
        CLI::Option* loop = nullptr;
    };
    auto a = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("play", "Play a song through the sound card until Escape");
    cmd->add_option("image", a->play.image, "song image, MIDI file or song file (default: the embedded song)");
    cmd->add_option("--bank", a->play.bank, "General MIDI bank for a MIDI file (default: the built-in one)");
    cmd->add_option("--start", a->play.startMs, "start time: seconds or minutes:seconds")->transform(kTime);
    a->loop = cmd->add_option("--loop", a->loopText, "repeat the song, or the stretch FROM-TO (e.g. 1:00-1:30)")
                  ->expected(0, 1)
                  ->check(CLI::Validator(
                      [](std::string& text) {
                          const size_t dash = text.find('-');
                          // Empty text, or a dash with a valid time on each side, is accepted;
                          // anything else is refused with a hint.
                          if (text.empty() || (dash != std::string::npos && parseTime(text.substr(0, dash)) >= 0 &&
                                               parseTime(text.substr(dash + 1)) >= 0))
                              return std::string();
                          return std::string("expected FROM-TO, each in seconds or minutes:seconds (put --loop "
                                             "after the song file when it has no stretch)");
                      },
                      "FROM-TO"));
    cmd->add_option("--device", a->play.device, "alsa:NAME (default: alsa:default) or jack");
    cmd->add_flag("--watch", a->play.watch, "recompile on every save of the song's files and play on from where it was");
    return {cmd, [a] {
                // count() tells a bare --loop apart from no --loop, since both leave loopText
                // empty.
                a->play.loop = a->loop->count() > 0;
                if (!a->loopText.empty()) {
                    const size_t dash = a->loopText.find('-');
                    // The times are parsed again because the validator only checks the text. The
                    // dash is present whenever loopText is non-empty, and "1:00-1:30" gives 60000
                    // and 90000.
                    a->play.loopFromMs = static_cast<int32_t>(parseTime(a->loopText.substr(0, dash)));
                    a->play.loopToMs = static_cast<int32_t>(parseTime(a->loopText.substr(dash + 1)));
                }
                return q3::playSong(a->play, [](const std::string& w) { std::fprintf(stderr, "q3: warning: %s\n", w.c_str()); });
            }};
}

Command addLive(CLI::App& app) {
    struct Args {
        q3::LiveOptions live;
        bool noWatch = false, noConnect = false;
    };
    auto a = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("live", "Play a song's sounds from MIDI as a JACK client, taking up every save");
    cmd->add_option("file", a->live.file, "song file, patch file, General MIDI bank, song image or MIDI file");
    cmd->add_option("--channel", a->live.channel, "play every MIDI channel on this channel (1 to 16; 16 speaks the texts)")
        ->check(CLI::Range(1, 16));
    cmd->add_option("--program", a->live.program, "program every channel starts with (0 to 127)")->check(CLI::Range(0, 127));
    cmd->add_flag("--no-watch", a->noWatch, "do not take up saves of the files");
    cmd->add_flag("--no-connect", a->noConnect, "leave the ports unconnected");
    cmd->add_option("--name", a->live.clientName, "JACK client name (default: q3)");
    return {cmd, [a] {
                a->live.watch = !a->noWatch;
                a->live.connect = !a->noConnect;
                // Only a positive value is shifted, so a channel left at 0 keeps its value.
                if (a->live.channel > 0) --a->live.channel;  // channels are numbered 1 to 16 on the command line
                // liveCommand returns nothing, so failures reach main only as exceptions.
                q3::liveCommand(a->live);
                return 0;
            }};
}

Command addCompile(CLI::App& app) {
    struct Args {
        std::string song, bank, output;
        bool noNames = false;
    };
    auto a = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("compile", "Compile a song file (JSON + MIDI) into a song image");
    cmd->add_option("song", a->song, "song file (JSON) or MIDI file")->required();
    cmd->add_option("--bank", a->bank, "General MIDI bank for a MIDI file (default: the built-in one)");
    cmd->add_option("-o,--output", a->output, "output song image")->required();
    cmd->add_flag("--no-names", a->noNames, "leave the patch names out of the image (they follow the song data)");
    return {cmd, [a] {
                // compileCommand returns the warnings it collected, which are printed after the
                // image is written.
                warn(q3::compileCommand(a->song, a->output, a->bank, !a->noNames));
                return 0;
            }};
}

Command addDecompile(CLI::App& app) {
    struct Args {
        std::string image, dir;
        bool full = false;
    };
    auto a = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("decompile", "Write a song image's sources: song.json, song.mid, patches/");
    cmd->add_option("image", a->image, "song image (default: the embedded song)");
    cmd->add_option("-o,--output", a->dir, "output folder")->required();
    cmd->add_flag("--full", a->full, "write every patch field, not only those that differ from defaults");
    return {cmd, [a] {
                warn(q3::decompileCommand(a->image, a->dir, a->full));
                return 0;
            }};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"q3: render, play, inspect, compile and decompile q3 songs"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("q3 ") + Q3_VERSION);
    // Checked before the subcommands are registered: a first word that is neither an option nor a
    // known command gets this short message instead of CLI11's own error.
    if (argc > 1 && argv[1][0] != '-' &&
        std::find_if(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return std::strcmp(c, argv[1]) == 0; }) ==
            std::end(kCommands)) {
        std::fprintf(stderr, "q3: unknown command '%s'; the commands are render, play, live, info, compile and decompile "
                             "('q3 --help' says more)\n", q3::shownInput(argv[1]).c_str());
        return 2;
    }
    // Each add function registers its subcommand and options on app, so all of them must run
    // before parse.
    const Command commands[] = {addRender(app), addInfo(app), addPlay(app), addLive(app), addCompile(app), addDecompile(app)};

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error. Help and version return 0, and
        // any parse error leads to status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        // require_subcommand(1) makes parse fail unless exactly one subcommand is given, so this
        // loop finds and runs that one.
        for (const Command& c : commands)
            if (*c.app) return c.run();
    } catch (const q3::UsageError& e) {
        std::fprintf(stderr, "q3: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // Tool and source errors, and anything else below that throws: fail the same way, never abort.
        std::fprintf(stderr, "q3: %s\n", e.what());
        // Every other failure gets status 1 with a single message line.
        return 1;
    }
    return 0;
}
