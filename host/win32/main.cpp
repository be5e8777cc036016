// q3player for Windows: prints its banner, plays the embedded song through DirectSound until the
// Escape key is pressed, then stops the output, closes the player and ends the process with code 0.
#include <windows.h>

#include <cstring>

#include "base/RateConstants.h"
#include "data/PackedSong.h"
#include "host/Banner.h"
#include "host/HostPlayback.h"
#include "output/SoundOutput.h"
#include "output/win32/DirectSoundDevice.h"
#include "player/SongPlayer.h"

namespace {

constexpr DWORD kEscapePollMs = 10;

// Large records (the player holds the synthesizer's state block) in zero-initialised static
// storage, none on the heap.
HANDLE stdoutHandle;
q3::SongPlayer player;
q3::SoundOutput output;
q3::DirectSoundDevice device;

// One write of the whole text; what was written and whether it worked are not looked at.
void writeText(const char* text) {
    DWORD written;
    WriteFile(stdoutHandle, text, DWORD(std::strlen(text)), &written, nullptr);
}

// The key is down now when the most significant bit of its state is set; a press that came and
// went between two polls is not counted.
bool escapeDown() { return GetAsyncKeyState(VK_ESCAPE) < 0; }

}  // namespace

int main() {
    stdoutHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    for (const char* line : q3::kBanner) writeText(line);
    writeText(q3::kSongBanner);

    player.init();  // play() takes milliseconds
    player.open(q3::unpackSong(), q3::kBaseRate);
    // Without a sound device the program still waits for Escape, silently.
    output.attach(&device, GetForegroundWindow());
    q3::playUntilDone(output, player, 0, false, [](void*) {
        writeText(q3::kPrompt);
        while (!escapeDown()) Sleep(kEscapePollMs);
    }, nullptr);
    ExitProcess(0);
}
