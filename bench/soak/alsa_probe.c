// Soak probe, preloaded into a player: times the sound output's refills through the ALSA calls
// its feeding thread ("q3-feed") makes, and writes a summary to $Q3_SOAK_STATS at exit.
// A refill starts with snd_pcm_avail (the play cursor) and ends with its last snd_pcm_writei.
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static __thread int threadKind;  // 0 unknown, 1 feeding thread, 2 other
static double refillStart, lastWriteEnd, firstAvail;
static int inRefill;
static long refills, underruns, recoveries, lateRefills;
static double longestRefill, longestGap, lastRefillStart;
static long long framesAvailMax;
static snd_pcm_uframes_t bufferFrames;
static long durationBuckets[8];  // < 1, 2, 5, 10, 20, 50, 100 ms, above

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static int feeding(void) {
    if (threadKind == 0) {
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The name is set when the thread begins; until then it is not decided.
        if (strcmp(name, "q3-feed") == 0) threadKind = 1;
        else return 0;
    }
    return threadKind == 1;
}

static void finishRefill(void) {
    if (!inRefill) return;
    inRefill = 0;
    const double d = lastWriteEnd > refillStart ? lastWriteEnd - refillStart : 0;
    if (d > longestRefill) longestRefill = d;
    static const double edges[7] = {0.001, 0.002, 0.005, 0.010, 0.020, 0.050, 0.100};
    int b = 0;
    while (b < 7 && d >= edges[b]) ++b;
    ++durationBuckets[b];
}

snd_pcm_sframes_t snd_pcm_avail(snd_pcm_t* pcm) {
    static snd_pcm_sframes_t (*real)(snd_pcm_t*);
    if (!real) real = dlsym(RTLD_NEXT, "snd_pcm_avail");
    if (!feeding()) return real(pcm);
    finishRefill();
    const double t = now();
    const snd_pcm_sframes_t avail = real(pcm);
    if (!bufferFrames) {
        snd_pcm_uframes_t period;
        snd_pcm_get_params(pcm, &bufferFrames, &period);
        firstAvail = t;
    }
    if (avail == -EPIPE || avail == -ESTRPIPE) ++underruns;
    if (avail >= 0) {
        ++refills;
        if (lastRefillStart > 0 && t - lastRefillStart > longestGap) longestGap = t - lastRefillStart;
        lastRefillStart = t;
        if (avail > framesAvailMax) framesAvailMax = avail;
        // The device has played more than a quarter ring since the ring was last full.
        if ((snd_pcm_uframes_t)avail >= bufferFrames / 4) ++lateRefills;
        refillStart = t;
        lastWriteEnd = t;
        inRefill = 1;
    }
    return avail;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
    static snd_pcm_sframes_t (*real)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
    if (!real) real = dlsym(RTLD_NEXT, "snd_pcm_writei");
    const snd_pcm_sframes_t r = real(pcm, buffer, size);
    if (feeding()) {
        if (r == -EPIPE) ++underruns;
        lastWriteEnd = now();
    }
    return r;
}

int snd_pcm_recover(snd_pcm_t* pcm, int err, int silent) {
    static int (*real)(snd_pcm_t*, int, int);
    if (!real) real = dlsym(RTLD_NEXT, "snd_pcm_recover");
    ++recoveries;
    return real(pcm, err, silent);
}

__attribute__((destructor)) static void report(void) {
    finishRefill();
    const char* path = getenv("Q3_SOAK_STATS");
    FILE* f = path ? fopen(path, "w") : stderr;
    if (!f) return;
    fprintf(f, "seconds %.1f\nrefills %ld\nunderruns %ld\nrecoveries %ld\n", lastRefillStart - firstAvail, refills,
            underruns, recoveries);
    fprintf(f, "late_refills %ld (played more than a quarter ring, %lu frames, since the last)\n", lateRefills,
            (unsigned long)(bufferFrames / 4));
    fprintf(f, "most_frames_played_between_refills %lld of %lu\n", framesAvailMax, (unsigned long)bufferFrames);
    fprintf(f, "longest_refill_ms %.3f\nlongest_gap_between_refills_ms %.3f\n", longestRefill * 1e3, longestGap * 1e3);
    static const char* names[8] = {"<1", "1-2", "2-5", "5-10", "10-20", "20-50", "50-100", ">=100"};
    fprintf(f, "refill_ms_histogram");
    for (int b = 0; b < 8; ++b) fprintf(f, " %s:%ld", names[b], durationBuckets[b]);
    fprintf(f, "\n");
    if (f != stderr) fclose(f);
}
