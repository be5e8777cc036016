// q3: the toolbox for q3 songs.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <iostream>

#include "tools/q3/CompileCommand.h"
#include "tools/q3/InfoCommand.h"
#include "tools/q3/PlayCommand.h"
#include "tools/q3/RenderCommand.h"
#include "tools/q3/SongFile.h"
#include "tools/q3/ToolError.h"
#include "tools/song/SourceError.h"

namespace {

void showProgress(double fraction) {
    const int width = 40;
    const int filled = static_cast<int>(fraction * width);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "========================================", width - filled, "",
                 static_cast<int>(fraction * 100));
    if (fraction >= 1.0) std::fprintf(stderr, "\n");
}

void warn(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) std::fprintf(stderr, "q3: warning: %s\n", w.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"q3: render, play, inspect, compile and decompile q3 songs"};
    app.require_subcommand(1);

    q3::RenderOptions render;
    std::string format = "s16";
    auto* renderCmd = app.add_subcommand("render", "Render a song image to a WAV file");
    renderCmd->add_option("image", render.image, "song image or MIDI file (default: the embedded song)");
    renderCmd->add_option("-o,--output", render.output, "output WAV file")->required();
    renderCmd->add_option("--seconds", render.seconds, "length in seconds (default: last event + 5 s)");
    renderCmd->add_option("--start", render.startMs, "start time in milliseconds")
        ->check(CLI::Range(0, std::numeric_limits<int32_t>::max()));
    renderCmd->add_option("--rate", render.rate, "sample rate in Hz")->check(CLI::Range(q3::kMinRenderRate, 96468));
    renderCmd->add_option("--seed", render.seed, "seed of the LFOs' sample-and-hold");
    renderCmd->add_option("--format", format, "s16 (as the sound card plays it) or f32")
        ->check(CLI::IsMember({"s16", "f32"}));
    renderCmd->add_option("--max-length", render.maxLength,
                          "without --seconds: refuse songs longer than this many seconds (default: 7200)")
        ->check(CLI::PositiveNumber);
    renderCmd->add_option("--bank", render.bank, "General MIDI bank for a MIDI file (default: the built-in one)");

    std::string infoImage;
    bool infoJson = false;
    auto* infoCmd = app.add_subcommand("info", "Describe a song image and validate it");
    infoCmd->add_option("image", infoImage, "song image or MIDI file (default: the embedded song)");
    infoCmd->add_flag("--json", infoJson, "print JSON");
    std::string infoBank, playBank, compileBank;
    infoCmd->add_option("--bank", infoBank, "General MIDI bank for a MIDI file (default: the built-in one)");

    std::string playImage;
    auto* playCmd = app.add_subcommand("play", "Play a song image through the sound card until Escape");
    playCmd->add_option("image", playImage, "song image or MIDI file (default: the embedded song)");
    playCmd->add_option("--bank", playBank, "General MIDI bank for a MIDI file (default: the built-in one)");

    std::string compileSong, compileOutput;
    auto* compileCmd = app.add_subcommand("compile", "Compile a song file (JSON + MIDI) into a song image");
    compileCmd->add_option("song", compileSong, "song file (JSON) or MIDI file")->required();
    compileCmd->add_option("--bank", compileBank, "General MIDI bank for a MIDI file (default: the built-in one)");
    compileCmd->add_option("-o,--output", compileOutput, "output song image")->required();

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
            render.float32 = format == "f32";
            const bool tty = isatty(STDERR_FILENO);
            const auto result = q3::renderSong(render, tty ? showProgress : std::function<void(double)>{});
            warn(result.warnings);
        } else if (*infoCmd) {
            const auto song = q3::inspectSongFile(infoImage, 44100, infoBank);
            warn(song.warnings);
            warn(q3::infoWarnings(song));
            std::cout << q3::describeSong(song, infoJson);
            if (song.check.ok) return 0;
            std::fprintf(stderr, "q3: %s: %s\n", song.name.c_str(), song.check.describe().c_str());
            return 1;
        } else if (*playCmd) {
            return q3::playSong(playImage, playBank,
                                [](const std::string& w) { std::fprintf(stderr, "q3: warning: %s\n", w.c_str()); });
        } else if (*compileCmd || *decompileCmd) {
            const auto warnings = *compileCmd ? q3::compileCommand(compileSong, compileOutput, compileBank)
                                              : q3::decompileCommand(decompileImage, decompileDir, decompileFull);
            warn(warnings);
        }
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
