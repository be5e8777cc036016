#pragma once
// The thread, lock and event that the sound output's feeding thread needs, on the platform's own
// calls: POSIX threads, or the Win32 calls on Windows. Neither allocates nor throws.
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif
#include <cstdint>

namespace q3 {

#ifndef _WIN32
// The time on the monotonic clock `ms` milliseconds from now, for timed waits on a condition
// that uses that clock.
timespec monotonicDeadline(uint32_t ms);
#endif

// A thread that runs entry(parameter) once.
class Thread {
public:
    using Entry = void (*)(void* parameter);

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Call join() first: a thread must not outlive what it works on.
    ~Thread() = default;

    // Starts the thread at once. False when none could be created.
    bool start(Entry entry, void* parameter);
    // Started and not yet joined.
    bool running() const;
    // Waits for the thread to end, however long that takes, and forgets it.
    void join();

private:
#ifdef _WIN32
    static DWORD WINAPI run(void* self);
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
#else
    static void* run(void* self);
    pthread_t thread_{};
    bool started_ = false;
#endif
    Entry entry_ = nullptr;
    void* parameter_ = nullptr;
};

// Mutual exclusion that the thread holding it may enter again.
class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock();
    // Takes the lock only if that needs no wait; true when taken.
    bool tryLock();
    void unlock();

private:
#ifdef _WIN32
    CRITICAL_SECTION section_;
#else
    pthread_mutex_t mutex_;
#endif
};

// Holds a RecursiveLock for its scope.
class ScopedLock {
public:
    explicit ScopedLock(RecursiveLock& lock) : lock_(lock) { lock_.lock(); }
    ~ScopedLock() { lock_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    RecursiveLock& lock_;
};

// An auto-reset event: a signal releases one pending or the next wait, then clears itself.
class AutoResetEvent {
public:
    AutoResetEvent();
    ~AutoResetEvent();
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void signal();
    // Returns when signalled or after `timeoutMs`, whichever comes first.
    void wait(uint32_t timeoutMs);
    // Drops a signal that no wait has taken yet.
    void clear();

private:
#ifdef _WIN32
    HANDLE event_ = nullptr;
#else
    pthread_mutex_t mutex_;
    pthread_cond_t changed_;  // on the monotonic clock: a changed wall clock cannot stretch a wait
    bool signalled_ = false;
#endif
};

}  // namespace q3
