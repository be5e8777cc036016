/* intro: a small demo on libq3play. Plays the embedded song through the sound device and draws, in
 * a window of its own, what the song does as it is heard: the kick (channel 2) flashes the screen
 * and throws a ring outwards, the speech channel (16) opens a mouth of bars with its level, and a
 * row of dots counts the beats from the song's tick position. Escape or closing the window quits;
 * the song's end does too. `intro SECONDS` starts the song that far in. Linux: Xlib. Windows:
 * Win32 GDI. (C99; see README, "q3 in your demo".) */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "q3play.h"

extern const unsigned char q3_song_image[];
extern const unsigned long q3_song_image_size;

enum { kWidth = 640, kHeight = 400, kKick = 2, kSpeech = 16, kBars = 24 };

/* The instance: a few megabytes, in static storage (the library allocates nothing). */
static unsigned char storage[Q3PLAY_STORAGE_BYTES];

/* What one frame shows, from the readings; the platform part turns it into pixels. */
typedef struct Scene {
    float flash;        /* 0..1: the kick's brightness, falling off after each hit */
    float ring;         /* radius of the ring the last kick threw */
    float mouth[kBars]; /* bar heights from the speech channel's level */
    int beat;           /* beat within the bar, 0..3 */
    double seconds;
} Scene;

static void describe(q3play *player, Scene *scene) {
    q3play_position position;
    q3play_sync kick, speech;
    float level;
    int i;
    q3play_read_position(player, &position);
    q3play_read_sync(player, kKick, &kick);
    q3play_read_sync(player, kSpeech, &speech);
    scene->seconds = position.seconds;
    scene->beat = (int)fmod(position.ticks / q3play_ticks_per_beat(player), 4.0);
    scene->flash = 0.0f;
    scene->ring = 0.0f;
    if (kick.note >= 0 && kick.seconds_since < 0.6) {
        scene->flash = (float)(kick.velocity / 127.0 * exp(-kick.seconds_since * 9.0));
        scene->ring = (float)(40.0 + kick.seconds_since * 700.0);
    }
    level = speech.level_left > speech.level_right ? speech.level_left : speech.level_right;
    for (i = 0; i < kBars; ++i) {
        const double shape = sin(3.14159265 * (i + 0.5) / kBars);
        const double wobble = 0.75 + 0.25 * sin(scene->seconds * 23.0 + i * 1.7);
        scene->mouth[i] = (float)(shape * wobble * (level > 1.0f ? 1.0f : level) * 260.0);
    }
}

/* The start time the command line asks for, in milliseconds (0 without one). */
static int32_t startMs(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.0;
    return seconds > 0.0 && seconds < 3600.0 ? (int32_t)(seconds * 1000.0) : 0;
}

/* Colours as 0xRRGGBB. */
static unsigned long mix(unsigned long from, unsigned long to, float t) {
    unsigned long out = 0;
    int shift;
    if (t < 0.0f) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    for (shift = 0; shift <= 16; shift += 8) {
        const float a = (float)((from >> shift) & 255), b = (float)((to >> shift) & 255);
        out |= (unsigned long)(a + (b - a) * t) << shift;
    }
    return out;
}

#ifdef _WIN32
/* ---- Windows: a window and GDI, drawn into a memory bitmap, then copied. -------------------- */
#include <windows.h>

static int running = 1;

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DESTROY || (message == WM_KEYDOWN && w == VK_ESCAPE)) {
        running = 0;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

static COLORREF rgb(unsigned long c) { return RGB((c >> 16) & 255, (c >> 8) & 255, c & 255); }

static void fill(HDC dc, int x, int y, int w, int h, unsigned long colour) {
    RECT r;
    HBRUSH brush = CreateSolidBrush(rgb(colour));
    SetRect(&r, x, y, x + w, y + h);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

static void draw(HDC dc, const Scene *s) {
    int i;
    fill(dc, 0, 0, kWidth, kHeight, mix(0x101828, 0xF0E0C0, s->flash));
    if (s->ring > 0.0f) {
        HPEN pen = CreatePen(PS_SOLID, 6, rgb(mix(0xFF6040, 0x101828, s->ring / 460.0f)));
        HGDIOBJ old = SelectObject(dc, pen);
        SelectObject(dc, GetStockObject(NULL_BRUSH));
        Ellipse(dc, kWidth / 2 - (int)s->ring, kHeight / 2 - (int)s->ring, kWidth / 2 + (int)s->ring,
                kHeight / 2 + (int)s->ring);
        DeleteObject(SelectObject(dc, old));
    }
    for (i = 0; i < kBars; ++i) {
        const int h = 4 + (int)s->mouth[i];
        fill(dc, 80 + i * 20, kHeight / 2 - h / 2, 14, h, 0x60E0FF);
    }
    for (i = 0; i < 4; ++i)
        fill(dc, kWidth / 2 - 70 + i * 40, kHeight - 40, 20, 20, i == s->beat ? 0xFFFFFF : 0x405060);
}

int main(int argc, char **argv) {
    WNDCLASSA wc;
    HWND window;
    HDC screen, memory;
    HBITMAP bitmap;
    RECT frame = {0, 0, kWidth, kHeight};
    q3play *player = q3play_open(storage, sizeof storage, q3_song_image, q3_song_image_size, Q3PLAY_DEVICE_RATE);
    if (!player) return 1;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    wc.lpszClassName = "q3intro";
    RegisterClassA(&wc);
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    window = CreateWindowA("q3intro", "q3 intro", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                           frame.right - frame.left, frame.bottom - frame.top, NULL, NULL, wc.hInstance, NULL);
    if (!window) return 1;
    screen = GetDC(window);
    memory = CreateCompatibleDC(screen);
    bitmap = CreateCompatibleBitmap(screen, kWidth, kHeight);
    SelectObject(memory, bitmap);
    /* Without a sound device the intro still runs, silently and without sync. */
    if (!q3play_start(player, startMs(argc, argv), window)) fprintf(stderr, "intro: no sound device\n");
    while (running && !q3play_finished(player)) {
        MSG message;
        Scene scene;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        describe(player, &scene);
        draw(memory, &scene);
        BitBlt(screen, 0, 0, kWidth, kHeight, memory, 0, 0, SRCCOPY);
        Sleep(15);
    }
    q3play_stop(player);
    q3play_close(player);
    return 0;
}

#else
/* ---- Linux: Xlib, drawn into a pixmap, then copied. ---------------------------------------- */
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <time.h>

static void fill(Display *d, Drawable p, GC gc, int x, int y, int w, int h, unsigned long colour) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, p, gc, x, y, (unsigned)w, (unsigned)h);
}

static void draw(Display *d, Drawable p, GC gc, const Scene *s) {
    int i;
    fill(d, p, gc, 0, 0, kWidth, kHeight, mix(0x101828, 0xF0E0C0, s->flash));
    if (s->ring > 0.0f) {
        XSetForeground(d, gc, mix(0xFF6040, 0x101828, s->ring / 460.0f));
        XSetLineAttributes(d, gc, 6, LineSolid, CapRound, JoinRound);
        XDrawArc(d, p, gc, kWidth / 2 - (int)s->ring, kHeight / 2 - (int)s->ring, (unsigned)(2 * s->ring),
                 (unsigned)(2 * s->ring), 0, 360 * 64);
    }
    for (i = 0; i < kBars; ++i) {
        const int h = 4 + (int)s->mouth[i];
        fill(d, p, gc, 80 + i * 20, kHeight / 2 - h / 2, 14, h, 0x60E0FF);
    }
    for (i = 0; i < 4; ++i)
        fill(d, p, gc, kWidth / 2 - 70 + i * 40, kHeight - 40, 20, 20, i == s->beat ? 0xFFFFFF : 0x405060);
}

int main(int argc, char **argv) {
    Display *display;
    Window window;
    Pixmap canvas;
    GC gc;
    Atom closeAtom;
    int running = 1;
    const struct timespec frameTime = {0, 15000000};
    q3play *player = q3play_open(storage, sizeof storage, q3_song_image, q3_song_image_size, Q3PLAY_DEVICE_RATE);
    if (!player) return 1;
    display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "intro: no X display\n");
        return 1;
    }
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, 0, 0, 0);
    XStoreName(display, window, "q3 intro");
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    closeAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &closeAtom, 1);
    XMapWindow(display, window);
    canvas = XCreatePixmap(display, window, kWidth, kHeight, (unsigned)DefaultDepth(display, DefaultScreen(display)));
    gc = XCreateGC(display, canvas, 0, NULL);
    /* Without a sound device the intro still runs, silently and without sync. */
    if (!q3play_start(player, startMs(argc, argv), NULL)) fprintf(stderr, "intro: no sound device\n");
    while (running && !q3play_finished(player)) {
        Scene scene;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_Escape) running = 0;
            if (event.type == ClientMessage && (Atom)event.xclient.data.l[0] == closeAtom) running = 0;
        }
        describe(player, &scene);
        draw(display, canvas, gc, &scene);
        XCopyArea(display, canvas, window, gc, 0, 0, kWidth, kHeight, 0, 0);
        XFlush(display);
        nanosleep(&frameTime, NULL);
    }
    q3play_stop(player);
    q3play_close(player);
    XFreePixmap(display, canvas);
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return 0;
}
#endif
