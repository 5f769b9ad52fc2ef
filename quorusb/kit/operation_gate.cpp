#include "kit/operation_gate.h"

#include <chrono>

namespace quor::kit {

namespace {

// How often a closing object repeats its aborts while operations remain.
constexpr std::chrono::milliseconds kAbortRepeat{10};

}  // namespace

bool OperationGate::enter()
{
    inside_.fetch_add(1);
    if (!closing_.load()) return true;
    leave();
    return false;
}

void OperationGate::leave()
{
    // While the object closes, the last one out wakes the closer under the
    // lock, so that the closer cannot free the gate before this returns.
    if (closing_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (inside_.fetch_sub(1) == 1) left_.notify_all();
        return;
    }
    // Not closing when looked at: a closer that starts now finds the count at
    // most one too high and looks again within kAbortRepeat. Nothing of the
    // gate is touched after the count has dropped.
    inside_.fetch_sub(1);
}

void OperationGate::drain(const std::function<void()>& abortTransfers)
{
    closing_.store(true);
    std::unique_lock<std::mutex> lock(mutex_);
    while (inside_.load() != 0) {
        lock.unlock();
        abortTransfers();
        lock.lock();
        // A hand-over between threads, not a pause of the program's own.
        left_.wait_for(lock, kAbortRepeat, [this] { return inside_.load() == 0; });
    }
}

}  // namespace quor::kit
