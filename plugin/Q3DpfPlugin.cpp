// q3 as a VST3 and CLAP instrument through the plugin framework: MIDI events drive the live player
// (the engine of the LV2 plugin and `q3 live`), two audio outputs carry its sound. The sound and the
// state are those of the LV2 plugin: the patchFile state names a song file, patch file, bank or
// image (none: the built-in General MIDI bank) and the sources state keeps the files it was made
// from. States are set on the host's main thread; the sound reaches the audio thread at a control-
// frame boundary without a lock.
#include "DistrhoPlugin.hpp"
#include "extra/Base64.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "player/LivePlayer.h"
#include "player/SongImageValidator.h"
#include "plugin/PluginSound.h"

START_NAMESPACE_DISTRHO

using namespace q3;

namespace {

enum StateIndex : uint32_t { kPatchFileState = 0, kSourcesState = 1, kStateCount = 2 };

class Q3Instrument : public Plugin {
public:
    Q3Instrument() : Plugin(0, 0, kStateCount) { setRate(getSampleRate()); }

protected:
    const char* getLabel() const override { return "q3"; }
    const char* getDescription() const override {
        return "The q3 synthesizer of executable music: 16 MIDI channels, channel 16 a singing voice; "
               "sounds from a q3 song file, patch file, General MIDI bank or song image.";
    }
    const char* getMaker() const override { return "The q3 maintainers"; }
    const char* getHomePage() const override { return ""; }
    // The project states no licence yet.
    const char* getLicense() const override { return ""; }
    uint32_t getVersion() const override { return d_version(Q3_VERSION_MAJOR, Q3_VERSION_MINOR, Q3_VERSION_MICRO); }
    int64_t getUniqueId() const override { return d_cconst('q', '3', 'i', 'n'); }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
        port.groupId = kPortGroupStereo;
        Plugin::initAudioPort(input, index, port);
    }

    void initState(uint32_t index, State& state) override {
        if (index == kPatchFileState) {
            state.hints = kStateIsFilenamePath;
            state.key = "patchFile";
            state.label = "Patch file";
            state.description = "The sounds: a q3 song file, patch file, General MIDI bank or song image. "
                                "None: the built-in General MIDI bank.";
        } else if (index == kSourcesState) {
            state.hints = kStateIsBase64Blob | kStateIsOnlyForDSP;
            state.key = "sources";
            state.label = "Files of the sound";
        }
    }

    String getState(const char* key) const override {
        if (!std::strcmp(key, "patchFile")) return String(path_.c_str());
        if (!std::strcmp(key, "sources") && files_) {
            const std::vector<uint8_t> chunk = files_->chunk();
            return String::asBase64(chunk.data(), chunk.size());
        }
        return String();
    }

    // On the host's main thread. A path alone (a host's file chooser) loads that file; a state
    // restored gives the path, then the files kept (the framework restores states in the order of
    // their keys): the kept files play when the path's files fail.
    void setState(const char* key, const char* value) override {
        if (!std::strcmp(key, "patchFile")) {
            requested_ = value;
            PluginSound loaded = restorePluginSound(requested_, nullptr, rate_);
            failed_ = !loaded.sound;
            takeUp(std::move(loaded));
        } else if (!std::strcmp(key, "sources")) {
            std::shared_ptr<const PluginSources> kept;
            try {
                const std::vector<uint8_t> chunk = d_getChunkFromBase64String(value);
                if (chunk.empty()) return;
                kept = std::make_shared<PluginSources>(PluginSources::read(chunk.data(), chunk.size()));
            } catch (const std::exception& e) {
                warning(std::string(e.what()) + "; the sound comes from the files alone");
                return;
            }
            // The path came first and its files failed: the kept files play.
            if (failed_) {
                failed_ = false;
                takeUp(restorePluginSound(requested_, kept, rate_));
            }
        }
    }

    // Never beside run(): the synthesizer starts afresh, on a sound offered and not yet taken up.
    void activate() override {
        if (!playable_) return;
        release(live_.retired());
        const LiveSound* sound = live_.current();
        if (const LiveSound* offered = live_.offer(nullptr)) {
            release(sound);
            sound = offered;
        }
        live_.init(sound, int32_t(rate_), -1);
    }

    // Never beside run(): the sound made again for the new rate.
    void sampleRateChanged(double rate) override { setRate(rate); }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent* events, uint32_t count) override {
        if (!playable_) {
            std::fill(outputs[0], outputs[0] + frames, 0.0f);
            std::fill(outputs[1], outputs[1] + frames, 0.0f);
            return;
        }
        // A time stamp outside the block (a host's fault) counts as its edge.
        const uint32_t last = frames == 0 ? 0 : frames - 1;
        for (uint32_t i = 0; i < count; ++i)
            if (events[i].size <= MidiEvent::kDataSize)
                live_.receive(std::min(events[i].frame, last), events[i].data, events[i].size);
        live_.render(outputs[0], outputs[1], frames);
    }

private:
    void error(const std::string& line) { std::fprintf(stderr, "q3: %s\n", line.c_str()); }
    void warning(const std::string& line) { std::fprintf(stderr, "q3: warning: %s\n", line.c_str()); }

    const LiveSound* keep(std::unique_ptr<LiveSoundFile> sound) {
        sounds_.push_back(std::move(sound));
        return sounds_.back().get();
    }
    void release(const LiveSound* sound) {
        if (!sound) return;
        for (auto& s : sounds_)
            if (s.get() == sound) {
                s = std::move(sounds_.back());
                sounds_.pop_back();
                return;
            }
    }

    // A sound loaded becomes the one the state saves and is offered to the audio thread (the
    // player itself before the first activation); a failure leaves the sound as it was.
    void takeUp(PluginSound loaded) {
        release(live_.retired());
        if (!loaded.sound) {
            error(loaded.error + " (the sound stays as it was)");
            return;
        }
        if (!loaded.warning.empty()) warning(loaded.warning);
        for (const auto& w : loaded.sound->warnings) warning(w);
        path_ = loaded.path;
        files_ = loaded.files;
        if (!playable_) return;
        release(live_.offer(keep(std::move(loaded.sound))));
    }

    // Sets the synthesizer up at `rate` with the sound that plays, made again for it.
    void setRate(double rate) {
        playable_ = false;
        if (!rateSupported(std::isfinite(rate) ? int64_t(rate) : 0) || double(int32_t(rate)) != rate) {
            error("the host's " + (double(int64_t(rate)) == rate || !std::isfinite(rate)
                                       ? unsupportedRateMessage(std::isfinite(rate) ? int64_t(rate) : 0)
                                       : "sample rate is not a whole number of hertz") + "; the plugin is silent");
            return;
        }
        rate_ = int32_t(rate);
        PluginSound loaded = path_.empty() ? loadPluginSound("", rate_) : restorePluginSound(path_, files_, rate_);
        if (!loaded.sound) loaded = loadPluginSound("", rate_);
        if (!loaded.sound) {
            error(loaded.error);
            return;
        }
        path_ = loaded.path;
        files_ = loaded.files;
        release(live_.offer(nullptr));
        release(live_.retired());
        const LiveSound* old = live_.current();
        // Renders repeat exactly, as `q3 render` with its default seed.
        live_.synth.setFixedSeed(0);
        live_.init(keep(std::move(loaded.sound)), rate_, -1);
        release(old);
        playable_ = true;
    }

    LivePlayer live_;
    int32_t rate_ = 0;
    bool playable_ = false;
    std::string path_;                             // the sound's path as the state saves it
    std::shared_ptr<const PluginSources> files_;   // the files the state keeps
    std::string requested_;                        // the path a state set last
    bool failed_ = false;                          // its files failed to load
    std::vector<std::unique_ptr<LiveSoundFile>> sounds_;  // every sound made and not yet freed

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Q3Instrument)
};

}  // namespace

Plugin* createPlugin() { return new Q3Instrument(); }

END_NAMESPACE_DISTRHO
