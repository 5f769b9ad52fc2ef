#include "winusb_double.h"

#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quortest {

namespace {

using quor::kit::DeviceConnection;
using quor::kit::TransferStatus;

constexpr ULONG kDefaultControlTimeoutMs = 5000;  // WinUSB's default PIPE_TRANSFER_TIMEOUT on pipe 0
constexpr uint8_t kDescriptorTypeDevice = 0x01;
constexpr uint8_t kDescriptorTypeConfig = 0x02;
constexpr uint8_t kDescriptorTypeString = 0x03;
constexpr uint8_t kDescriptorTypeInterface = 0x04;
constexpr uint8_t kDescriptorTypeEndpoint = 0x05;
// A model that never moves on is a broken build: waits give up after this.
constexpr auto kHangBound = std::chrono::seconds(30);

// ERROR_NO_SUCH_DEVICE, which MinGW-w64's headers lack.
constexpr DWORD kErrorNoSuchDevice = 433;
// WinUsb_ControlTransfer: "The length of this buffer must not exceed 4KB"
// (Microsoft, WinUsb_ControlTransfer function). The error is not documented;
// libusb's WinUSB backend refuses such a request as an invalid parameter
// before it reaches Windows.
constexpr ULONG kControlBufferMax = 4096;

// How the simulated card's outcomes come back from WinUSB.
DWORD errorOf(TransferStatus s)
{
    switch (s) {
    case TransferStatus::Completed: return ERROR_SUCCESS;
    case TransferStatus::TimedOut: return ERROR_SEM_TIMEOUT;
    // WinUsb_ReadPipe's remarks: WinUSB reports every bus error on a pipe,
    // a stall included, as ERROR_GEN_FAILURE.
    case TransferStatus::Stalled: return ERROR_GEN_FAILURE;
    case TransferStatus::Cancelled: return ERROR_OPERATION_ABORTED;
    // A transfer pending when the card left ends with ERROR_NO_SUCH_DEVICE on
    // Windows 10 (one started afterwards fails with ERROR_BAD_COMMAND: see
    // startPipe).
    case TransferStatus::NoDevice: return kErrorNoSuchDevice;
    // More than asked with ALLOW_PARTIAL_READS off: "the read request fails"
    // (Microsoft, WinUSB pipe policies), with a code the documentation does
    // not name; the buffer-too-small one, as a too-small buffer gives it
    // elsewhere in Windows.
    case TransferStatus::Overflow: return ERROR_MORE_DATA;
    case TransferStatus::Failed: return ERROR_CRC;
    }
    return ERROR_CRC;
}

struct Pipe;

struct Request {
    Pipe* pipe = nullptr;
    bool inBatch = false;         // a bulk request counted in its interface's batch
    uint64_t seq = 0;             // bulk requests: its place in its interface's order
    uint8_t* buffer = nullptr;
    ULONG length = 0;
    OVERLAPPED* ov = nullptr;
    bool control = false;
    WINUSB_SETUP_PACKET setup{};  // control requests
    uint8_t cardEndpoint = 0;     // as the card counts it: 0x00/0x80 for control
    bool started = false;
    bool aborted = false;
    bool done = false;
    DWORD error = ERROR_SUCCESS;
    ULONG moved = 0;
    uint64_t submitUs = 0;        // clock().nowUs() when it was handed to WinUSB
    uint64_t endUs = 0;           // clock().nowUs() when it ended
    uint64_t waitEndedUs = 0;     // a wait on it that ran out before endUs, at its end
};

struct Interface;

struct Pipe {
    Interface* owner = nullptr;
    uint8_t address = 0;
    uint8_t attributes = 0;
    // A stall halts a bulk or interrupt pipe: every later transfer on it
    // fails with ERROR_GEN_FAILURE until WinUsb_ResetPipe clears it, unless
    // AUTO_CLEAR_STALL is on (Microsoft, "How to recover from USB pipe
    // errors" and the AUTO_CLEAR_STALL pipe policy). The default pipe is
    // never halted: a stall there ends only its request.
    bool halted = false;
    std::deque<std::shared_ptr<Request>> queue;
    std::shared_ptr<Request> current;
    std::condition_variable wake;
    bool stop = false;
    std::thread worker;
};

struct File {
    std::wstring path;
    DWORD flags = 0;
    unsigned card = 0;
    std::unique_ptr<DeviceConnection> connection;
    Interface* usb = nullptr;
    bool gone = false;  // a transfer found the card unplugged
};

struct Interface {
    File* file = nullptr;
    std::map<uint8_t, std::unique_ptr<Pipe>> pipes;
    std::unique_ptr<Pipe> control;  // the default pipe's queue
    // Bulk requests handed to WinUSB whose results have not been taken: one
    // batch on the bus (see busBatch).
    unsigned batch = 0;
    std::unique_ptr<quor::kit::TransferQueue> batchHeld;
    // Bulk requests handed to WinUSB and not yet ended, oldest first: the
    // order the bus gives them to the card (see onTheBus).
    std::deque<std::shared_ptr<Request>> busOrder;
    uint64_t nextSeq = 1;
    uint64_t waitedUpTo = 0;  // the newest bulk request (seq) the host has waited for
};

struct Notification {
    HWND window;
    GUID guid;
};

struct State {
    mutable std::mutex mu;
    std::condition_variable ended;  // a request ended
    std::map<HDEVINFO, std::vector<std::wstring>> sets;
    std::map<HANDLE, std::unique_ptr<File>> files;
    std::map<WINUSB_INTERFACE_HANDLE, std::unique_ptr<Interface>> interfaces;
    std::map<OVERLAPPED*, std::shared_ptr<Request>> overlapped;
    std::map<HANDLE, std::shared_ptr<Request>> byEvent;
    std::map<HDEVNOTIFY, Notification> notifications;
    std::vector<std::string> calls;
    std::map<uint8_t, unsigned> inFlight, mostInFlight;
    std::map<uint8_t, bool> held;
    std::map<uint8_t, bool> naking;
    std::map<std::pair<uint8_t, ULONG>, ULONG> policies;
    std::map<std::string, DWORD> failing;       // calls made to fail, by name
    std::vector<uint16_t> languages{0x0409};    // the card's language table; empty: unreadable
    std::vector<uint16_t> stringLanguages;      // the LANGID of each string descriptor asked
    uintptr_t nextToken = 0x1000;
};

State* g = nullptr;

// Tokens for handles that are not kernel objects.
template <class T>
T newToken()
{
    g->nextToken += 0x10;
    return reinterpret_cast<T>(g->nextToken);
}

std::wstring lower(std::wstring s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; });
    return s;
}

quor::kit::Backend& sim() { return *quorusb_cardsim_backend(nullptr); }

// Fails with `error` as GetLastError() tells it.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The error a test made `call` fail with; 0 when it works.
DWORD failing(const char* call)  // under g->mu
{
    auto it = g->failing.find(call);
    return it == g->failing.end() ? 0 : it->second;
}

bool isBulk(const Pipe& p) { return (p.attributes & 0x03) == USB_ATTR_BULK; }

// ---------------------------------------------------------------------------
// Time on the bus. Bulk transfers in flight together on one interface are
// one batch, as the simulated card's own backend counts its queues'
// transfers (cardsim/README.md, "Time"): the first the card serves pays the
// bus round trip, every later one only its bytes at the bus bandwidth, and
// the batch ends when the host has taken every result of it (here: reaped it
// with WinUsb_GetOverlappedResult). The card charges a transfer of one of
// its own queues by that rule; the model carries each bulk request through
// such a queue, and holds the card's batch open for as long as its own lasts
// with one more transfer queued that is never waited for (the card's queues
// take nothing off the bus for those). Control and interrupt transfers keep
// their round trip each.

void enterBatch(Interface& usb, Request& r)  // under g->mu
{
    if (!isBulk(*r.pipe)) return;
    r.inBatch = true;
    if (usb.batch++ != 0) return;
    static uint8_t never[1];
    DeviceConnection& card = *usb.file->connection;
    const uint8_t address = r.pipe->address;
    if (address & 0x80) {
        auto q = card.queueIn(address, quor::kit::kInfiniteTimeout);
        q->submit(never, 0);
        usb.batchHeld = std::move(q);
    } else {
        auto q = card.queueOut(address, quor::kit::kInfiniteTimeout);
        q->submit(never, 0);
        usb.batchHeld = std::move(q);
    }
}

void leaveBatch(Interface& usb, Request& r)  // under g->mu
{
    if (!r.inBatch) return;
    r.inBatch = false;
    if (usb.batch > 0 && --usb.batch == 0) usb.batchHeld.reset();
}

// One bulk transfer through a queue of the card's own, charged as a
// transfer of the batch.
TransferStatus carryQueued(DeviceConnection& card, const Pipe& p, Request& r, uint32_t limitMs, uint32_t& moved)
{
    TransferStatus s = TransferStatus::Failed;
    if (p.address & 0x80) {
        auto q = card.queueIn(p.address, limitMs);
        q->submit(r.buffer, r.length);
        s = q->waitOldest(moved);
    } else {
        auto q = card.queueOut(p.address, limitMs);
        q->submit(r.buffer, r.length);
        s = q->waitOldest(moved);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Requests and the pipes' workers: one per pipe, so that a pipe's transfers
// reach the card in the order they were handed to WinUSB. WinUSB keeps one
// queue of requests per pipe (Microsoft, "WinUSB functions for pipe policy
// modification": RAW_IO is the policy that bypasses it; WinUsb_ReadPipe
// with an OVERLAPPED returns at once and the request completes later), and
// the USB stack gives a bulk endpoint's transfers to the card one after the
// other in that order: reads queued on one pipe complete in the order they
// were made, whatever the clock does.

// Whether `q`, handed to WinUSB before another bulk request of its
// interface, still keeps that one off the bus: until it has reached the
// card and ended there, or waits in the card for something that does not
// come by itself (a real bus goes on to other endpoints meanwhile), or waits
// where the card never sees it (a held pipe, a card that NAKs). On the
// virtual clock two transfers the card worked on at once would each move
// the clock by their own time, one after the other: the card gets them one
// at a time, in the order they were made, as it gets a queue of its own.
bool keepsOffTheBus(const Request& q)  // under g->mu
{
    if (q.done) return false;
    const Pipe& p = *q.pipe;
    if (g->naking[p.address] || (!q.started && g->held[p.address])) return false;
    if (!q.started || p.current.get() != &q) return true;
    const cardsim::SimCard& card = cardsim::SimCard::card(p.owner->file->card);
    return card.pendingTransfers(q.cardEndpoint) == 0 || card.finiteWaitEndUs(q.cardEndpoint) != 0;
}

// On the virtual clock the card works on a bulk request only once the host
// waits for it or for one made after it, as it serves a queue of its own
// (cardsim/README.md, "Time"), or while it is the only one outstanding: the
// time the card spends on it (a Delay) then moves the clock while the host
// waits, never between two of the host's own readings of it.
bool mayServe(const Request& r)  // under g->mu
{
    const Interface& usb = *r.pipe->owner;
    return !quor::platform::clock().isVirtual() || (r.pipe->address & 0x80) == 0 || r.seq <= usb.waitedUpTo ||
           usb.batch <= 1;
}

// The host waits for `r`: the card may serve it, and what came before it.
void waitingFor(const Request& r)  // under g->mu
{
    if (!isBulk(*r.pipe) || r.done) return;
    Interface& usb = *r.pipe->owner;
    if (r.seq > usb.waitedUpTo) {
        usb.waitedUpTo = r.seq;
        g->ended.notify_all();
    }
}

// Whether the bulk request `r` (first on its pipe) may go to the card now.
bool onTheBus(const Request& r)  // under g->mu
{
    if (!mayServe(r)) return false;
    for (const std::shared_ptr<Request>& q : r.pipe->owner->busOrder) {
        if (q.get() == &r) return true;
        if (keepsOffTheBus(*q)) return false;
    }
    return true;
}

void finish(Request& r, DWORD error, ULONG moved)  // under g->mu
{
    std::deque<std::shared_ptr<Request>>& order = r.pipe->owner->busOrder;
    order.erase(std::remove_if(order.begin(), order.end(), [&](const std::shared_ptr<Request>& q) { return q.get() == &r; }),
                order.end());
    r.done = true;
    r.error = error;
    r.moved = moved;
    r.endUs = quor::platform::clock().nowUs();
    r.ov->Internal = error == ERROR_SUCCESS ? 0 : 0xC0000001;  // STATUS_UNSUCCESSFUL
    r.ov->InternalHigh = moved;
    unsigned& n = g->inFlight[r.pipe->address];
    if (n > 0) --n;
    SetEvent(r.ov->hEvent);
    g->ended.notify_all();
}

void runPipe(Pipe* p)
{
    std::unique_lock<std::mutex> lk(g->mu);
    for (;;) {
        p->wake.wait(lk, [&] { return p->stop || (!p->queue.empty() && !g->held[p->address]); });
        if (p->stop) return;
        std::shared_ptr<Request> r = p->queue.front();
        if (isBulk(*p) && !p->halted && !onTheBus(*r)) {
            // What keeps it waiting ends, or settles down in the card,
            // without telling the pipes: look again shortly.
            g->ended.wait_for(lk, std::chrono::milliseconds(1));
            continue;
        }
        p->queue.pop_front();
        r->started = true;
        if (p->halted) {
            finish(*r, ERROR_GEN_FAILURE, 0);
            continue;
        }
        p->current = r;
        // A card that NAKs takes nothing until it stops or the transfer is aborted.
        p->wake.wait(lk, [&] { return p->stop || r->aborted || !g->naking[p->address]; });
        if (p->stop || r->aborted) {
            p->current.reset();
            finish(*r, ERROR_OPERATION_ABORTED, 0);
            if (p->stop) return;
            continue;
        }
        auto policy = g->policies.find({p->address, PIPE_TRANSFER_TIMEOUT});
        // PIPE_TRANSFER_TIMEOUT: 0 (no limit) on every pipe but the default
        // one, whose default is 5 seconds (Microsoft, WinUSB pipe policies).
        const ULONG limit = policy != g->policies.end() ? policy->second
                            : r->control                 ? kDefaultControlTimeoutMs
                                                         : 0;
        const bool autoClear = g->policies[{p->address, AUTO_CLEAR_STALL}] != 0;
        File& file = *p->owner->file;
        DeviceConnection& card = *file.connection;
        lk.unlock();
        uint32_t moved = 0;
        const uint32_t cardLimit = limit ? limit : quor::kit::kInfiniteTimeout;
        TransferStatus s;
        if (r->control) {
            const quor::kit::SetupPacket packet{r->setup.RequestType, r->setup.Request, r->setup.Value,
                                                r->setup.Index, r->setup.Length};
            s = card.control(packet, r->buffer, cardLimit, moved);
        } else if (isBulk(*p)) {
            s = carryQueued(card, *p, *r, cardLimit, moved);
        } else {
            s = card.transfer(p->address, p->attributes, r->buffer, r->length, cardLimit, moved);
        }
        lk.lock();
        p->current.reset();
        if (s == TransferStatus::Stalled && !r->control && !autoClear) p->halted = true;
        if (s == TransferStatus::NoDevice) file.gone = true;
        finish(*r, errorOf(s), moved);
    }
}

// Ends everything queued on the pipe and what the card has now; returns
// once nothing of it is pending (WinUsb_AbortPipe is synchronous).
void abortPipe(Pipe& p, std::unique_lock<std::mutex>& lk)
{
    for (auto& r : p.queue) finish(*r, ERROR_OPERATION_ABORTED, 0);
    p.queue.clear();
    std::shared_ptr<Request> current = p.current;
    const auto limit = std::chrono::steady_clock::now() + kHangBound;
    // An abort that reaches the card before the transfer has got there is
    // lost on the card; repeat it until the transfer has ended.
    if (current) current->aborted = true;
    p.wake.notify_all();
    while (current && !current->done && std::chrono::steady_clock::now() < limit) {
        DeviceConnection& card = *p.owner->file->connection;
        const uint8_t endpoint = current->cardEndpoint;
        lk.unlock();
        card.abort(endpoint);
        lk.lock();
        g->ended.wait_for(lk, std::chrono::milliseconds(1), [&] { return current->done; });
    }
}

void freeInterface(WINUSB_INTERFACE_HANDLE h, std::unique_lock<std::mutex>& lk)
{
    std::unique_ptr<Interface> usb = std::move(g->interfaces[h]);
    g->interfaces.erase(h);
    std::vector<Pipe*> pipes{usb->control.get()};
    for (auto& entry : usb->pipes) pipes.push_back(entry.second.get());
    for (Pipe* p : pipes) {
        abortPipe(*p, lk);
        p->stop = true;
        p->wake.notify_all();
    }
    lk.unlock();
    for (Pipe* p : pipes) p->worker.join();
    lk.lock();
    usb->batchHeld.reset();
    usb->file->usb = nullptr;
}

Interface* interfaceOf(WINUSB_INTERFACE_HANDLE h)  // under g->mu
{
    auto it = g->interfaces.find(h);
    return it == g->interfaces.end() ? nullptr : it->second.get();
}

// Whether waiting longer cannot end the request by itself: it sits in the
// card waiting for something (or queued behind one that does).
bool parked(const Request& r)  // under g->mu
{
    if (r.done) return false;
    const Pipe& p = *r.pipe;
    if (!p.current || (!r.started && g->held[p.address])) return false;
    if (g->naking[p.address]) return true;
    // A wait of limited length (a Delay) ends by itself: not parked.
    const cardsim::SimCard& card = cardsim::SimCard::card(p.owner->file->card);
    return card.pendingTransfers(r.cardEndpoint) > 0 && card.finiteWaitEndUs(r.cardEndpoint) == 0;
}

// When the wait the card is sitting out for `r` ends by itself (card clock);
// 0 when it is not in such a wait.
uint64_t endsByItselfUs(const Request& r)  // under g->mu
{
    if (r.done || !r.started) return 0;
    const Pipe& p = *r.pipe;
    if (!p.current) return 0;
    return cardsim::SimCard::card(p.owner->file->card).finiteWaitEndUs(r.cardEndpoint);
}

// ---------------------------------------------------------------------------
// Descriptors of the card behind an interface.

std::vector<uint8_t> stringDescriptor(const std::u16string& text)
{
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorTypeString};
    for (char16_t c : text) {
        d.push_back(static_cast<uint8_t>(c & 0xFF));
        d.push_back(static_cast<uint8_t>(c >> 8));
    }
    return d;
}

// String descriptors exist in the languages of the card's table (string 0),
// and in US English alone when that table cannot be read; another language
// is refused, as a card without it stalls the request.
bool descriptorOf(const quor::kit::DeviceInfo& info, UCHAR type, UCHAR index, USHORT language,
                  std::vector<uint8_t>& out)  // under g->mu
{
    const std::vector<uint8_t>& device = info.deviceDescriptor;
    switch (type) {
    case kDescriptorTypeDevice: out = device; return index == 0;
    case kDescriptorTypeConfig:
        if (index >= info.configDescriptors.size()) return false;
        out = info.configDescriptors[index];
        return true;
    case kDescriptorTypeString: {
        const std::vector<uint16_t>& table = g->languages;
        if (index == 0) {
            if (table.empty()) return false;
            out = {static_cast<uint8_t>(2 + 2 * table.size()), kDescriptorTypeString};
            for (uint16_t id : table) {
                out.push_back(static_cast<uint8_t>(id & 0xFF));
                out.push_back(static_cast<uint8_t>(id >> 8));
            }
            return true;
        }
        g->stringLanguages.push_back(language);
        const bool known = table.empty() ? language == 0x0409
                                         : std::find(table.begin(), table.end(), language) != table.end();
        if (!known) return false;
        if (index == device[14]) out = stringDescriptor(info.manufacturer);
        else if (index == device[15]) out = stringDescriptor(info.product);
        else if (index == device[16]) out = stringDescriptor(info.serialNumber);
        else return false;
        return true;
    }
    default: return false;
    }
}

// The interface descriptor of setting `alt` and its endpoint descriptors.
bool settingOf(const quor::kit::DeviceInfo& info, UCHAR alt, const uint8_t** setting,
               std::vector<const uint8_t*>& endpoints)
{
    const std::vector<uint8_t>& config = info.configDescriptors.at(info.activeConfigIndex);
    *setting = nullptr;
    for (size_t i = 0; i + 2 <= config.size() && config[i] >= 2; i += config[i]) {
        const uint8_t* d = config.data() + i;
        if (d[1] == kDescriptorTypeInterface) {
            if (*setting) break;
            if (d[3] == alt) *setting = d;
        } else if (d[1] == kDescriptorTypeEndpoint && *setting) {
            endpoints.push_back(d);
        }
    }
    return *setting != nullptr;
}

// ---------------------------------------------------------------------------
// The table's functions.

HDEVINFO WINAPI getClassDevs(const GUID* guid, PCWSTR, HWND, DWORD flags)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("SetupDiGetClassDevsW");
    if (!guid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::wstring> paths;
    if (guid && (flags & DIGCF_DEVICEINTERFACE))
        for (const quor::kit::DeviceSummary& s : sim().list(*guid)) paths.push_back(WinUsbDouble::pathOf(s.serialNumber));
    HDEVINFO set = newToken<HDEVINFO>();
    g->sets[set] = std::move(paths);
    return set;
}

BOOL WINAPI enumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                           PSP_DEVICE_INTERFACE_DATA data)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("SetupDiEnumDeviceInterfaces");
    auto it = g->sets.find(set);
    if (it == g->sets.end()) return fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !guid) return fail(ERROR_INVALID_USER_BUFFER);
    if (index >= it->second.size()) return fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = *guid;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI getInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                               DWORD size, PDWORD required, PSP_DEVINFO_DATA)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("SetupDiGetDeviceInterfaceDetailW");
    auto it = g->sets.find(set);
    if (it == g->sets.end()) return fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > it->second.size())
        return fail(ERROR_INVALID_PARAMETER);
    const std::wstring& path = it->second[data->Reserved - 1];
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(WCHAR));
    if (required) *required = need;
    if (!detail) return fail(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
    if (size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI destroyInfoList(HDEVINFO set)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("SetupDiDestroyDeviceInfoList");
    if (g->sets.erase(set) == 0) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                         DWORD flags, HANDLE)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("CreateFileW");
    DWORD error = ERROR_FILE_NOT_FOUND;
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::vector<quor::kit::DeviceSummary> cards = sim().list(quor::kit::kPrimaryInterfaceGuid);
    for (unsigned index = 0; path && index < cards.size(); ++index) {
        if (lower(path) != lower(WinUsbDouble::pathOf(cards[index].serialNumber))) continue;
        if (disposition != OPEN_EXISTING || access == 0) {
            error = ERROR_INVALID_PARAMETER;
            break;
        }
        // WinUSB's device file is shared for reading and writing.
        if ((share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) != (FILE_SHARE_READ | FILE_SHARE_WRITE)) {
            error = ERROR_SHARING_VIOLATION;
            break;
        }
        quor::kit::OpenError why = quor::kit::OpenError::None;
        std::unique_ptr<DeviceConnection> connection = sim().open(quor::kit::kPrimaryInterfaceGuid, index, why);
        if (!connection) {
            error = why == quor::kit::OpenError::Busy ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
            break;
        }
        auto f = std::make_unique<File>();
        f->path = path;
        f->flags = flags;
        // The simulated card's number, as its device path ("sim:N") gives it.
        f->card = static_cast<unsigned>(std::stoul(connection->info().devicePath.substr(4)));
        f->connection = std::move(connection);
        file = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g->files[file] = std::move(f);
        return file;
    }
    lk.unlock();
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI closeHandle(HANDLE h)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("CloseHandle");
    auto it = g->files.find(h);
    if (it == g->files.end()) {
        lk.unlock();
        return fail(ERROR_INVALID_HANDLE);
    }
    // Closing the file under a live WinUSB handle ends that handle too.
    if (Interface* usb = it->second->usb)
        for (auto& entry : g->interfaces)
            if (entry.second.get() == usb) {
                freeInterface(entry.first, lk);
                break;
            }
    std::unique_ptr<File> file = std::move(g->files[h]);
    g->files.erase(h);
    lk.unlock();
    file.reset();
    ::CloseHandle(h);
    return TRUE;
}

BOOL WINAPI initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE out)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_Initialize");
    auto it = g->files.find(file);
    if (it == g->files.end()) return fail(ERROR_INVALID_HANDLE);
    File& f = *it->second;
    if (!out || !(f.flags & FILE_FLAG_OVERLAPPED) || f.usb) return fail(ERROR_INVALID_PARAMETER);
    if (const DWORD error = failing("WinUsb_Initialize")) return fail(error);
    auto usb = std::make_unique<Interface>();
    usb->file = &f;
    usb->control = std::make_unique<Pipe>();
    usb->control->owner = usb.get();
    const uint8_t* setting = nullptr;
    std::vector<const uint8_t*> endpoints;
    settingOf(f.connection->info(), 0, &setting, endpoints);
    for (const uint8_t* e : endpoints) {
        auto p = std::make_unique<Pipe>();
        p->owner = usb.get();
        p->address = e[2];
        p->attributes = e[3];
        usb->pipes[e[2]] = std::move(p);
    }
    for (auto& entry : usb->pipes) entry.second->worker = std::thread(runPipe, entry.second.get());
    usb->control->worker = std::thread(runPipe, usb->control.get());
    f.usb = usb.get();
    *out = newToken<WINUSB_INTERFACE_HANDLE>();
    g->interfaces[*out] = std::move(usb);
    return TRUE;
}

BOOL WINAPI freeUsb(WINUSB_INTERFACE_HANDLE h)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_Free");
    if (!interfaceOf(h)) {
        lk.unlock();
        return fail(ERROR_INVALID_HANDLE);
    }
    freeInterface(h, lk);
    return TRUE;
}

BOOL WINAPI getDescriptor(WINUSB_INTERFACE_HANDLE h, UCHAR type, UCHAR index, USHORT language, PUCHAR buffer,
                          ULONG length, PULONG got)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_GetDescriptor");
    Interface* usb = interfaceOf(h);
    if (!usb) return fail(ERROR_INVALID_HANDLE);
    if (!buffer || !got) return fail(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> d;
    if (!descriptorOf(usb->file->connection->info(), type, index, language, d)) return fail(ERROR_GEN_FAILURE);
    *got = std::min<ULONG>(length, static_cast<ULONG>(d.size()));
    std::memcpy(buffer, d.data(), *got);
    return TRUE;
}

BOOL WINAPI queryInterfaceSettings(WINUSB_INTERFACE_HANDLE h, UCHAR alt, PUSB_INTERFACE_DESCRIPTOR out)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_QueryInterfaceSettings");
    Interface* usb = interfaceOf(h);
    if (!usb) return fail(ERROR_INVALID_HANDLE);
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    const uint8_t* d = nullptr;
    std::vector<const uint8_t*> endpoints;
    if (!settingOf(usb->file->connection->info(), alt, &d, endpoints)) return fail(ERROR_NO_MORE_ITEMS);
    std::memcpy(out, d, sizeof *out);
    return TRUE;
}

BOOL WINAPI queryPipe(WINUSB_INTERFACE_HANDLE h, UCHAR alt, UCHAR index, PWINUSB_PIPE_INFORMATION out)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_QueryPipe");
    Interface* usb = interfaceOf(h);
    if (!usb) return fail(ERROR_INVALID_HANDLE);
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    const uint8_t* d = nullptr;
    std::vector<const uint8_t*> endpoints;
    if (!settingOf(usb->file->connection->info(), alt, &d, endpoints) || index >= endpoints.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const uint8_t* e = endpoints[index];
    out->PipeType = static_cast<USBD_PIPE_TYPE>(e[3] & 0x03);
    out->PipeId = e[2];
    out->MaximumPacketSize = static_cast<USHORT>(e[4] | (e[5] << 8));
    out->Interval = e[6];
    return TRUE;
}

BOOL WINAPI setPipePolicy(WINUSB_INTERFACE_HANDLE h, UCHAR pipe, ULONG type, ULONG length, PVOID value)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_SetPipePolicy");
    Interface* usb = interfaceOf(h);
    if (!usb) return fail(ERROR_INVALID_HANDLE);
    if ((pipe != 0 && usb->pipes.count(pipe) == 0) || !value) return fail(ERROR_INVALID_PARAMETER);
    if (const DWORD error = failing("WinUsb_SetPipePolicy")) return fail(error);
    ULONG v = 0;
    switch (type) {
    case PIPE_TRANSFER_TIMEOUT:
        if (length != sizeof(ULONG)) return fail(ERROR_INVALID_PARAMETER);
        std::memcpy(&v, value, sizeof v);
        break;
    case SHORT_PACKET_TERMINATE:
    case AUTO_CLEAR_STALL:
    case IGNORE_SHORT_PACKETS:
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case RAW_IO:
        if (length != sizeof(UCHAR)) return fail(ERROR_INVALID_PARAMETER);
        v = *static_cast<const UCHAR*>(value);
        break;
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    g->policies[{pipe, type}] = v;
    return TRUE;
}

// Queues one request on the pipe's worker; ERROR_IO_PENDING.
BOOL queueRequest(Pipe& p, std::shared_ptr<Request> r, LPOVERLAPPED ov, PULONG got)  // under g->mu
{
    r->pipe = &p;
    r->ov = ov;
    r->submitUs = quor::platform::clock().nowUs();
    ResetEvent(ov->hEvent);
    ov->Internal = 0x103;  // STATUS_PENDING
    ov->InternalHigh = 0;
    g->overlapped[ov] = r;
    g->byEvent[ov->hEvent] = r;
    enterBatch(*p.owner, *r);
    if (isBulk(p)) {
        r->seq = p.owner->nextSeq++;
        p.owner->busOrder.push_back(r);
    }
    unsigned& n = g->inFlight[p.address];
    ++n;
    g->mostInFlight[p.address] = std::max(g->mostInFlight[p.address], n);
    p.queue.push_back(std::move(r));
    p.wake.notify_all();
    if (got) *got = 0;
    return fail(ERROR_IO_PENDING);
}

// Control requests go on the default pipe's worker, one after the other, and
// end as the card answers, by CancelIoEx on their OVERLAPPED, or when the
// interface is freed (WinUsb_AbortPipe does not take the default pipe).
BOOL WINAPI controlTransfer(WINUSB_INTERFACE_HANDLE h, WINUSB_SETUP_PACKET setup, PUCHAR buffer, ULONG length,
                            PULONG got, LPOVERLAPPED ov)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_ControlTransfer");
    Interface* usb = interfaceOf(h);
    if (!usb) return fail(ERROR_INVALID_HANDLE);
    if ((length != 0 && !buffer) || length < setup.Length || length > kControlBufferMax)
        return fail(ERROR_INVALID_PARAMETER);
    // The backend's control transfers are overlapped, each with its event;
    // the model has no synchronous form of them.
    if (!ov || !ov->hEvent || g->overlapped.count(ov) != 0) return fail(ERROR_INVALID_PARAMETER);
    if (usb->file->gone) return fail(ERROR_BAD_COMMAND);
    auto r = std::make_shared<Request>();
    r->control = true;
    r->setup = setup;
    r->buffer = buffer;
    r->length = setup.Length;
    r->cardEndpoint = setup.RequestType & 0x80;
    return queueRequest(*usb->control, std::move(r), ov, got);
}

// CancelIoEx: asks for the request's end and returns; the request ends
// (ERROR_OPERATION_ABORTED) on its own time. One that has ended, or that is
// no request of this file, is not found (Microsoft, CancelIoEx function).
BOOL WINAPI cancelIoEx(HANDLE file, LPOVERLAPPED ov)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("CancelIoEx");
    auto f = g->files.find(file);
    if (f == g->files.end()) return fail(ERROR_INVALID_HANDLE);
    auto it = g->overlapped.find(ov);
    if (!ov || it == g->overlapped.end() || it->second->pipe->owner->file != f->second.get())
        return fail(ERROR_NOT_FOUND);
    std::shared_ptr<Request> r = it->second;
    if (r->done) {
        // On the virtual clock a card may have run through a wait (a Delay)
        // past the end of the host's wait on it: at the host's end it was
        // still pending, so the cancel reaches it.
        if (r->waitEndedUs == 0 || r->endUs <= r->waitEndedUs) return fail(ERROR_NOT_FOUND);
        r->error = ERROR_OPERATION_ABORTED;
        r->moved = 0;
        return TRUE;
    }
    Pipe& p = *r->pipe;
    auto queued = std::find(p.queue.begin(), p.queue.end(), r);
    if (queued != p.queue.end()) {
        p.queue.erase(queued);
        finish(*r, ERROR_OPERATION_ABORTED, 0);
        return TRUE;
    }
    r->aborted = true;
    p.wake.notify_all();
    // Until the request has ended: an abort that reaches the card before the
    // request has got there is lost on the card. (Windows returns at once
    // and ends the request later; the backend waits for it either way.)
    DeviceConnection& card = *p.owner->file->connection;
    const uint8_t endpoint = r->cardEndpoint;
    const auto limit = std::chrono::steady_clock::now() + kHangBound;
    while (!r->done && std::chrono::steady_clock::now() < limit) {
        lk.unlock();
        card.abort(endpoint);
        lk.lock();
        g->ended.wait_for(lk, std::chrono::milliseconds(1), [&] { return r->done; });
    }
    return TRUE;
}

BOOL startPipe(const char* name, bool in, WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length,
               PULONG got, LPOVERLAPPED ov)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back(name);
    Interface* usb = interfaceOf(h);
    DWORD error = ERROR_IO_PENDING;
    if (!usb) error = ERROR_INVALID_HANDLE;
    else if (usb->pipes.count(pipe) == 0 || ((pipe & 0x80) != 0) != in || (length != 0 && !buffer))
        error = ERROR_INVALID_PARAMETER;
    // The backend's transfers are overlapped, each with its event; the
    // model has no synchronous form of them.
    else if (!ov || !ov->hEvent)
        error = ERROR_INVALID_PARAMETER;
    else if (g->overlapped.count(ov) != 0)
        error = ERROR_INVALID_PARAMETER;  // an OVERLAPPED still in use
    // A card that has left: Windows 10 fails what is started afterwards
    // with ERROR_BAD_COMMAND.
    else if (usb->file->gone)
        error = ERROR_BAD_COMMAND;
    if (error == ERROR_IO_PENDING) {
        auto r = std::make_shared<Request>();
        r->buffer = buffer;
        r->length = length;
        r->cardEndpoint = pipe;
        return queueRequest(*usb->pipes[pipe], std::move(r), ov, got);
    }
    lk.unlock();
    return fail(error);
}

BOOL WINAPI readPipe(WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG got,
                     LPOVERLAPPED ov)
{
    return startPipe("WinUsb_ReadPipe", true, h, pipe, buffer, length, got, ov);
}

BOOL WINAPI writePipe(WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG got,
                      LPOVERLAPPED ov)
{
    return startPipe("WinUsb_WritePipe", false, h, pipe, buffer, length, got, ov);
}

BOOL WINAPI getOverlappedResult(WINUSB_INTERFACE_HANDLE h, LPOVERLAPPED ov, LPDWORD moved, BOOL wait)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_GetOverlappedResult");
    DWORD error = ERROR_SUCCESS;
    auto it = g->overlapped.find(ov);
    if (!interfaceOf(h)) error = ERROR_INVALID_HANDLE;
    else if (!moved || it == g->overlapped.end()) error = ERROR_INVALID_PARAMETER;
    else {
        std::shared_ptr<Request> r = it->second;
        if (!r->done && !wait) error = ERROR_IO_INCOMPLETE;
        else {
            waitingFor(*r);
            g->ended.wait(lk, [&] { return r->done; });
            leaveBatch(*r->pipe->owner, *r);
            g->overlapped.erase(ov);
            auto e = g->byEvent.find(ov->hEvent);
            if (e != g->byEvent.end() && e->second == r) g->byEvent.erase(e);
            *moved = r->moved;
            error = r->error;
        }
    }
    lk.unlock();
    if (error != ERROR_SUCCESS) return fail(error);
    return TRUE;
}

BOOL WINAPI abortPipeCall(WINUSB_INTERFACE_HANDLE h, UCHAR pipe)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_AbortPipe");
    Interface* usb = interfaceOf(h);
    DWORD error = ERROR_SUCCESS;
    if (!usb) error = ERROR_INVALID_HANDLE;
    else if (usb->pipes.count(pipe) == 0) error = ERROR_INVALID_PARAMETER;
    else abortPipe(*usb->pipes[pipe], lk);
    lk.unlock();
    if (error != ERROR_SUCCESS) return fail(error);
    return TRUE;
}

// Clears the pipe's halt, in the model and in the card. With a transfer
// pending on the pipe it is refused: what Windows does then is not
// documented, and Microsoft's recovery steps ("How to recover from USB pipe
// errors") cancel the pending transfers first.
BOOL WINAPI resetPipe(WINUSB_INTERFACE_HANDLE h, UCHAR pipe)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_ResetPipe");
    Interface* usb = interfaceOf(h);
    DWORD error = ERROR_SUCCESS;
    if (!usb) error = ERROR_INVALID_HANDLE;
    else if (usb->pipes.count(pipe) == 0) error = ERROR_INVALID_PARAMETER;
    else if (usb->file->gone) error = ERROR_BAD_COMMAND;
    else if (g->inFlight[pipe] != 0) error = ERROR_BUSY;
    if (error != ERROR_SUCCESS) {
        lk.unlock();
        return fail(error);
    }
    usb->pipes[pipe]->halted = false;
    DeviceConnection& card = *usb->file->connection;
    lk.unlock();
    return card.resetPipe(pipe) ? TRUE : fail(kErrorNoSuchDevice);
}

BOOL WINAPI setAlternateSetting(WINUSB_INTERFACE_HANDLE h, UCHAR alt)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_SetCurrentAlternateSetting");
    Interface* usb = interfaceOf(h);
    if (!usb) {
        lk.unlock();
        return fail(ERROR_INVALID_HANDLE);
    }
    const uint8_t* d = nullptr;
    std::vector<const uint8_t*> endpoints;
    if (!settingOf(usb->file->connection->info(), alt, &d, endpoints)) {
        lk.unlock();
        return fail(ERROR_INVALID_PARAMETER);
    }
    DeviceConnection& card = *usb->file->connection;
    lk.unlock();
    return card.setAltSetting(alt) ? TRUE : fail(ERROR_DEVICE_NOT_CONNECTED);
}

BOOL WINAPI getAlternateSetting(WINUSB_INTERFACE_HANDLE h, PUCHAR alt)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_GetCurrentAlternateSetting");
    Interface* usb = interfaceOf(h);
    if (!usb || !alt) {
        lk.unlock();
        return fail(usb ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    if (const DWORD error = failing("WinUsb_GetCurrentAlternateSetting")) {
        lk.unlock();
        return fail(error);
    }
    DeviceConnection& card = *usb->file->connection;
    lk.unlock();
    const int now = card.currentAltSetting();
    if (now < 0) return fail(ERROR_DEVICE_NOT_CONNECTED);
    *alt = static_cast<UCHAR>(now);
    return TRUE;
}

DWORD WINAPI waitForObject(HANDLE h, DWORD ms)
{
    quor::platform::Clock& clock = quor::platform::clock();
    std::shared_ptr<Request> r;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        auto it = g->byEvent.find(h);
        if (it != g->byEvent.end()) r = it->second;
        if (r) waitingFor(*r);
    }
    if (ms == INFINITE || !clock.isVirtual() || !r) return ::WaitForSingleObject(h, ms);
    const auto limit = std::chrono::steady_clock::now() + kHangBound;
    // A control request is waited for right after it is handed over: its
    // wait counts from then, though the card may have moved the clock on
    // already (the default pipe's worker ran it first).
    const uint64_t startUs = r->control ? r->submitUs : clock.nowUs();
    const uint64_t endUs = startUs + uint64_t{ms} * 1000u;
    for (;;) {
        bool settled = false;
        uint64_t changeUs = 0;
        uint64_t selfEndUs = 0;
        {
            // The request's end wakes us at once; a transfer settling down in
            // the card does not, hence the short slices. A card sitting out
            // a wait that ends before ours moves the clock itself: we wait
            // for it; one that ends after ours is a time-out at our end.
            std::unique_lock<std::mutex> lk(g->mu);
            while (!r->done && std::chrono::steady_clock::now() < limit) {
                if ((settled = parked(*r))) break;
                selfEndUs = endsByItselfUs(*r);
                if (selfEndUs > endUs) break;
                g->ended.wait_for(lk, std::chrono::milliseconds(1));
            }
            if (settled) changeUs = cardsim::SimCard::card(r->pipe->owner->file->card).nextChangeUs();
        }
        if (selfEndUs > endUs) {
            const uint64_t now = clock.nowUs();
            if (now < endUs) clock.sleepUs(static_cast<uint32_t>(std::min<uint64_t>(endUs - now, UINT32_MAX)));
            break;
        }
        if (!settled) break;
        const uint64_t now = clock.nowUs();
        if (now >= endUs) break;
        // A card that changes by itself before the wait ends (a held reply
        // it sends) gets the time up to then, and the wait looks again.
        if (changeUs == 0 || changeUs >= endUs) {
            clock.sleepUs(static_cast<uint32_t>(std::min<uint64_t>(endUs - now, UINT32_MAX)));
            break;
        }
        if (changeUs > now) clock.sleepUs(static_cast<uint32_t>(changeUs - now));
        else if (std::chrono::steady_clock::now() >= limit) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    // A control request that the card ended only after this wait's end (it
    // ran through a wait of its own on the virtual clock) was still pending
    // when the wait ran out.
    std::lock_guard<std::mutex> lk(g->mu);
    if (r->control && r->endUs > endUs) {
        r->waitEndedUs = endUs;
        return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
}

HDEVNOTIFY WINAPI registerNotification(HANDLE recipient, LPVOID filter, DWORD flags)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("RegisterDeviceNotificationW");
    auto* f = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    DWORD error = ERROR_SUCCESS;
    if (!f || (flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE)
        error = ERROR_INVALID_PARAMETER;
    else if (!IsWindow(static_cast<HWND>(recipient)))
        error = ERROR_INVALID_WINDOW_HANDLE;
    else if (f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE || f->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
        error = ERROR_INVALID_DATA;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    HDEVNOTIFY n = newToken<HDEVNOTIFY>();
    g->notifications[n] = {static_cast<HWND>(recipient), f->dbcc_classguid};
    return n;
}

BOOL WINAPI unregisterNotification(HDEVNOTIFY n)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("UnregisterDeviceNotification");
    if (g->notifications.erase(n) == 0) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

}  // namespace

WinUsbDouble::WinUsbDouble()
{
    if (g) throw std::logic_error("one WinUsbDouble at a time");
    g = new State();
    api_ = {getClassDevs,          enumInterfaces,     getInterfaceDetail,  destroyInfoList,
            createFile,            closeHandle,        initialize,          freeUsb,
            getDescriptor,         queryInterfaceSettings, queryPipe,       setPipePolicy,
            controlTransfer,       readPipe,           writePipe,           getOverlappedResult,
            abortPipeCall,         resetPipe,          setAlternateSetting, getAlternateSetting,
            cancelIoEx,            waitForObject,      registerNotification, unregisterNotification};
}

WinUsbDouble::~WinUsbDouble()
{
    {
        // What the backend left open goes now, so that no worker outlives us.
        std::unique_lock<std::mutex> lk(g->mu);
        while (!g->interfaces.empty()) freeInterface(g->interfaces.begin()->first, lk);
        for (auto& f : g->files) ::CloseHandle(f.first);
        g->files.clear();
    }
    delete g;
    g = nullptr;
}

std::wstring WinUsbDouble::pathOf(const std::u16string& serial)
{
    wchar_t ids[32];
    swprintf(ids, sizeof ids / sizeof ids[0], L"vid_%04x&pid_%04x", quor::kit::kDefaultPrimaryId.vendor,
             quor::kit::kDefaultPrimaryId.product);
    const std::string guid = quor::kit::guidToString(quor::kit::kPrimaryInterfaceGuid);
    std::wstring path = L"\\\\?\\usb#" + std::wstring(ids) + L"#";
    for (char16_t c : serial) path += static_cast<wchar_t>(c);
    path += L"#{" + std::wstring(guid.begin(), guid.end()) + L"}";
    return lower(path);
}

std::vector<std::string> WinUsbDouble::calls() const
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->calls;
}

void WinUsbDouble::clearCalls()
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.clear();
    g->stringLanguages.clear();
}

size_t WinUsbDouble::openHandles() const
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->sets.size() + g->files.size() + g->interfaces.size() + g->notifications.size();
}

unsigned WinUsbDouble::inFlight(uint8_t pipe) const
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->inFlight[pipe];
}

unsigned WinUsbDouble::mostInFlight(uint8_t pipe) const
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->mostInFlight[pipe];
}

void WinUsbDouble::nakPipe(uint8_t pipe, bool naking)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->naking[pipe] = naking;
    for (auto& usb : g->interfaces) {
        usb.second->control->wake.notify_all();
        for (auto& p : usb.second->pipes) p.second->wake.notify_all();
    }
}

void WinUsbDouble::holdPipe(uint8_t pipe, bool held)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->held[pipe] = held;
    for (auto& usb : g->interfaces) {
        usb.second->control->wake.notify_all();
        for (auto& p : usb.second->pipes) p.second->wake.notify_all();
    }
}

unsigned long WinUsbDouble::pipePolicy(uint8_t pipe, unsigned long policy) const
{
    std::lock_guard<std::mutex> lk(g->mu);
    auto it = g->policies.find({pipe, policy});
    return it == g->policies.end() ? kNeverSet : it->second;
}

unsigned WinUsbDouble::announce(WPARAM event, const GUID& guid, const std::wstring& path)
{
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        for (auto& n : g->notifications)
            if (n.second.guid == guid) windows.push_back(n.second.window);
    }
    std::vector<uint8_t> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * sizeof(WCHAR), 0);
    auto* message = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    message->dbcc_size = static_cast<DWORD>(storage.size());
    message->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    message->dbcc_classguid = guid;
    std::memcpy(message->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    for (HWND w : windows) SendMessageW(w, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(message));
    return static_cast<unsigned>(windows.size());
}

void WinUsbDouble::failCall(const std::string& call, unsigned long error)
{
    std::lock_guard<std::mutex> lk(g->mu);
    if (error == 0) g->failing.erase(call);
    else g->failing[call] = error;
}

void WinUsbDouble::setLanguages(const std::vector<uint16_t>& languages)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->languages = languages;
}

std::vector<uint16_t> WinUsbDouble::stringLanguages() const
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->stringLanguages;
}

size_t WinUsbDouble::registrations() const
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->notifications.size();
}

}  // namespace quortest
