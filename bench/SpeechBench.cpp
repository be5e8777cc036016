// Cost of the speech synthesizer: per sample of a frame (one tick and one 128-sample render through
// the formant voice, excited by a sawtooth, while the text walks through changing phonemes).
#include <benchmark/benchmark.h>

#include <memory>

#include "synth/speech/SpeechSynth.h"

namespace {

void BM_SpeechRender(benchmark::State& state) {
    auto speech = std::make_unique<q3::SpeechSynth>();
    speech->setRates(q3::RateConstants::forRate(q3::kBaseRate));
    speech->init();
    const char* texts[256] = {"DHAX kwIHk br4AHUHn fAAks jAHmps OWvER DHAX lEYzIY dAAg "};
    speech->setTexts(texts);
    q3::StereoFrame input[128], frame[128];
    for (int i = 0; i < 128; ++i) {
        const float saw = float(i % 200) / 100.0f - 1.0f;
        input[i] = {saw, saw};
    }
    for (auto _ : state) {
        for (int i = 0; i < 128; ++i) frame[i] = input[i];
        speech->tick();
        speech->render(frame, 128);
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
    // Time per sample, shown by the library with its unit prefix (ns).
    state.counters["per_sample"] = benchmark::Counter(double(state.iterations()) * 128,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpeechRender);

// The tick alone: the text walk and the target computation, once per 128-sample frame.
void BM_SpeechTick(benchmark::State& state) {
    auto speech = std::make_unique<q3::SpeechSynth>();
    speech->setRates(q3::RateConstants::forRate(q3::kBaseRate));
    speech->init();
    const char* texts[256] = {"DHAX kwIHk br4AHUHn fAAks jAHmps OWvER DHAX lEYzIY dAAg "};
    speech->setTexts(texts);
    for (auto _ : state) {
        speech->tick();
        benchmark::DoNotOptimize(speech->target);
    }
}
BENCHMARK(BM_SpeechTick);

}  // namespace
