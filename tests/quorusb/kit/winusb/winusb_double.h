// A model of Windows under the WinUSB backend: SetupDi, the device file,
// WinUSB, the overlapped waits and the device-change registration, written
// from their documented behaviour (results, GetLastError codes, overlapped
// completion through the OVERLAPPED's event, aborts ending pending transfers
// with ERROR_OPERATION_ABORTED) and backed by the simulated cards, so that
// the backend's own code runs against it under wine and on Windows alike.
//
// Strict: a call the documentation says fails (a buffer too small, a handle
// already closed or never opened, a pipe that is not the interface's, a
// control buffer over 4 KB) fails here too, with the documented error; a
// stalled pipe stays halted until WinUsb_ResetPipe; a card that leaves ends
// its pending transfers with ERROR_NO_SUCH_DEVICE and fails later ones with
// ERROR_BAD_COMMAND, as Windows 10 does.
//
// Time: a wait with a time-out on a transfer's event lasts, on the virtual
// clock, until the transfer has ended or has settled down to wait in the
// card for something that does not come; only then does the clock move on by
// the time-out. On the real clock it is a real wait.
#ifndef QUOR_TESTS_WINUSB_DOUBLE_H
#define QUOR_TESTS_WINUSB_DOUBLE_H

#include "kit/winusb/winusb_api.h"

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
    // Forgets the calls and the string languages asked.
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

    // While naking, the card answers NAK on `pipe` (0: the default pipe,
    // a card that never answers a control request): a transfer there stays
    // pending (and one behind it queued) until aborted or cancelled; waits
    // with a time-out on them run out.
    void nakPipe(uint8_t pipe, bool naking);

    // Every later call named `call` (e.g. "WinUsb_Initialize") fails with
    // GetLastError() = `error`, until set again with 0.
    void failCall(const std::string& call, unsigned long error);

    // The card's language table (string descriptor 0); empty: the card
    // refuses it. US English alone until set.
    void setLanguages(const std::vector<uint16_t>& languages);
    // The LANGID of every string descriptor (other than the table) asked.
    std::vector<uint16_t> stringLanguages() const;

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
