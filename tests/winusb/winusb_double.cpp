/*
 * Answers the SetupAPI, WinUSB, file, wait and device-notification calls in a table of function
 * pointers, with the simulated card behind them in place of real hardware. State lives in one
 * global `State`, which the `WinUsbDouble` constructor creates and the destructor deletes, and its
 * mutex `g->mu` guards it. A pipe transfer is queued by `startPipe`, carried to the card by that
 * pipe's worker thread in `runPipe`, ended by `finish`, and retired when `getOverlappedResult`
 * collects it. The lock is released around transfers, aborts and thread joins, because other
 * threads need it to make progress. `waitForObject` ties time-outs to the virtual clock, and the
 * methods at the end let a test steer pipes and read back what happened.
 */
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

// Applies only while no time-out policy was set on pipe 0; a policy explicitly set to 0 means no
// limit instead.
constexpr ULONG kDefaultControlTimeoutMs = 5000;  // WinUSB's default PIPE_TRANSFER_TIMEOUT on pipe 0
constexpr uint8_t kDescriptorTypeDevice = 0x01;
constexpr uint8_t kDescriptorTypeConfig = 0x02;
constexpr uint8_t kDescriptorTypeString = 0x03;
constexpr uint8_t kDescriptorTypeInterface = 0x04;
constexpr uint8_t kDescriptorTypeEndpoint = 0x05;
// A model that never moves on is a broken build: waits give up after this.
constexpr auto kHangBound = std::chrono::seconds(30);

// How the simulated card's outcomes come back from WinUSB.
DWORD errorOf(TransferStatus s)
{
    switch (s) {
    case TransferStatus::Completed: return ERROR_SUCCESS;
    case TransferStatus::TimedOut: return ERROR_SEM_TIMEOUT;
    case TransferStatus::Stalled: return ERROR_GEN_FAILURE;
    case TransferStatus::Cancelled: return ERROR_OPERATION_ABORTED;
    case TransferStatus::NoDevice: return ERROR_DEVICE_NOT_CONNECTED;
    case TransferStatus::Overflow: return ERROR_INVALID_DATA;
    case TransferStatus::Failed: return ERROR_CRC;
    }
    // Reached only by a value that is none of the enumerators above.
    return ERROR_CRC;
}

struct Pipe;

// One overlapped transfer, shared by the pipe's queue or `current` and by the lookup maps in
// `State`. `buffer` and `ov` belong to the caller and must stay valid until `done`. `pipe` is a
// plain pointer that may dangle once the interface is freed, so test `done` before following it.
struct Request {
    Pipe* pipe = nullptr;
    uint8_t* buffer = nullptr;
    ULONG length = 0;
    OVERLAPPED* ov = nullptr;
    // Set when the worker takes the request off the queue, which is before the card sees it.
    bool started = false;
    // Set by `abortPipe`, so that a worker sitting in the NAK wait drops the request instead of
    // passing it on.
    bool aborted = false;
    bool done = false;
    DWORD error = ERROR_SUCCESS;
    ULONG moved = 0;
};

struct Interface;

// One endpoint with its worker thread. A request is either in `queue` or in `current`, not both,
// and `current` stays set until the card has given the transfer back.
struct Pipe {
    Interface* owner = nullptr;
    uint8_t address = 0;
    uint8_t attributes = 0;
    std::deque<std::shared_ptr<Request>> queue;
    std::shared_ptr<Request> current;
    std::condition_variable wake;
    // Tells the worker to leave; `freeInterface` sets it after the queue has been emptied.
    bool stop = false;
    std::thread worker;
};

// An open device file. It owns the connection to the card, which the workers use, so its interface
// has to be freed before the file goes.
struct File {
    std::wstring path;
    DWORD flags = 0;
    // The simulator's own number for the card, needed for `SimCard::card`; it need not equal the
    // index in the device list.
    unsigned card = 0;
    std::unique_ptr<DeviceConnection> connection;
    // Null while no WinUSB handle exists on this file; `initialize` refuses a second one.
    Interface* usb = nullptr;
};

struct Interface {
    File* file = nullptr;
    std::map<uint8_t, std::unique_ptr<Pipe>> pipes;
};

struct Notification {
    HWND window;
    GUID guid;
};

// Everything the table's functions share. The per-pipe maps are keyed by endpoint address alone,
// so two open cards with the same address share counts, holds and policies.
struct State {
    mutable std::mutex mu;
    std::condition_variable ended;  // a request ended
    std::map<HDEVINFO, std::vector<std::wstring>> sets;
    std::map<HANDLE, std::unique_ptr<File>> files;
    std::map<WINUSB_INTERFACE_HANDLE, std::unique_ptr<Interface>> interfaces;
    // Holds a request from its start until its result is collected, even after it has ended; an
    // OVERLAPPED found here cannot start another transfer.
    std::map<OVERLAPPED*, std::shared_ptr<Request>> overlapped;
    // The latest request started with each event, which lets `waitForObject` get from a bare
    // handle to the transfer behind it.
    std::map<HANDLE, std::shared_ptr<Request>> byEvent;
    std::map<HDEVNOTIFY, Notification> notifications;
    std::vector<std::string> calls;
    // Counted from the hand-over to WinUSB, so queued requests are included as well as the one on
    // the card.
    std::map<uint8_t, unsigned> inFlight, mostInFlight;
    // A held pipe leaves its requests in the queue; the worker does not take them.
    std::map<uint8_t, bool> held;
    // A NAKing pipe lets the worker take a request but keeps it from the card.
    std::map<uint8_t, bool> naking;
    std::map<std::pair<uint8_t, ULONG>, ULONG> policies;
    uintptr_t nextToken = 0x1000;
};

// Null whenever no `WinUsbDouble` exists; the table's functions use it without a check, so they
// may run only during the double's lifetime.
State* g = nullptr;

// Tokens for handles that are not kernel objects.
template <class T>
T newToken()
{
    // The caller holds `g->mu`. The first token is 0x1000 + 0x10 = 0x1010 and the next 0x1020, so
    // tokens are distinct and differ from null.
    g->nextToken += 0x10;
    return reinterpret_cast<T>(g->nextToken);
}

std::wstring lower(std::wstring s)
{
    // Only A to Z change (L'A' is 65, and 65 + 32 = 97 is L'a'); other characters pass through,
    // whatever the locale.
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; });
    return s;
}

quor::kit::Backend& sim() { return *quorusb_cardsim_backend(nullptr); }

// Fails with `error` as GetLastError() tells it.
BOOL fail(DWORD error)
{
    // The result is FALSE in every case, so a function can end with `return fail(...)`.
    // `startPipe` also uses it for ERROR_IO_PENDING, where FALSE means that the transfer was
    // accepted.
    SetLastError(error);
    return FALSE;
}

// ---------------------------------------------------------------------------
// Requests and the pipes' workers: one per pipe, so that a pipe's transfers
// reach the card in the order they were handed to WinUSB.

void finish(Request& r, DWORD error, ULONG moved)  // under g->mu
{
    // The results go into the request and the OVERLAPPED before the event is set, so a thread
    // woken by the event finds them complete. The request stays in `g->overlapped` until its
    // result is collected.
    r.done = true;
    r.error = error;
    r.moved = moved;
    r.ov->Internal = error == ERROR_SUCCESS ? 0 : 0xC0000001;  // STATUS_UNSUCCESSFUL
    r.ov->InternalHigh = moved;
    unsigned& n = g->inFlight[r.pipe->address];
    // The counter is unsigned, so stepping below 0 would wrap to a huge number.
    if (n > 0) --n;
    SetEvent(r.ov->hEvent);
    g->ended.notify_all();
}

// The body of a pipe's worker thread. It holds `g->mu` except while waiting and during the card's
// transfer, and it has one request on the card at a time, which keeps the order of the queue.
void runPipe(Pipe* p)
{
    std::unique_lock<std::mutex> lk(g->mu);
    for (;;) {
        p->wake.wait(lk, [&] { return p->stop || (!p->queue.empty() && !g->held[p->address]); });
        // Requests left in the queue would stay unfinished here, so the queue has to be emptied
        // before `stop` is set, as `freeInterface` does.
        if (p->stop) return;
        std::shared_ptr<Request> r = p->queue.front();
        p->queue.pop_front();
        r->started = true;
        // Published before the NAK wait, so that `abortPipe` and `parked` can see a request that
        // has left the queue but not reached the card.
        p->current = r;
        // A card that NAKs takes nothing until it stops or the transfer is aborted.
        p->wake.wait(lk, [&] { return p->stop || r->aborted || !g->naking[p->address]; });
        // Even when the worker is stopping, the request it has taken must be finished, or a caller
        // waiting in `getOverlappedResult` would not wake.
        if (p->stop || r->aborted) {
            p->current.reset();
            finish(*r, ERROR_OPERATION_ABORTED, 0);
            if (p->stop) return;
            continue;
        }
        // A pipe without a policy gets 0 from the map, and 0 is turned into an infinite time-out
        // below. This differs from pipe 0, which falls back to its default limit.
        const ULONG limit = g->policies[{p->address, PIPE_TRANSFER_TIMEOUT}];
        // The reference stays good without the lock, because `freeInterface` joins this thread
        // before the file and its connection can be destroyed.
        DeviceConnection& card = *p->owner->file->connection;
        // The transfer may block for long; keeping the lock would shut out the abort that is meant
        // to end it.
        lk.unlock();
        uint32_t moved = 0;
        const TransferStatus s = card.transfer(p->address, p->attributes, r->buffer, r->length,
                                               limit ? limit : quor::kit::kInfiniteTimeout, moved);
        lk.lock();
        p->current.reset();
        finish(*r, errorOf(s), moved);
    }
}

// Ends everything queued on the pipe and what the card has now; returns
// once nothing of it is pending (WinUsb_AbortPipe is synchronous).
void abortPipe(Pipe& p, std::unique_lock<std::mutex>& lk)
{
    // Queued requests have not touched the card, so they end right here with nothing moved.
    for (auto& r : p.queue) finish(*r, ERROR_OPERATION_ABORTED, 0);
    p.queue.clear();
    // A copy of its own keeps the request alive after the worker has reset `p.current`.
    std::shared_ptr<Request> current = p.current;
    const auto limit = std::chrono::steady_clock::now() + kHangBound;
    // An abort that reaches the card before the transfer has got there is
    // lost on the card; repeat it until the transfer has ended.
    if (current) current->aborted = true;
    // Wakes a worker in the NAK wait, which then sees `aborted` and finishes the request itself.
    p.wake.notify_all();
    while (current && !current->done && std::chrono::steady_clock::now() < limit) {
        DeviceConnection& card = *p.owner->file->connection;
        // The worker needs the lock to report the end of the transfer, so it is released around
        // the card's abort; the wait of 1 ms below releases it too.
        lk.unlock();
        card.abort(p.address);
        lk.lock();
        g->ended.wait_for(lk, std::chrono::milliseconds(1), [&] { return current->done; });
    }
}

void freeInterface(WINUSB_INTERFACE_HANDLE h, std::unique_lock<std::mutex>& lk)
{
    // The entry leaves the map before any step that releases the lock, so another thread using
    // this handle meanwhile gets ERROR_INVALID_HANDLE. `h` must be a handle in the map.
    std::unique_ptr<Interface> usb = std::move(g->interfaces[h]);
    g->interfaces.erase(h);
    for (auto& entry : usb->pipes) {
        Pipe& p = *entry.second;
        abortPipe(p, lk);
        // Set only after the abort, since a stopping worker returns without looking at its queue.
        p.stop = true;
        p.wake.notify_all();
    }
    // The workers must take `g->mu` to see `stop` and leave; joining them with the lock held would
    // deadlock.
    lk.unlock();
    for (auto& entry : usb->pipes) entry.second->worker.join();
    lk.lock();
    // Lets `initialize` open a new WinUSB handle on the same file.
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
    // This comes first because a finished request may outlive its pipe.
    if (r.done) return false;
    const Pipe& p = *r.pipe;
    // Without a current request the worker is about to act, and a held request waits for the test
    // to release it. Neither is a matter of card time, so the virtual clock must not be moved for
    // them.
    if (!p.current || (!r.started && g->held[p.address])) return false;
    // Only a change of the NAK setting or an abort ends this, so for a time-out the request counts
    // as stuck.
    if (g->naking[p.address]) return true;
    // A wait of limited length (a Delay) ends by itself: not parked.
    const cardsim::SimCard& card = cardsim::SimCard::card(p.owner->file->card);
    // The transfer has really arrived in the card and the card has no end of its own in sight.
    return card.pendingTransfers(p.address) > 0 && card.finiteWaitEndUs(p.address) == 0;
}

// When the wait the card is sitting out for `r` ends by itself (card clock);
// 0 when it is not in such a wait.
uint64_t endsByItselfUs(const Request& r)  // under g->mu
{
    // A request still in the queue is not the one the card is waiting on, so the pipe's wait says
    // nothing about its end.
    if (r.done || !r.started) return 0;
    const Pipe& p = *r.pipe;
    if (!p.current) return 0;
    return cardsim::SimCard::card(p.owner->file->card).finiteWaitEndUs(p.address);
}

// ---------------------------------------------------------------------------
// Descriptors of the card behind an interface.

std::vector<uint8_t> stringDescriptor(const std::u16string& text)
{
    // The size byte counts the two header bytes and two bytes per UTF-16 unit: "AB" gives 6, 3,
    // 0x41, 0, 0x42, 0. One byte holds the size for texts of up to 126 units.
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorTypeString};
    for (char16_t c : text) {
        d.push_back(static_cast<uint8_t>(c & 0xFF));
        d.push_back(static_cast<uint8_t>(c >> 8));
    }
    return d;
}

bool descriptorOf(const quor::kit::DeviceInfo& info, UCHAR type, UCHAR index, std::vector<uint8_t>& out)
{
    const std::vector<uint8_t>& device = info.deviceDescriptor;
    switch (type) {
    // Only index 0 exists for the device descriptor; with another index `out` is filled but the
    // result is false.
    case kDescriptorTypeDevice: out = device; return index == 0;
    case kDescriptorTypeConfig:
        if (index >= info.configDescriptors.size()) return false;
        out = info.configDescriptors[index];
        return true;
    case kDescriptorTypeString:
        if (index == 0) {
            // String 0 is the list of languages: four bytes long, with the single entry 0x0409 (US
            // English), low byte first.
            out = {4, kDescriptorTypeString, 0x09, 0x04};
            return true;
        }
        // Bytes 14, 15 and 16 of a device descriptor hold the string numbers of manufacturer,
        // product and serial number. A 0 there means "no string" and cannot match, since index 0
        // was answered above.
        if (index == device[14]) out = stringDescriptor(info.manufacturer);
        else if (index == device[15]) out = stringDescriptor(info.product);
        else if (index == device[16]) out = stringDescriptor(info.serialNumber);
        else return false;
        return true;
    default: return false;
    }
}

// The interface descriptor of setting `alt` and its endpoint descriptors.
bool settingOf(const quor::kit::DeviceInfo& info, UCHAR alt, const uint8_t** setting,
               std::vector<const uint8_t*>& endpoints)
{
    // `at` throws if the active index has no descriptor. The pointers handed out point into these
    // bytes, so they are valid only as long as `info` keeps them.
    const std::vector<uint8_t>& config = info.configDescriptors.at(info.activeConfigIndex);
    *setting = nullptr;
    // Each descriptor starts with its length and type, and the length leads to the next: 9 bytes
    // of configuration and 9 of interface put `i` at 0, 9, 18. A length below 2 ends the walk, as
    // 0 would loop for ever.
    for (size_t i = 0; i + 2 <= config.size() && config[i] >= 2; i += config[i]) {
        const uint8_t* d = config.data() + i;
        if (d[1] == kDescriptorTypeInterface) {
            // The next interface descriptor ends the setting that was found, so endpoints of later
            // settings are not mixed in.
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
    // Without a class GUID the caller must ask for all classes. The failure value here is
    // INVALID_HANDLE_VALUE, not null.
    if (!guid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Stays empty without DIGCF_DEVICEINTERFACE; the call still succeeds and the enumeration then
    // reports no items. The set is a snapshot, so cards that come or go later do not change it.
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
    // Carries the position to `getInterfaceDetail`, shifted by one so that 0 means "not filled
    // in": index 0 is stored as 1 and read back as path 0.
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
    // The fixed part up to the path, plus the path with its terminating zero: a path of 10
    // characters needs 4 + 11 * 2 = 26 bytes.
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(WCHAR));
    if (required) *required = need;
    // The usual first call passes no buffer and size 0; it fails with ERROR_INSUFFICIENT_BUFFER
    // but has already told the size needed.
    if (!detail) return fail(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    // `cbSize` is the size of the declared structure, not of the caller's longer buffer, which
    // `size` gives.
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
    // Stands when no card in the list has this path, and also for a null path, which skips the
    // loop.
    DWORD error = ERROR_FILE_NOT_FOUND;
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::vector<quor::kit::DeviceSummary> cards = sim().list(quor::kit::kPrimaryInterfaceGuid);
    for (unsigned index = 0; path && index < cards.size(); ++index) {
        // Paths are compared without regard to case. `index` is the position in the list just
        // read, which is what the backend's `open` takes below.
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
            // A card that is already in use shows up as "access denied"; every other reason
            // becomes "file not found".
            error = why == quor::kit::OpenError::Busy ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
            break;
        }
        auto f = std::make_unique<File>();
        f->path = path;
        f->flags = flags;
        // The simulated card's number, as its device path ("sim:N") gives it.
        f->card = static_cast<unsigned>(std::stoul(connection->info().devicePath.substr(4)));
        f->connection = std::move(connection);
        // A real event object serves as the file handle, so its value is unique among kernel
        // handles and `::CloseHandle` can release it later.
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
                // This erases the entry the loop stands on, so the loop must be left at once.
                freeInterface(entry.first, lk);
                break;
            }
    std::unique_ptr<File> file = std::move(g->files[h]);
    g->files.erase(h);
    // The connection is destroyed after the lock is released, so closing the card does not hold up
    // the other functions.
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
    // As with the real WinUSB, the file must have been opened with FILE_FLAG_OVERLAPPED.
    if (!out || !(f.flags & FILE_FLAG_OVERLAPPED) || f.usb) return fail(ERROR_INVALID_PARAMETER);
    auto usb = std::make_unique<Interface>();
    usb->file = &f;
    const uint8_t* setting = nullptr;
    std::vector<const uint8_t*> endpoints;
    // Pipes are built from setting 0 only; `setAlternateSetting` does not rebuild them.
    settingOf(f.connection->info(), 0, &setting, endpoints);
    for (const uint8_t* e : endpoints) {
        auto p = std::make_unique<Pipe>();
        p->owner = usb.get();
        // Byte 2 of an endpoint descriptor is the address, with bit 7 set for IN, and byte 3 holds
        // the attributes.
        p->address = e[2];
        p->attributes = e[3];
        usb->pipes[e[2]] = std::move(p);
    }
    // The threads start once all pipes are filled in. They block on `g->mu` until this function
    // returns, so the handle is registered before any of them runs on.
    for (auto& entry : usb->pipes) entry.second->worker = std::thread(runPipe, entry.second.get());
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

BOOL WINAPI getDescriptor(WINUSB_INTERFACE_HANDLE h, UCHAR type, UCHAR index, USHORT, PUCHAR buffer, ULONG length,
                          PULONG got)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_GetDescriptor");
    Interface* usb = interfaceOf(h);
    if (!usb) return fail(ERROR_INVALID_HANDLE);
    if (!buffer || !got) return fail(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> d;
    if (!descriptorOf(usb->file->connection->info(), type, index, d)) return fail(ERROR_GEN_FAILURE);
    *got = std::min<ULONG>(length, static_cast<ULONG>(d.size()));
    // A short buffer is not an error: asking for 9 bytes of a 32-byte descriptor copies 9 and
    // succeeds, so a caller can read the header first to learn the full length.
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
    // Running past the last setting is reported as ERROR_NO_MORE_ITEMS, which lets a caller count
    // settings by trying them in turn.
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
    // The low two bits of the attributes are the transfer type, numbered as in USBD_PIPE_TYPE: 2
    // is bulk, 3 is interrupt.
    out->PipeType = static_cast<USBD_PIPE_TYPE>(e[3] & 0x03);
    out->PipeId = e[2];
    // The packet size is stored low byte first: 0x00, 0x02 gives 0x0200 = 512.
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
    // Pipe 0 is the control pipe; it has no `Pipe` entry but does accept policies.
    if ((pipe != 0 && usb->pipes.count(pipe) == 0) || !value) return fail(ERROR_INVALID_PARAMETER);
    ULONG v = 0;
    switch (type) {
    case PIPE_TRANSFER_TIMEOUT:
        // The time-out is a full ULONG in milliseconds, while the policies below are one-byte
        // flags; a value of the wrong size is refused.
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
    // The model itself acts only on PIPE_TRANSFER_TIMEOUT; the others are kept for `pipePolicy` to
    // report. Entries belong to the address, not the handle, and outlast `WinUsb_Free`.
    g->policies[{pipe, type}] = v;
    return TRUE;
}

BOOL WINAPI controlTransfer(WINUSB_INTERFACE_HANDLE h, WINUSB_SETUP_PACKET setup, PUCHAR buffer, ULONG length,
                            PULONG got, LPOVERLAPPED ov)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_ControlTransfer");
    Interface* usb = interfaceOf(h);
    if (!usb) {
        lk.unlock();
        return fail(ERROR_INVALID_HANDLE);
    }
    // The buffer must hold at least the data stage that the setup packet announces.
    if ((length != 0 && !buffer) || length < setup.Length || ov) {
        lk.unlock();
        // The backend makes control transfers synchronously; the model has
        // no overlapped form of them.
        return fail(ERROR_INVALID_PARAMETER);
    }
    // `find` keeps "not set" apart from a stored 0: the first gives the default limit, the second
    // no limit.
    auto policy = g->policies.find({0, PIPE_TRANSFER_TIMEOUT});
    const ULONG limit = policy == g->policies.end() ? kDefaultControlTimeoutMs : policy->second;
    DeviceConnection& card = *usb->file->connection;
    lk.unlock();
    const quor::kit::SetupPacket packet{setup.RequestType, setup.Request, setup.Value, setup.Index, setup.Length};
    uint32_t moved = 0;
    const TransferStatus s = card.control(packet, buffer, limit ? limit : quor::kit::kInfiniteTimeout, moved);
    // Written before the outcome is checked, so the caller learns of a partial transfer on failure
    // as well.
    if (got) *got = moved;
    if (s != TransferStatus::Completed) return fail(errorOf(s));
    return TRUE;
}

BOOL startPipe(const char* name, bool in, WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length,
               PULONG got, LPOVERLAPPED ov)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back(name);
    Interface* usb = interfaceOf(h);
    // Doubles as the mark that every check passed; any other value means that nothing is queued.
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
    if (error == ERROR_IO_PENDING) {
        Pipe& p = *usb->pipes[pipe];
        auto r = std::make_shared<Request>();
        r->pipe = &p;
        r->buffer = buffer;
        r->length = length;
        r->ov = ov;
        // An event still set from an earlier transfer would end the caller's next wait before this
        // one is done. The reset has to come before the request is queued.
        ResetEvent(ov->hEvent);
        ov->Internal = 0x103;  // STATUS_PENDING
        ov->InternalHigh = 0;
        // Both maps are filled under the same lock as the queue, so the worker cannot finish a
        // request that cannot yet be looked up.
        g->overlapped[ov] = r;
        g->byEvent[ov->hEvent] = r;
        unsigned& n = g->inFlight[pipe];
        ++n;
        g->mostInFlight[pipe] = std::max(g->mostInFlight[pipe], n);
        p.queue.push_back(r);
        p.wake.notify_all();
        if (got) *got = 0;
    }
    lk.unlock();
    // FALSE with ERROR_IO_PENDING is the accepted case; this function has no path that returns
    // TRUE.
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
        // Without `wait` an unfinished request stays registered, so the caller can ask again.
        if (!r->done && !wait) error = ERROR_IO_INCOMPLETE;
        else {
            g->ended.wait(lk, [&] { return r->done; });
            // Collecting the result frees the OVERLAPPED for another transfer; a second call for
            // the same one fails with ERROR_INVALID_PARAMETER.
            g->overlapped.erase(ov);
            auto e = g->byEvent.find(ov->hEvent);
            // The event may have been used for a newer request meanwhile, whose entry must stay.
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

BOOL WINAPI resetPipe(WINUSB_INTERFACE_HANDLE h, UCHAR pipe)
{
    std::unique_lock<std::mutex> lk(g->mu);
    g->calls.push_back("WinUsb_ResetPipe");
    Interface* usb = interfaceOf(h);
    if (!usb) {
        lk.unlock();
        return fail(ERROR_INVALID_HANDLE);
    }
    if (usb->pipes.count(pipe) == 0) {
        lk.unlock();
        return fail(ERROR_INVALID_PARAMETER);
    }
    DeviceConnection& card = *usb->file->connection;
    lk.unlock();
    return card.resetPipe(pipe) ? TRUE : fail(ERROR_DEVICE_NOT_CONNECTED);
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
    // The setting is checked against the descriptors first, so an unknown number fails here
    // without reaching the card.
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
    DeviceConnection& card = *usb->file->connection;
    lk.unlock();
    const int now = card.currentAltSetting();
    // A negative setting is the connection's way of saying that it could not tell.
    if (now < 0) return fail(ERROR_DEVICE_NOT_CONNECTED);
    *alt = static_cast<UCHAR>(now);
    return TRUE;
}

// Waits on an event as the caller's clock sees it. On a virtual clock it finds the transfer behind
// the event, lets running work settle in real time, and moves the clock only when nothing but time
// can end the wait. This call is not recorded in `calls`.
DWORD WINAPI waitForObject(HANDLE h, DWORD ms)
{
    quor::platform::Clock& clock = quor::platform::clock();
    std::shared_ptr<Request> r;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        auto it = g->byEvent.find(h);
        if (it != g->byEvent.end()) r = it->second;
    }
    // An endless wait, a real clock or a handle without a transfer needs no clock handling and
    // goes straight to Windows.
    if (ms == INFINITE || !clock.isVirtual() || !r) return ::WaitForSingleObject(h, ms);
    const auto limit = std::chrono::steady_clock::now() + kHangBound;
    // The deadline is in microseconds of the card's clock. The product is taken in 64 bits, since
    // more than about 4,294,967 ms would overflow 32.
    const uint64_t endUs = clock.nowUs() + uint64_t{ms} * 1000u;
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
            // Read under the same lock as `parked`, while the unfinished request still guarantees
            // that its pipe and file exist.
            if (settled) changeUs = cardsim::SimCard::card(r->pipe->owner->file->card).nextChangeUs();
        }
        // With a deadline at 1,000,000 and the card's own wait ending at 1,500,000, the clock is
        // moved to 1,000,000 and the caller sees a time-out.
        if (selfEndUs > endUs) {
            const uint64_t now = clock.nowUs();
            // Another thread may have moved the clock past the deadline, and the subtraction would
            // then wrap. The cap fits the 32-bit argument of `sleepUs`.
            if (now < endUs) clock.sleepUs(static_cast<uint32_t>(std::min<uint64_t>(endUs - now, UINT32_MAX)));
            break;
        }
        // Either the request has ended or the real-time bound ran out; the event's state below
        // decides which answer the caller gets.
        if (!settled) break;
        const uint64_t now = clock.nowUs();
        if (now >= endUs) break;
        // A card that changes by itself before the wait ends (a held reply
        // it sends) gets the time up to then, and the wait looks again.
        if (changeUs == 0 || changeUs >= endUs) {
            clock.sleepUs(static_cast<uint32_t>(std::min<uint64_t>(endUs - now, UINT32_MAX)));
            break;
        }
        // With the deadline at 5000, a change at 3000 and the clock at 1000, it sleeps 2000 and
        // looks again. A change already due gets short real-time pauses until the card has acted
        // on it.
        if (changeUs > now) clock.sleepUs(static_cast<uint32_t>(changeUs - now));
        else if (std::chrono::steady_clock::now() >= limit) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The event has the last word, so a transfer that ends just at the deadline still counts as
    // signalled.
    return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

HDEVNOTIFY WINAPI registerNotification(HANDLE recipient, LPVOID filter, DWORD flags)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("RegisterDeviceNotificationW");
    auto* f = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    DWORD error = ERROR_SUCCESS;
    // Only window recipients are modelled, with or without the flag for all interface classes;
    // service handles are refused.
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
    // The table holds plain functions without a context argument, so they can reach their state
    // only through `g`, and two doubles would share it.
    if (g) throw std::logic_error("one WinUsbDouble at a time");
    g = new State();
    // The entries are matched by position, so their order must follow the members of the table's
    // type.
    api_ = {getClassDevs,          enumInterfaces,     getInterfaceDetail,  destroyInfoList,
            createFile,            closeHandle,        initialize,          freeUsb,
            getDescriptor,         queryInterfaceSettings, queryPipe,       setPipePolicy,
            controlTransfer,       readPipe,           writePipe,           getOverlappedResult,
            abortPipeCall,         resetPipe,          setAlternateSetting, getAlternateSetting,
            waitForObject,         registerNotification, unregisterNotification};
}

WinUsbDouble::~WinUsbDouble()
{
    {
        // What the backend left open goes now, so that no worker outlives us.
        std::unique_lock<std::mutex> lk(g->mu);
        while (!g->interfaces.empty()) freeInterface(g->interfaces.begin()->first, lk);
        // The file handles are event objects from `createFile`. The interfaces went first, because
        // their workers use the files' connections.
        for (auto& f : g->files) ::CloseHandle(f.first);
        g->files.clear();
    }
    delete g;
    g = nullptr;
}

std::wstring WinUsbDouble::pathOf(const std::u16string& serial)
{
    wchar_t ids[32];
    // Both numbers are written as at least four hex digits: 0x12 becomes 0012.
    swprintf(ids, sizeof ids / sizeof ids[0], L"vid_%04x&pid_%04x", quor::kit::kDefaultPrimaryId.vendor,
             quor::kit::kDefaultPrimaryId.product);
    const std::string guid = quor::kit::guidToString(quor::kit::kPrimaryInterfaceGuid);
    std::wstring path = L"\\\\?\\usb#" + std::wstring(ids) + L"#";
    for (char16_t c : serial) path += static_cast<wchar_t>(c);
    path += L"#{" + std::wstring(guid.begin(), guid.end()) + L"}";
    // The serial number is lowered along with the rest, so its case cannot be read back from the
    // path.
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
}

// Counts device sets, files, WinUSB handles and notifications not yet closed; 0 means that the
// caller has released them all.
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

// Affects requests that have not reached the card; a transfer already there goes on. Switching it
// off wakes the workers, which then pass their waiting request on.
void WinUsbDouble::nakPipe(uint8_t pipe, bool naking)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->naking[pipe] = naking;
    for (auto& usb : g->interfaces)
        for (auto& p : usb.second->pipes) p.second->wake.notify_all();
}

// Keeps new requests in the queue without touching one the worker has already taken. Every
// interface is woken, because the setting goes by address alone.
void WinUsbDouble::holdPipe(uint8_t pipe, bool held)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->held[pipe] = held;
    for (auto& usb : g->interfaces)
        for (auto& p : usb.second->pipes) p.second->wake.notify_all();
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
        // The lock covers only the copying. `SendMessageW` returns after the window procedure has
        // run, and a handler that calls back into the table would otherwise block on `g->mu`.
        std::lock_guard<std::mutex> lk(g->mu);
        for (auto& n : g->notifications)
            if (n.second.guid == guid) windows.push_back(n.second.window);
    }
    // The structure already includes one character of the name, which makes room for the
    // terminating zero: a path of 3 characters adds 3 and uses 4.
    std::vector<uint8_t> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * sizeof(WCHAR), 0);
    auto* message = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    message->dbcc_size = static_cast<DWORD>(storage.size());
    message->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    message->dbcc_classguid = guid;
    std::memcpy(message->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    // The message lives in `storage`, so a recipient must copy what it wants to keep before it
    // returns.
    for (HWND w : windows) SendMessageW(w, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(message));
    return static_cast<unsigned>(windows.size());
}

size_t WinUsbDouble::registrations() const
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->notifications.size();
}

}  // namespace quortest
