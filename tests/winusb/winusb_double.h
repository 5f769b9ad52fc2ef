// A model of Windows under the WinUSB backend: SetupDi, the device file,
// WinUSB, the overlapped waits and the device-change registration, written
// from their documented behaviour (results, GetLastError codes, overlapped
// completion through the OVERLAPPED's event, aborts ending pending transfers
// with ERROR_OPERATION_ABORTED) and backed by the simulated cards, so that
// the backend's own code runs against it under wine and on Windows alike.
//
// Strict: a call the documentation says fails (a buffer too small, a handle
// already closed or never opened, a pipe that is not the interface's) fails
// here too, with the documented error.
//
// Time: a wait with a time-out on a transfer's event lasts, on the virtual
// clock, until the transfer has ended or has settled down to wait in the
// card for something that does not come; only then does the clock move on by
// the time-out. On the real clock it is a real wait.
#ifndef QUOR_TESTS_WINUSB_DOUBLE_H
#define QUOR_TESTS_WINUSB_DOUBLE_H

#include "kit/winusb_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quortest {

class WinUsbDouble {
public:
    // One at a time per process (the table's functions are plain functions).
    WinUsbDouble();
    ~WinUsbDouble();
    WinUsbDouble(const WinUsbDouble&) = delete;
    WinUsbDouble& operator=(const WinUsbDouble&) = delete;

    const quor::kit::WinUsbApi& api() const { return api_; }

    // The device path SetupDi gives the simulated card with this serial.
    static std::wstring pathOf(const std::u16string& serial);

    // The names of the calls made, in order (e.g. "WinUsb_Free", "CloseHandle").
    std::vector<std::string> calls() const;
    void clearCalls();

    // Device information sets, files, interfaces and notifications not yet
    // given back.
    size_t openHandles() const;

    // Transfers on `pipe` handed to WinUSB and not yet ended: now, and the
    // most there were at once.
    unsigned inFlight(uint8_t pipe) const;
    unsigned mostInFlight(uint8_t pipe) const;

    // While held, transfers on `pipe` wait in WinUSB's queue and do not
    // reach the card.
    void holdPipe(uint8_t pipe, bool held);

    // While naking, the card answers NAK on `pipe`: a transfer there stays
    // pending (and one behind it queued) until aborted; waits with a
    // time-out on them run out.
    void nakPipe(uint8_t pipe, bool naking);

    // The last value of a pipe policy, as set (kNeverSet when never set).
    static constexpr unsigned long kNeverSet = ~0ul;
    unsigned long pipePolicy(uint8_t pipe, unsigned long policy) const;

    // Windows posting WM_DEVICECHANGE `event` (DBT_DEVICEARRIVAL,
    // DBT_DEVICEREMOVECOMPLETE) for a device interface of `guid` to every
    // window registered for it; sent synchronously, so call it on the
    // windows' thread. How many windows were told.
    unsigned announce(WPARAM event, const GUID& guid, const std::wstring& path);
    size_t registrations() const;

private:
    quor::kit::WinUsbApi api_;
};

}  // namespace quortest

#endif
