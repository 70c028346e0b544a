/*
 * A watchdog for the calling thread. Arm duplicates that thread's handle and starts a thread that
 * wakes each tick and, once no Beat has come for FileStepLimitMs, marks the deadline expired and
 * cancels the watched thread's synchronous I/O. Deadlines nest through a per-thread chain: arming
 * pauses the outer one, and disarming resumes it with a fresh beat. The chain is only unwound when
 * Disarm runs on the arming thread.
 */
#include "payload/StepDeadline.h"

DWORD FileStepLimitMs = 60000;

namespace {
thread_local StepDeadline* innermost = nullptr;  // the deadline that watches this thread now
}

bool StepDeadline::Arm() noexcept {
    // Arming twice keeps the running watchdog and its place in the chain.
    if (thread_ != nullptr) return true;
    InterlockedExchange(&expired_, 0);
    Beat();
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &watched_, THREAD_TERMINATE,
                         FALSE, 0))
        watched_ = nullptr;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watched_ != nullptr && stop_ != nullptr) thread_ = CreateThread(nullptr, 64 << 10, Watch, this, 0, nullptr);
    if (thread_ == nullptr) {
        // Closes whichever handle or event was made; the chain is not yet touched.
        Disarm();
        return false;
    }
    outer_ = innermost;
    if (outer_ != nullptr) InterlockedExchange(&outer_->paused_, 1);
    innermost = this;
    return true;
}

void StepDeadline::Disarm() noexcept {
    if (thread_ != nullptr) {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (stop_ != nullptr) CloseHandle(stop_);
    if (watched_ != nullptr) CloseHandle(watched_);
    stop_ = watched_ = nullptr;
    if (innermost == this) {
        innermost = outer_;
        if (outer_ != nullptr) {
            // Without this fresh beat, the outer deadline would count its paused time and could
            // fire at once.
            outer_->Beat();
            InterlockedExchange(&outer_->paused_, 0);
        }
        outer_ = nullptr;
    }
}

DWORD WINAPI StepDeadline::Watch(void* self) noexcept {
    StepDeadline& d = *static_cast<StepDeadline*>(self);
    // For example, 60000 ms gives 7500 ms ticks, and any limit under 88 ms ticks every 10 ms.
    const DWORD tick = FileStepLimitMs / 8 > 10 ? FileStepLimitMs / 8 : 10;
    while (WaitForSingleObject(d.stop_, tick) == WAIT_TIMEOUT) {
        if (InterlockedCompareExchange(&d.paused_, 0, 0) != 0) continue;
        const ULONGLONG last = static_cast<ULONGLONG>(InterlockedCompareExchange64(&d.lastBeat_, 0, 0));
        if (GetTickCount64() - last < FileStepLimitMs) continue;
        // Again at every tick while it is stuck: a cancel that comes just before the call
        // begins cancels nothing.
        InterlockedExchange(&d.expired_, 1);
        CancelSynchronousIo(d.watched_);
    }
    return 0;
}
