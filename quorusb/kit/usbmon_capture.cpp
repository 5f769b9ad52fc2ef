#include "kit/usbmon_capture.h"

#include "platform/clock.h"
#include "settings_warning.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quor::kit {

namespace {

constexpr const char* kEnvironmentVariable = "QUORUSB_CAPTURE";

// Classic pcap file: a 24-byte file header, then per record a 16-byte record
// header and the record bytes. Everything is written little-endian; readers
// tell the byte order from the magic number.
constexpr uint32_t kPcapMagic = 0xa1b2c3d4u;  // microsecond time stamps
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kPcapSnapLen = 262144;  // what capture tools use by default
constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
constexpr size_t kPcapFileHeaderSize = 24;
constexpr size_t kPcapRecordHeaderSize = 16;

// One usbmon event header (the 64-byte layout of the binary interface),
// followed by the captured data bytes.
constexpr size_t kUsbmonHeaderSize = 64;
constexpr size_t kOffId = 0;           // u64 URB id, pairs submission and completion
constexpr size_t kOffType = 8;         // 'S' submission, 'C' completion
constexpr size_t kOffXferType = 9;     // 0 iso, 1 interrupt, 2 control, 3 bulk
constexpr size_t kOffEndpoint = 10;    // number | 0x80 for IN
constexpr size_t kOffDevice = 11;
constexpr size_t kOffBus = 12;         // u16
constexpr size_t kOffSetupFlag = 14;   // 0: setup bytes present
constexpr size_t kOffDataFlag = 15;    // 0: data present (or none to show)
constexpr size_t kOffTsSec = 16;       // s64
constexpr size_t kOffTsUsec = 24;      // s32
constexpr size_t kOffStatus = 28;      // s32, negative errno
constexpr size_t kOffUrbLength = 32;   // u32 bytes asked for (S) or moved (C)
constexpr size_t kOffCapLength = 36;   // u32 bytes following the header
constexpr size_t kOffSetup = 40;       // 8 setup bytes as on the wire
constexpr size_t kSetupSize = 8;
static_assert(kOffSetup + kSetupSize == 48, "interval follows the setup bytes");
constexpr size_t kOffXferFlags = 56;   // u32 URB transfer flags
static_assert(kOffXferFlags + 4 + 4 == kUsbmonHeaderSize, "usbmon header ends with ndesc");
constexpr uint32_t kMaxCapturedData = kPcapSnapLen - kUsbmonHeaderSize;

constexpr uint8_t kEventSubmission = 'S';
constexpr uint8_t kEventCompletion = 'C';
constexpr uint8_t kFlagPresent = 0;
constexpr uint8_t kSetupAbsent = '-';    // not a control submission
constexpr uint8_t kNoBuffer = 'Z';       // no buffer where one was expected
constexpr uint8_t kDataInPending = '<';  // IN submission: data comes with the completion
constexpr uint8_t kDataOutDone = '>';    // OUT completion: data went with the submission
constexpr uint32_t kUrbDirIn = 0x0200;   // transfer flag the kernel sets on IN URBs

constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kEndpointNumberMask = 0x0f;
constexpr uint8_t kAttributesTypeMask = 0x03;

// USB bmAttributes order (control, iso, bulk, interrupt) to usbmon's.
constexpr uint8_t kXferTypeFromAttributes[4] = {2, 0, 3, 1};

// Linux errno values, fixed here because the file carries Linux numbers
// whatever host writes it.
constexpr int32_t kLinuxEPIPE = 32;
constexpr int32_t kLinuxENOENT = 2;
constexpr int32_t kLinuxEPROTO = 71;
constexpr int32_t kLinuxEOVERFLOW = 75;
constexpr int32_t kLinuxECONNRESET = 104;
constexpr int32_t kLinuxESHUTDOWN = 108;
constexpr int32_t kLinuxEINPROGRESS = 115;

// The URB status usbmon shows for the same ending on Linux:
//   Completed -> 0
//   TimedOut  -> -ECONNRESET  the time-out unlinks the URB asynchronously
//   Cancelled -> -ENOENT      abort kills the URB and waits for it
//   Stalled   -> -EPIPE       STALL handshake
//   NoDevice  -> -ESHUTDOWN   the host controller flushes URBs of a gone device
//   Overflow  -> -EOVERFLOW   babble: the card sent more than asked
//   Failed    -> -EPROTO      CRC, bit stuffing, missing handshake and the like
// Submissions carry -EINPROGRESS.
int32_t urbStatus(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Completed: return 0;
    case TransferStatus::TimedOut: return -kLinuxECONNRESET;
    case TransferStatus::Cancelled: return -kLinuxENOENT;
    case TransferStatus::Stalled: return -kLinuxEPIPE;
    case TransferStatus::NoDevice: return -kLinuxESHUTDOWN;
    case TransferStatus::Overflow: return -kLinuxEOVERFLOW;
    case TransferStatus::Failed: return -kLinuxEPROTO;
    }
    return -kLinuxEPROTO;
}

void putLe(uint8_t* out, size_t size, size_t offset, uint64_t value, size_t bytes)
{
    // Offsets are constants of this file; the check guards against a slip in them.
    if (offset > size || bytes > size - offset) return;
    for (size_t i = 0; i < bytes; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

template <size_t N>
void putLe(std::array<uint8_t, N>& out, size_t offset, uint64_t value, size_t bytes)
{
    putLe(out.data(), N, offset, value, bytes);
}

// What goes into one usbmon record besides the fixed transfer description.
struct Event {
    uint8_t type = 0;
    uint64_t id = 0;
    int32_t status = 0;
    uint32_t urbLength = 0;
    const uint8_t* data = nullptr;  // captured bytes, `captured` of them
    uint32_t captured = 0;
    uint8_t dataFlag = kFlagPresent;
};

// The kernel decides a control transfer's direction from the setup packet,
// and a request without data stage counts as OUT whatever bmRequestType says.
bool isIn(const CapturedTransfer& t)
{
    if ((t.attributes & kAttributesTypeMask) == 0 && t.setup)
        return (t.setup->bmRequestType & kDirIn) && t.setup->wLength > 0;
    return (t.endpoint & kDirIn) != 0;
}

// Where the data flag and the captured bytes come from, as usbmon decides it:
// data travels with the submission for OUT and with the completion for IN.
void fillData(Event& e, bool in, const uint8_t* data, uint32_t length)
{
    const bool dataTravels = (e.type == kEventSubmission) != in;
    if (!dataTravels) {
        e.dataFlag = in ? kDataInPending : kDataOutDone;
        return;
    }
    if (length == 0) return;  // nothing to show; the flag stays "present"
    if (!data) {
        e.dataFlag = kNoBuffer;
        return;
    }
    e.data = data;
    e.captured = std::min(length, kMaxCapturedData);
}

void writeRecord(std::FILE* file, const CapturedTransfer& t, const Event& e)
{
    const uint64_t nowUs = platform::clock().nowUs();
    const uint64_t sec = nowUs / 1000000u;
    const uint32_t usec = static_cast<uint32_t>(nowUs % 1000000u);
    const bool in = isIn(t);

    std::array<uint8_t, kUsbmonHeaderSize> h{};
    putLe(h, kOffId, e.id, 8);
    h[kOffType] = e.type;
    h[kOffXferType] = kXferTypeFromAttributes[t.attributes & kAttributesTypeMask];
    h[kOffEndpoint] = static_cast<uint8_t>((in ? kDirIn : 0) | (t.endpoint & kEndpointNumberMask));
    h[kOffDevice] = t.deviceAddress;
    putLe(h, kOffBus, t.busNumber, 2);
    h[kOffSetupFlag] = kSetupAbsent;
    if (e.type == kEventSubmission && (t.attributes & kAttributesTypeMask) == 0) {
        if (t.setup) {
            h[kOffSetupFlag] = kFlagPresent;
            h[kOffSetup + 0] = t.setup->bmRequestType;
            h[kOffSetup + 1] = t.setup->bRequest;
            putLe(h, kOffSetup + 2, t.setup->wValue, 2);
            putLe(h, kOffSetup + 4, t.setup->wIndex, 2);
            putLe(h, kOffSetup + 6, t.setup->wLength, 2);
        } else {
            h[kOffSetupFlag] = kNoBuffer;
        }
    }
    h[kOffDataFlag] = e.dataFlag;
    putLe(h, kOffTsSec, sec, 8);
    putLe(h, kOffTsUsec, usec, 4);
    putLe(h, kOffStatus, static_cast<uint32_t>(e.status), 4);
    putLe(h, kOffUrbLength, e.urbLength, 4);
    putLe(h, kOffCapLength, e.captured, 4);
    putLe(h, kOffXferFlags, in ? kUrbDirIn : 0u, 4);

    // As capture tools record it: the original length counts the whole URB
    // when its data follows, only what is there when it travels elsewhere.
    const uint32_t recordLength = static_cast<uint32_t>(kUsbmonHeaderSize) + e.captured;
    const uint64_t fullLength =
        e.dataFlag == kFlagPresent ? kUsbmonHeaderSize + static_cast<uint64_t>(e.urbLength) : recordLength;
    std::array<uint8_t, kPcapRecordHeaderSize> r{};
    putLe(r, 0, static_cast<uint32_t>(sec), 4);
    putLe(r, 4, usec, 4);
    putLe(r, 8, recordLength, 4);
    putLe(r, 12, std::min<uint64_t>(std::max<uint64_t>(fullLength, recordLength), UINT32_MAX), 4);

    std::fwrite(r.data(), 1, r.size(), file);
    std::fwrite(h.data(), 1, h.size(), file);
    if (e.captured) std::fwrite(e.data, 1, e.captured, file);
    // Flushed per record: a capture read while the process hangs in a
    // transfer, or after it crashed, shows everything up to that point.
    std::fflush(file);
}

}  // namespace

UsbmonCapture::UsbmonCapture(std::FILE* file) : file_(file), open_(file != nullptr) {}

UsbmonCapture::~UsbmonCapture()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

UsbmonCapture& UsbmonCapture::instance()
{
    // Never destroyed: transfers on other threads may still capture while
    // static destructors run at exit; the C library flushes the file then.
    static UsbmonCapture* const capture = new UsbmonCapture(nullptr);
    return *capture;
}

bool UsbmonCapture::openLocked(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::array<uint8_t, kPcapFileHeaderSize> h{};
    putLe(h, 0, kPcapMagic, 4);
    putLe(h, 4, kPcapVersionMajor, 2);
    putLe(h, 6, kPcapVersionMinor, 2);
    // 8: time zone offset, 12: time stamp accuracy, both 0
    putLe(h, 16, kPcapSnapLen, 4);
    putLe(h, 20, kLinkTypeUsbLinuxMmapped, 4);
    if (std::fwrite(h.data(), 1, h.size(), file) != h.size() || std::fflush(file) != 0) {
        std::fclose(file);
        return false;
    }
    file_ = file;
    nextId_ = 1;
    open_.store(true, std::memory_order_release);
    return true;
}

void UsbmonCapture::closeLocked()
{
    open_.store(false, std::memory_order_release);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

UsbmonCapture* UsbmonCapture::active()
{
    UsbmonCapture& c = instance();
    if (!c.environmentRead_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(c.mutex_);
        if (!c.environmentRead_.load(std::memory_order_relaxed)) {
            const char* path = std::getenv(kEnvironmentVariable);
            if (path && *path && !c.openLocked(path))
                warnAboutSetting(Setting::Capture,
                                 "QUORUSB_CAPTURE=%s: the file cannot be written (%s); QUORUSB_CAPTURE takes the "
                                 "path of a file to create in a writable folder. Nothing is captured.",
                                 path, std::strerror(errno));
            c.environmentRead_.store(true, std::memory_order_release);
        }
    }
    return c.open_.load(std::memory_order_acquire) ? &c : nullptr;
}

bool UsbmonCapture::start(const std::string& path)
{
    UsbmonCapture& c = instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.environmentRead_.store(true, std::memory_order_release);
    // A failed start leaves capture off rather than writing on into the old
    // file the caller asked to replace.
    c.closeLocked();
    return c.openLocked(path);
}

void UsbmonCapture::stop()
{
    UsbmonCapture& c = instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.environmentRead_.store(true, std::memory_order_release);
    c.closeLocked();
}

uint64_t UsbmonCapture::submit(const CapturedTransfer& t, const uint8_t* outData)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    if (!file_) return id;
    Event e;
    e.type = kEventSubmission;
    e.id = id;
    e.status = -kLinuxEINPROGRESS;
    e.urbLength = t.requested;
    fillData(e, isIn(t), outData, t.requested);
    writeRecord(file_, t, e);
    return id;
}

void UsbmonCapture::complete(uint64_t urbId, const CapturedTransfer& t, TransferStatus status,
                             const uint8_t* inData, uint32_t transferred)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    Event e;
    e.type = kEventCompletion;
    e.id = urbId;
    e.status = urbStatus(status);
    e.urbLength = transferred;
    fillData(e, isIn(t), inData, transferred);
    writeRecord(file_, t, e);
}

}  // namespace quor::kit
