// Thread, lock and event on the Win32 calls: CreateThread, a critical section and an auto-reset
// event object.
#include "output/Threads.h"

namespace q3 {

DWORD WINAPI Thread::run(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    thread->entry_(thread->parameter_);
    return 0;
}

bool Thread::start(Entry entry, void* parameter) {
    entry_ = entry;
    parameter_ = parameter;
    handle_ = CreateThread(nullptr, 0, run, this, 0, &id_);
    return handle_ != nullptr;
}

bool Thread::running() const { return handle_ != nullptr; }

void Thread::join() {
    if (!handle_) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
    id_ = 0;
}

RecursiveLock::RecursiveLock() { InitializeCriticalSection(&section_); }

RecursiveLock::~RecursiveLock() { DeleteCriticalSection(&section_); }

void RecursiveLock::lock() { EnterCriticalSection(&section_); }

bool RecursiveLock::tryLock() { return TryEnterCriticalSection(&section_) != 0; }

void RecursiveLock::unlock() { LeaveCriticalSection(&section_); }

AutoResetEvent::AutoResetEvent() : event_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

AutoResetEvent::~AutoResetEvent() {
    if (event_) CloseHandle(event_);
}

void AutoResetEvent::signal() {
    if (event_) SetEvent(event_);
}

void AutoResetEvent::wait(uint32_t timeoutMs) {
    if (event_) WaitForSingleObject(event_, timeoutMs);
    else Sleep(timeoutMs);
}

// A wait that does not block takes a pending signal, as an auto-reset event hands each signal to
// one wait.
void AutoResetEvent::clear() {
    if (event_) WaitForSingleObject(event_, 0);
}

}  // namespace q3
