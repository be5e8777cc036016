#pragma once
// The thread, lock and event that the sound output's feeding thread needs, on the platform's own
// calls: the standard library's threads on POSIX systems, the Win32 calls on Windows.
#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif
#include <cstdint>

namespace q3 {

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
    Entry entry_ = nullptr;
    void* parameter_ = nullptr;
#else
    std::thread thread_;
#endif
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
    std::recursive_mutex mutex_;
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
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
#endif
};

}  // namespace q3
