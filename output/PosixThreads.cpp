// Thread, lock and event on POSIX threads.
#include <time.h>

#include "output/Threads.h"

namespace q3 {

// Whole seconds go to tv_sec and the millisecond remainder to tv_nsec, and a single carry is
// enough because both parts start below one second. For example, 1500 ms at 0.8e9 ns gives +1 s
// and 1.3e9 ns, which carries to +2 s and 0.3e9 ns.
timespec monotonicDeadline(uint32_t ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(ms / 1000);
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

void* Thread::run(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    thread->entry_(thread->parameter_);
    return nullptr;
}

bool Thread::start(Entry entry, void* parameter) {
    entry_ = entry;
    parameter_ = parameter;
    // started_ is set only when creation succeeds, so join() never touches an unset thread_.
    started_ = pthread_create(&thread_, nullptr, run, this) == 0;
    return started_;
}

bool Thread::running() const { return started_; }

void Thread::join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    // Clearing started_ makes a second join return at once.
    started_ = false;
}

RecursiveLock::RecursiveLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The recursive type lets the thread that holds the lock take it again, for example a
    // ScopedLock inside lock()/unlock().
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(&mutex_); }

void RecursiveLock::lock() { pthread_mutex_lock(&mutex_); }

bool RecursiveLock::tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

void RecursiveLock::unlock() { pthread_mutex_unlock(&mutex_); }

AutoResetEvent::AutoResetEvent() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Timed waits measure against CLOCK_MONOTONIC, the same clock monotonicDeadline reads.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed_, &attributes);
    pthread_condattr_destroy(&attributes);
}

AutoResetEvent::~AutoResetEvent() {
    pthread_cond_destroy(&changed_);
    pthread_mutex_destroy(&mutex_);
}

void AutoResetEvent::signal() {
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    // Setting the flag under the mutex means a waiter cannot miss it between checking signalled_
    // and going to sleep.
    pthread_cond_signal(&changed_);
    pthread_mutex_unlock(&mutex_);
}

void AutoResetEvent::wait(uint32_t timeoutMs) {
    // The deadline is fixed before the mutex is taken, so any wait for the mutex counts against
    // the time-out.
    const timespec deadline = monotonicDeadline(timeoutMs);
    pthread_mutex_lock(&mutex_);
    // Spurious wake-ups go back to waiting; the time-out ends the wait signalled or not.
    while (!signalled_ && pthread_cond_timedwait(&changed_, &mutex_, &deadline) == 0) {
    }
    // The flag is cleared after a time-out too, so every wait leaves the event unsignalled.
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
}

void AutoResetEvent::clear() {
    pthread_mutex_lock(&mutex_);
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
}

}  // namespace q3
