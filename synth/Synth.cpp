/*
 * Drives the synthesizer: an event byte stream allocates, releases and reconfigures voices and
 * channel controls, and render copies samples out of a fixed-size frame, refilling it when used
 * up. Each refill first runs a control tick (parameter rows rebuilt from patches plus modulation,
 * voices ticked and freed when idle, channels set), then renders one frame: buses cleared,
 * channels rendered one by one or in runs of strips with lane kernels, then the master chain of
 * reverb, delay, DC filter, cut filters, compressor and meter. init must run first; it zeroes the
 * whole block and keeps only the seed and voice-path choices.
 */
#include "synth/Synth.h"

#include <cmath>
#include <cstring>

#include "base/FloatMode.h"
#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/StripBatch.h"
#include "synth/VoiceBatch.h"
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace q3 {

void Synth::init(const uint8_t* patchMapPtr, int32_t rate) {
    // The memset below clears every field, so the seed choice and voice path are saved here and
    // restored after it.
    const int32_t keepFixed = seedIsFixed;
    const uint32_t keepSeed = fixedSeed;
    const int32_t keepPath = voicePath;
    std::memset(static_cast<void*>(this), 0, sizeof(Synth));
    seedIsFixed = keepFixed;
    fixedSeed = keepSeed;
    // Restarting the counter from the fixed seed makes every init under a fixed seed draw the same
    // sequence.
    seedCounter = keepSeed;
    // This recomputes laneKernels, which the memset cleared; a table from useLaneKernels does not
    // survive init.
    setVoicePath(static_cast<VoicePath>(keepPath));

    sampleRate = rate;
    rc = RateConstants::forRate(rate);
    speech.setRates(rc);
    patchMap = patchMapPtr;
    for (int s = 0; s < kVoiceCount; ++s) {
        voiceChannel[s] = -1;
        // The first seed goes into a variable so the two draws happen in a fixed order, since the
        // order in which function arguments are evaluated is unspecified.
        const uint32_t seed1 = nextSeed();
        voices[s].init(seed1, nextSeed());
    }
    for (int c = 0; c < kChannelCount; ++c) {
        // Volume starts at 127; every other control byte, the program included, starts at zero.
        channelControls[c].bytes[ChannelControls::kVolume] = 127;
        channels[c].init(chorusLines[c][0], chorusLines[c][1], kChorusLineLength, rc);
    }
    reverb.init(rc);
    delay.init(delayLines[0], delayLines[1], kDelayLineLength, rc);
    speech.init();
    masterCompressor.init(rc);
    masterDcFilter.init();
}

void Synth::setFixedSeed(uint32_t seed) {
    seedIsFixed = 1;
    fixedSeed = seed;
    seedCounter = seed;
}

void Synth::useFreeRunningSeed() { seedIsFixed = 0; }

void Synth::setVoicePath(VoicePath path) {
    voicePath = path;
#if defined(Q3_REFERENCE_PATH_ONLY)
    // Built for size (the players): the reference path only, which renders the same samples.
    laneKernels = nullptr;
#else
    laneKernels = path == kScalarVoices    ? nullptr
                  : path == kBaselineLanes ? &LaneKernels::baseline()
                                           : &LaneKernels::best();
#endif
}

void Synth::useLaneKernels(const LaneKernels& kernels) {
#if !defined(Q3_REFERENCE_PATH_ONLY)
    laneKernels = &kernels;
#else
    (void)kernels;
#endif
}

uint32_t Synth::nextSeed() {
    if (seedIsFixed) {
        // A fixed seed stands in for the counter: each draw moves on by a constant step.
        seedCounter += 0x9E3779B9u;
        return seedCounter;
    }
#if defined(__x86_64__) || defined(__i386__)
    // The processor's timestamp counter, cut to its low 32 bits.
    return static_cast<uint32_t>(__rdtsc());
#else
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

void Synth::setGlobals(const uint8_t* bytes) {
    for (int i = 0; i < kGlobalParamCount; ++i) globalParams[i] = static_cast<float>(bytes[i]);
    reverb.set(globalParams + globals::kReverb, rc);
    delay.set(globalParams + globals::kDelay, rc);
    masterCompressor.set(globalParams + globals::kCompressor, rc);
    // Each cut byte maps to (byte + 1) * kParamScale and is squared; a squared value of exactly 1
    // turns the high cut off in cutFilters.
    const float low = (globalParams[globals::kLowCut] + 1.0f) * kParamScale;
    const float high = (globalParams[globals::kHighCut] + 1.0f) * kParamScale;
    lowCutCoef = low * low;
    highCutCoef = high * high;
}

void Synth::setSpeechTexts(const char* const* texts) { speech.setTexts(texts); }

void Synth::readMasterMeter(float* left, float* right) const {
    *left = masterMeter[0];
    *right = masterMeter[1];
}

void Synth::countVoices(int32_t out[kVoiceCountEntries]) const {
    // Entries are zeroed first; each allocated voice adds one to its channel's entry and one to
    // the total.
    for (int i = 0; i < kVoiceCountEntries; ++i) out[i] = 0;
    for (int s = 0; s < kVoiceCount; ++s) {
        if (voiceChannel[s] != -1) {
            ++out[voiceChannel[s]];
            ++out[kAllVoicesEntry];
        }
    }
}

void Synth::render(float* dest, int32_t count, float* rightDest, int32_t add) {
    if (count <= 0) return;
    FloatMode mode;
    while (count > 0) {
        // pendingFrames is 0 after init, so the first call runs a control tick and renders a frame
        // before copying.
        if (pendingFrames == 0) {
            runControlFrame();
            pendingFrames = rc.frameSize;
            renderFrame();
        }
        const int32_t n = count < pendingFrames ? count : pendingFrames;
        // Copying resumes where the last call stopped: with a frame size of 64 and 24 pending
        // frames, it starts at frame 40.
        const StereoFrame* src = mixBuffer + (rc.frameSize - pendingFrames);
        count -= n;
        pendingFrames -= n;
        // With a right buffer the sides go to separate buffers; without one, dest receives
        // interleaved left and right. A nonzero add sums into the destination instead of
        // overwriting it.
        if (rightDest) {
            if (add) {
                for (int32_t i = 0; i < n; ++i) {
                    dest[i] += src[i].left;
                    rightDest[i] += src[i].right;
                }
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    dest[i] = src[i].left;
                    rightDest[i] = src[i].right;
                }
            }
            dest += n;
            rightDest += n;
        } else {
            if (add) {
                for (int32_t i = 0; i < n; ++i) {
                    dest[2 * i] += src[i].left;
                    dest[2 * i + 1] += src[i].right;
                }
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    dest[2 * i] = src[i].left;
                    dest[2 * i + 1] = src[i].right;
                }
            }
            dest += 2 * n;
        }
    }
}

void Synth::runControlFrame() {
    for (int s = 0; s < kVoiceCount; ++s) {
        if (voiceChannel[s] == -1) continue;
        updateVoiceParams(s);
        // A voice whose first envelope has gone idle after its tick is freed here, so it neither
        // renders nor counts.
        voices[s].tick(rc);
        if (voices[s].envelope1Idle()) voiceChannel[s] = -1;
    }
    // Every channel ticks, whether or not it has voices.
    for (int c = 0; c < kChannelCount; ++c) tickChannel(c);
    if (features::kSpeech) speech.tick();
}

// Copies a patch's parameter bytes [first, first + count) into a row and applies the modulation
// entries aimed at that range, each clamping its destination to 0..128 at once.
void Synth::refreshParams(const uint8_t* patch, int first, int count, float* row, const SynthVoice& source,
                          int channel) const {
    for (int i = 0; i < count; ++i) row[i] = static_cast<float>(patch[first + i]);
    const int entries = patch[patch::kModCount];
    const uint8_t* entry = patch + patch::kFirstModEntry;
    for (int e = 0; e < entries; ++e, entry += patch::kModEntrySize) {
        // Destinations are absolute parameter numbers; subtracting first maps them into this row,
        // and entries outside it are skipped.
        const int dest = entry[patch::kModDestination] - first;
        if (dest < 0 || dest >= count) continue;
        // Amount byte 64 gives no modulation; bytes below it subtract.
        const float amount = static_cast<float>(entry[patch::kModAmount] - 64) * kParamScale * 2.0f;
        float v = row[dest] + source.modSource(entry[patch::kModSource], channelControls[channel]) * amount;
        // signbit also catches -0.0, which becomes +0.0.
        if (std::signbit(v)) v = 0.0f;
        if (v > 128.0f) v = 128.0f;
        row[dest] = v;
    }
}

void Synth::updateVoiceParams(int slot) {
    const int c = voiceChannel[slot];
    if (c < 0) return;
    // The previous row lets the voice skip the units whose parameters stayed.
    float previous[kVoiceParamCount];
    // The old row is saved before the refresh so the voice can compare it with the new one.
    std::memcpy(previous, voiceParams[slot], sizeof previous);
    refreshParams(channelPatch(c), 0, kVoiceParamCount, voiceParams[slot], voices[slot], c);
    // On the slot's first refresh no previous row is passed, so the voice sets all its units.
    voices[slot].setChanged(voiceParams[slot], voiceParamsSet[slot] ? previous : nullptr, rc);
    voiceParamsSet[slot] = 1;
}

void Synth::tickChannel(int c) {
    float previous[kChannelParamCount];
    std::memcpy(previous, channelParams[c], sizeof previous);
    // Channel modulation reads the channel's most recently started voice, slot 0 until the channel
    // starts one.
    refreshParams(channelPatch(c), patch::kChannelFirst, kChannelParamCount, channelParams[c],
                  voices[channelLastVoice[c]], c);
    // Every unit's set is a pure function of its parameters: an unchanged row changes nothing.
    if (!channelParamsSet[c] || std::memcmp(previous, channelParams[c], sizeof previous) != 0)
        channels[c].set(channelParams[c], rc);
    channelParamsSet[c] = 1;
}

void Synth::renderFrame() {
    const int n = rc.frameSize;
    // Voices, strips and sends only add into these buffers, so each frame starts them at zero.
    std::memset(mixBuffer, 0, sizeof(StereoFrame) * n);
    std::memset(reverbBus, 0, sizeof(float) * n);
    std::memset(delayBus, 0, sizeof(float) * n);
    std::memset(auxBus1, 0, sizeof(StereoFrame) * n);
    std::memset(auxBus2, 0, sizeof(StereoFrame) * n);
#if defined(Q3_REFERENCE_PATH_ONLY)
    renderChannelsOneByOne(n);
#else
    if (laneKernels) renderChannelsSideBySide(n);
    else renderChannelsOneByOne(n);
#endif
    reverb.render(reverbBus, mixBuffer, n);
    delay.renderMaster(delayBus, mixBuffer, n);
    masterDcFilter.renderStereo(mixBuffer, mixBuffer, n, rc);
    cutFilters(mixBuffer, n);
#if defined(Q3_REFERENCE_PATH_ONLY)
    masterCompressor.render(mixBuffer, n, voiceScratch);
#else
    // With lanes, the master's detector and gains run in one pass of the strips' compressor kernel.
    if (laneKernels && !masterCompressor.bypassed()) {
        Compressor* const master = &masterCompressor;
        StereoFrame* const frames = mixBuffer;
        laneKernels->compressor(&master, &frames, 1, n);
    } else {
        masterCompressor.render(mixBuffer, n, voiceScratch);
    }
#endif
    meter(mixBuffer, n, masterMeter);
}

// The reference: each channel in turn, its voices one at a time in slot order, then its strip.
void Synth::renderChannelsOneByOne(int n) {
    for (int c = 0; c < kChannelCount; ++c) {
        // A channel without allocated voices skips its strip and shows zero meters; the speech
        // channel renders speech only when it has a voice.
        if (!channelPlays(c)) {
            channelMeters[c][0] = channelMeters[c][1] = 0.0f;
            continue;
        }
        std::memset(channelBuffer, 0, sizeof(StereoFrame) * n);
        const VoiceBuffers voiceBuffers{channelBuffer, voiceScratch, auxBus1, auxBus2};
        for (int s = 0; s < kVoiceCount; ++s)
            if (voiceChannel[s] == c) voices[s].render(voiceBuffers, n, rc);
        if (features::kSpeech && c == kSpeechChannel) speech.render(channelBuffer, n);
        const ChannelBuses buses{reverbBus, delayBus, auxBus1, auxBus2, mixBuffer, voiceScratch};
        SynthChannel* const strip = &channels[c];
        StereoFrame* const buffer = channelBuffer;
        float* const meters = channelMeters[c];
        // A one-strip batch with null kernels is the reference path of StripBatch.
        StripBatch::render(&strip, &buffer, &meters, 1, buses, n, rc, nullptr, meterMode);
    }
}

bool Synth::channelPlays(int c) const {
    for (int s = 0; s < kVoiceCount; ++s)
        if (voiceChannel[s] == c) return true;
    return false;
}

// The same samples with the recursions side by side. Every voice that reads no aux bus renders up
// to its finished signal first. Channels then go in runs: a run starts at any playing channel and
// takes the following playing channels that hear no earlier channel (no aux returns, no voices
// reading the aux buses), whose strips therefore depend on nothing but their own voices. In a run,
// each strip gathers its signal (aux-reading voices, voices added in slot order, speech), and the
// run's strips go through their stages together (StripBatch), their recursions in lanes.
void Synth::renderChannelsSideBySide(int n) {
    int batch[kVoiceCount];
    int batchCount = 0;
    bool auxVoices[kChannelCount] = {};
    // Each channel's slots in slot order.
    int slotsOf[kChannelCount][kVoiceCount];
    int slotCount[kChannelCount] = {};
    for (int s = 0; s < kVoiceCount; ++s) {
        const int c = voiceChannel[s];
        if (c == -1) continue;
        slotsOf[c][slotCount[c]++] = s;
        // Voices reading the aux buses are held back until their channel's turn, after earlier
        // channels' sends have filled those buses.
        if (voices[s].readsAuxBuses()) auxVoices[c] = true;
        else batch[batchCount++] = s;
    }
    // All other voices of all channels render together in one batch.
    renderVoiceBatch(batch, batchCount, n);

    const ChannelBuses buses{reverbBus, delayBus, auxBus1, auxBus2, mixBuffer, voiceScratch};
    int run[kChannelCount];
    for (int c = 0; c < kChannelCount;) {
        int runCount = 0;
        for (; c < kChannelCount; ++c) {
            if (slotCount[c] == 0) {
                channelMeters[c][0] = channelMeters[c][1] = 0.0f;
                continue;
            }
            // A channel with aux-reading voices or aux returns ends the run before it and, with c
            // left pointing at it, starts the next. Example: channels 0, 1 and 3 play and 1
            // returns the aux buses: runs {0} and {1, 3}.
            if (runCount > 0 && (auxVoices[c] || channels[c].returnsAuxBuses())) break;
            run[runCount++] = c;
        }
        SynthChannel* strips[kChannelCount];
        StereoFrame* buffers[kChannelCount];
        float* meters[kChannelCount];
        for (int r = 0; r < runCount; ++r) {
            const int ch = run[r];
            StereoFrame* buffer = channelBuffers[ch];
            std::memset(buffer, 0, sizeof(StereoFrame) * n);
            // The batch array is reused for this channel's aux-reading voices, rendered only now.
            batchCount = 0;
            if (auxVoices[ch])
                for (int k = 0; k < slotCount[ch]; ++k)
                    if (voices[slotsOf[ch][k]].readsAuxBuses()) batch[batchCount++] = slotsOf[ch][k];
            renderVoiceBatch(batch, batchCount, n);
            const SynthVoice* sounding[kVoiceCount];
            const float* signals[kVoiceCount];
            for (int k = 0; k < slotCount[ch]; ++k) {
                sounding[k] = &voices[slotsOf[ch][k]];
                signals[k] = voiceWork[slotsOf[ch][k]][0];
            }
            // The voices' finished signals are added into the channel buffer in slot order.
            SynthVoice::addPanned(buffer, sounding, signals, slotCount[ch], n);
            if (ch == kSpeechChannel) speech.render(buffer, n);
            strips[r] = &channels[ch];
            buffers[r] = buffer;
            meters[r] = channelMeters[ch];
        }
        StripBatch::render(strips, buffers, meters, runCount, buses, n, rc, laneKernels, meterMode);
    }
}

void Synth::renderVoiceBatch(const int* slots, int count, int n) {
    if (count == 0) return;
    SynthVoice* batchVoices[kVoiceCount];
    float* work1[kVoiceCount];
    float* work2[kVoiceCount];
    for (int k = 0; k < count; ++k) {
        batchVoices[k] = &voices[slots[k]];
        work1[k] = voiceWork[slots[k]][0];
        work2[k] = voiceWork[slots[k]][1];
    }
    // Only the side-by-side path calls this, where laneKernels is not null.
    VoiceBatch::render(batchVoices, work1, work2, count, n, rc, *laneKernels, auxBus1, auxBus2);
}

// Master low cut (input minus its one-pole low-pass) and high cut (one-pole low-pass), in place.
void Synth::cutFilters(StereoFrame* buffer, int n) {
    const float lowCoef = lowCutCoef, highCoef = highCutCoef;
    // A coefficient of 1 would make the high-cut low-pass copy its input, so skipping it leaves
    // the same samples.
    const bool highCutOn = highCoef != 1.0f;
    for (int i = 0; i < n; ++i) {
        const float xl = buffer[i].left, xr = buffer[i].right;
        // The low cut subtracts the low-pass state from before this sample's update.
        float hl = xl - lowCutLeft, hr = xr - lowCutRight;
        lowCutLeft = lowCutLeft + lowCoef * (xl - lowCutLeft);
        lowCutRight = lowCutRight + lowCoef * (xr - lowCutRight);
        if (highCutOn) {
            highCutLeft = highCutLeft + highCoef * (hl - highCutLeft);
            highCutRight = highCutRight + highCoef * (hr - highCutRight);
            hl = highCutLeft;
            hr = highCutRight;
        }
        buffer[i].left = hl;
        buffer[i].right = hr;
    }
}

void Synth::processEvents(const uint8_t* stream) {
    FloatMode mode;
    const uint8_t* p = stream;
    for (;;) {
        const uint8_t b = *p;
        // This byte ends the stream.
        if (b == 0xFD) return;
        // A status byte sets the running status; data bytes that follow without one reuse the last
        // status.
        if (b >= 0x80) {
            runningStatus = b;
            ++p;
        }
        // Data before any status, or after a status that was forgotten, ends the stream.
        if (runningStatus < 0x80) return;
        const int kind = runningStatus & 0xF0;
        const int channel = runningStatus & 0x0F;
        switch (kind) {
            case 0x80:
                // Note-off reads only the note but skips both data bytes.
                noteOff(channel, p[0]);
                p += 2;
                break;
            case 0x90:
                noteOn(channel, p[0], p[1]);
                p += 2;
                break;
            case 0xA0:
            case 0xE0:
                p += 2;
                break;
            case 0xB0:
                controlChange(channel, p[0], p[1]);
                p += 2;
                break;
            case 0xC0:
                if (features::kProgramChanges) programChange(channel, p[0]);
                p += 1;
                break;
            case 0xD0:
                p += 1;
                break;
            default:
                if (features::kChannelModes && runningStatus == 0xFF) {
                    // init zeroes runningStatus, so data bytes after this status end the stream.
                    init(patchMap, sampleRate);
                } else {
                    // Other system statuses carry no data; forget them so that data bytes
                    // after one end the stream instead of being read again without end.
                    runningStatus = 0;
                }
                break;
        }
    }
}

void Synth::noteOff(int channel, int note) {
    if (features::kSpeech && channel == kSpeechChannel) speech.noteOff();
    for (int s = 0; s < kVoiceCount; ++s) {
        // Only the first held voice of the channel with that note, in slot order, is released.
        if (voiceChannel[s] == channel && voices[s].note == note && voices[s].gate) {
            voices[s].noteOff();
            return;
        }
    }
}

void Synth::noteOn(int channel, int note, int velocity) {
    if (velocity == 0) {
        noteOff(channel, note);
        return;
    }
    if (features::kSpeech && channel == kSpeechChannel) speech.noteOn();
    const int polyphony = channelPatch(channel)[patch::kPolyphony];
    int count = 0;
    // Releasing voices still count toward the channel's polyphony.
    for (int s = 0; s < kVoiceCount; ++s) count += voiceChannel[s] == channel;

    // Oldest voice among those matching; ties go to the lower slot.
    auto oldest = [&](bool ownChannelOnly, bool releasedOnly) {
        int best = -1;
        // Starting from noteSerial lets every allocated voice qualify, since each got a serial
        // below it.
        uint32_t bestSerial = noteSerial;
        for (int s = 0; s < kVoiceCount; ++s) {
            if (voiceChannel[s] == -1) continue;
            if (ownChannelOnly && voiceChannel[s] != channel) continue;
            if (releasedOnly && voices[s].gate) continue;
            if (voiceSerial[s] < bestSerial) {
                bestSerial = voiceSerial[s];
                best = s;
            }
        }
        return best;
    };

    int slot = -1;
    // At the limit the note steals within its own channel: its oldest released voice, else its
    // oldest voice.
    if (count >= polyphony) {
        // A polyphony of 0 leaves nothing to steal on an empty channel: the note is ignored.
        slot = oldest(true, true);
        if (slot < 0) slot = oldest(true, false);
        if (slot < 0) {
#if !defined(Q3_NO_VOICE_SHORTAGE)
            ++shortage.dropped[channel];
#endif
            return;
        }
    } else {
        // Below the limit the lowest free slot is taken; without one, the oldest released voice
        // anywhere, else the oldest voice anywhere.
        for (int s = 0; s < kVoiceCount && slot < 0; ++s)
            if (voiceChannel[s] == -1) slot = s;
        if (slot < 0) {
            slot = oldest(false, true);
            if (slot < 0) slot = oldest(false, false);
        }
    }
#if !defined(Q3_NO_VOICE_SHORTAGE)
    // A released voice whose envelope has fallen 40 dB or more below full level is a faded tail.
    if (const int victim = voiceChannel[slot]; victim >= 0) {
        if (voices[slot].gate)
            ++shortage.stolenHeld[victim];
        else if (voices[slot].envelope1.level >= 1.28f)
            ++shortage.stolenReleasing[victim];
    }
#endif
    // The previous owner of a stolen slot loses it without any release.
    voiceChannel[slot] = channel;
    channelLastVoice[channel] = slot;
    voiceSerial[slot] = noteSerial;
    ++noteSerial;
    // The parameter row is built before noteOn so the voice starts from the channel's current
    // patch.
    updateVoiceParams(slot);
    voices[slot].noteOn(note, velocity, rc);
}

void Synth::controlChange(int channel, int number, int value) {
    // Control numbers 1 to 7 are stored as channel controls; the speech channel also forwards them
    // to speech.
    if (number >= 1 && number <= 7) {
        channelControls[channel].bytes[number] = static_cast<uint8_t>(value);
        if (features::kSpeech && channel == kSpeechChannel) speech.controlChange(number, value);
    } else if (!features::kChannelModes) {
        // A song's event lists hold no channel mode messages.
    } else if (number == 120) {
        for (int s = 0; s < kVoiceCount; ++s) {
            if (voiceChannel[s] == channel) {
                // As in init, the two seeds are drawn in a fixed order; the voices are then freed
                // at once, without release.
                const uint32_t seed1 = nextSeed();
                voices[s].init(seed1, nextSeed());
                voiceChannel[s] = -1;
            }
        }
    } else if (number >= 123 && number <= 127) {
        // Numbers 123 to 127 release the channel's notes, letting their release tails sound.
        if (channel == kSpeechChannel) speech.noteOff();
        for (int s = 0; s < kVoiceCount; ++s)
            if (voiceChannel[s] == channel) voices[s].noteOff();
    }
}

void Synth::programChange(int channel, int program) {
    program &= 0x7F;
    // A program past the patch map (whose first entry is its own length) plays the first patch.
    if (uint32_t(program) >= readU32(patchMap) / 4) program = 0;
    // A new program frees the channel's voices at once; the same program keeps them.
    if (program != channelControls[channel].bytes[0]) {
        channelControls[channel].bytes[0] = static_cast<uint8_t>(program);
        for (int s = 0; s < kVoiceCount; ++s)
            if (voiceChannel[s] == channel) voiceChannel[s] = -1;
    }
    // Controls 1 to 6 reset on every program change; control 7 keeps its value.
    for (int k = 1; k <= 6; ++k) channelControls[channel].bytes[k] = 0;
}

}  // namespace q3
