/* presskey [VK [HOLD_MS]]: presses and releases one key through the system's input queue, as a
   person at the keyboard would, so that a program polling the key's state sees it down. VK is the
   virtual key code (default 27, Escape); the key is held for HOLD_MS milliseconds (default 200),
   far longer than a 10 ms poll. Exit code 0 when both events were queued. */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
    WORD vk = argc > 1 ? (WORD)strtoul(argv[1], NULL, 0) : VK_ESCAPE;
    DWORD hold = argc > 2 ? (DWORD)strtoul(argv[2], NULL, 0) : 200;
    INPUT key[1];
    ZeroMemory(key, sizeof key);
    key[0].type = INPUT_KEYBOARD;
    key[0].ki.wVk = vk;
    if (SendInput(1, key, sizeof(INPUT)) != 1) return 1;
    Sleep(hold);
    key[0].ki.dwFlags = KEYEVENTF_KEYUP;
    if (SendInput(1, key, sizeof(INPUT)) != 1) return 1;
    return 0;
}
