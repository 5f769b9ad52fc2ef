// Capture of every transfer the kit makes, whatever the backend, into a pcap
// file in the Linux usbmon format (link type 220, 64-byte headers), so that
// Wireshark and tshark decode it as they decode a usbmon capture.
//
// QUORUSB_CAPTURE=FILE switches it on for a process; the file is created on
// the first transfer. The writer is thread-safe (the interrupt listener
// transfers from its own thread).
#ifndef QUORUSB_KIT_USBMON_CAPTURE_H
#define QUORUSB_KIT_USBMON_CAPTURE_H

#include "kit/backend.h"
#include "quorusb/export.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace quor::kit {

// What the capture needs to know about one transfer.
struct CapturedTransfer {
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
    uint8_t endpoint = 0;         // address with direction bit 7 (control: 0x80 for IN requests)
    uint8_t attributes = 0;       // USB transfer type: 0 control, 1 iso, 2 bulk, 3 interrupt
    const SetupPacket* setup = nullptr;  // control transfers only
    uint32_t requested = 0;       // data bytes asked for
};

class UsbmonCapture {
public:
    // The process's capture, opened from QUORUSB_CAPTURE on first use; null
    // when capture is off or the file could not be created.
    static UsbmonCapture* active();

    // Starts capturing to `path` (replacing any active capture); false when
    // the file cannot be created. stop() closes it.
    static bool start(const std::string& path);
    static void stop();

    // Writes the submission record; `outData` is the data sent for OUT
    // transfers (ignored for IN). Returns the URB id that pairs it.
    uint64_t submit(const CapturedTransfer& t, const uint8_t* outData);

    // Writes the completion record; `inData` holds `transferred` bytes
    // received for IN transfers (ignored for OUT).
    void complete(uint64_t urbId, const CapturedTransfer& t, TransferStatus status, const uint8_t* inData,
                  uint32_t transferred);

    ~UsbmonCapture();

private:
    explicit UsbmonCapture(std::FILE* file);

    // The one writer of the process; it lives until exit so that a pointer
    // from active() stays valid across stop() and start().
    static UsbmonCapture& instance();
    bool openLocked(const std::string& path);
    void closeLocked();

    std::FILE* file_;
    std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::atomic<bool> open_{false};             // file_ is set; read without the lock by active()
    std::atomic<bool> environmentRead_{false};  // QUORUSB_CAPTURE consulted, or start()/stop() overrode it
};

}  // namespace quor::kit

#endif
