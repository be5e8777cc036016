// Thread, lock and event on the standard library, for POSIX systems.
#include <chrono>
#include <system_error>

#include "output/Threads.h"

namespace q3 {

bool Thread::start(Entry entry, void* parameter) {
    try {
        // std::thread reports a failed creation by throwing std::system_error, which this turns
        // into false.
        thread_ = std::thread(entry, parameter);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// joinable() holds from a successful start until join(), which is what running() means.
bool Thread::running() const { return thread_.joinable(); }

void Thread::join() {
    if (thread_.joinable()) thread_.join();
}

RecursiveLock::RecursiveLock() = default;
RecursiveLock::~RecursiveLock() = default;

void RecursiveLock::lock() { mutex_.lock(); }

bool RecursiveLock::tryLock() { return mutex_.try_lock(); }

void RecursiveLock::unlock() { mutex_.unlock(); }

AutoResetEvent::AutoResetEvent() = default;
AutoResetEvent::~AutoResetEvent() = default;

void AutoResetEvent::signal() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = true;
    changed_.notify_one();
}

void AutoResetEvent::wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate sends spurious wake-ups back to waiting, and the wait ends at the time-out
    // whether or not a signal came. The flag is then cleared, so one signal releases one wait.
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
    signalled_ = false;
}

void AutoResetEvent::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = false;
}

}  // namespace q3
