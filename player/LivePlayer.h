#pragma once
// The synthesizer played live: MIDI channel messages are mapped as the General MIDI compiler maps
// them (those for the speech channel pass as they are) and applied at the control-frame boundary
// after they arrive; a new sound handed over by another thread is taken up at a boundary too,
// without a lock or a wait on the audio thread.
#include <atomic>
#include <cstdint>

#include "player/GeneralMidiChannel.h"
#include "player/SongPlayer.h"
#include "synth/Synth.h"

namespace q3 {

// A sound to play: an image's patch block, globals and texts, and where MIDI programs land. Made
// off the audio thread; it stays unchanged and alive until the player retires it.
struct LiveSound {
    const uint8_t* patchBlock = nullptr;
    const uint8_t* globals = nullptr;
    const char* texts[kMaxTexts] = {};
    uint32_t patchCount = 0;
    bool generalMidi = false;  // MIDI channel 10 plays the drum program with the drum notes
    GeneralMidiProgramMap programs{};
};

class LivePlayer {
public:
    // Messages waiting for their boundary. When they fill, a further note, controller, program or
    // bend is dropped; a release (note-off, pedal up, all notes off and its kin) takes the place of
    // the latest one of those instead, and with none left its channel's notes all end at the next
    // boundary.
    static constexpr uint32_t kMaxWaiting = 1024;

    // Sets the synthesizer up at `rate` with `sound` (which becomes current). With `channel` 0 to
    // 15, every MIDI channel plays on that synthesizer channel; with -1, each on its own.
    bool init(const LiveSound* sound, int32_t rate, int channel);

    // On the audio thread: a MIDI message that arrived `frame` frames into the next render.
    // Anything but a note, controller, program or pitch-bend message is ignored. Program numbers
    // play the sound's patches as its program map says, on every channel (channel 16 included);
    // a program the sound lacks plays its first patch.
    void receive(uint32_t frame, const uint8_t* bytes, uint32_t size);
    // On the audio thread: renders `frames` frames; the waiting messages and an offered sound are
    // applied at the boundaries of the control frames.
    void render(float* left, float* right, uint32_t frames);

    // From one other thread: offers `sound` for the next boundary. Returns a sound offered before
    // that the audio thread never took (now the caller's to free), or null.
    const LiveSound* offer(const LiveSound* sound);
    // From the same thread: a sound the audio thread has let go (the caller's to free), or null.
    const LiveSound* retired();
    // The sound playing; read it only while the audio thread does not run.
    const LiveSound* current() const { return current_; }

    Synth synth;

private:
    struct Waiting {
        uint32_t frame;
        uint8_t channel;
        MidiChannelMessage message;
    };

    // At a control-frame boundary `at` frames into the render.
    void boundary(uint32_t at);
    void apply(uint8_t channel, const MidiChannelMessage& message, EventWriter& out);
    void adopt(const LiveSound* sound);
    void takePrograms(const LiveSound* sound);
    void flushEvents(EventWriter& out);

    const LiveSound* current_ = nullptr;
    std::atomic<const LiveSound*> offered_{nullptr};
    std::atomic<const LiveSound*> retired_{nullptr};
    int channel_ = -1;
    GeneralMidiProgramMap programs_{};
    GeneralMidiChannel channels_[16];
    Waiting waiting_[kMaxWaiting];
    uint32_t waitingCount_ = 0;
    uint32_t playedWaiting_ = 0;  // of them, those a release may take the place of
    uint16_t releaseAll_ = 0;  // channels whose releases found the waiting messages full
    uint8_t events_[4096];
};

}  // namespace q3
