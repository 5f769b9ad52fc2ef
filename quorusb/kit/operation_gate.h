// The operations running on one device object, so that closing or
// destroying the object ends their transfers and frees nothing under them.
// Each device object has a gate of its own; copies do not share it.
#ifndef QUORUSB_KIT_OPERATION_GATE_H
#define QUORUSB_KIT_OPERATION_GATE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quor::kit {

class OperationGate {
public:
    // An operation begins; false (and nothing counted) while the object closes.
    bool enter();
    void leave();
    bool closing() const { return closing_.load(); }

    // Runs `abortTransfers` until every operation has left, at least every
    // few milliseconds (an abort reaches only transfers already pending), and
    // keeps new operations out meanwhile. Returns with no operation inside.
    void drain(const std::function<void()>& abortTransfers);
    // New operations may enter again.
    void reopen() { closing_.store(false); }

private:
    std::atomic<unsigned> inside_{0};
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    std::condition_variable left_;
};

}  // namespace quor::kit

#endif
