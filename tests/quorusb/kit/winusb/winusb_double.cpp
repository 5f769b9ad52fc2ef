/*
 * Answers the SetupAPI, file, WinUSB and device notification calls of a USB backend from simulated
 * cards, so that the backend can run without hardware. A WinUsbDouble creates one shared State and
 * fills a table with the functions defined here. A caller lists device paths, opens one as a file,
 * initializes a WinUSB interface on it and then queries descriptors or pipes, with each step
 * looking up the handle the step before gave out. The functions lock the State's mutex and log the
 * name of the API call they stand for. The WinUsbDouble methods let a test read that log, steer
 * pipes, inject errors and announce device events.
 */
#include "winusb_double.h"

#include "winusb_model.h"

#include "cardsim/sim_card.h"
#include "kit/usb_ids.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace quortest {

namespace model {

// Set by the WinUsbDouble constructor and null again after its destructor. The table's functions
// use it without a null test, so they may be called only while a WinUsbDouble exists.
State* g = nullptr;

namespace {

constexpr uint8_t kDescriptorTypeDevice = 0x01;
constexpr uint8_t kDescriptorTypeConfig = 0x02;
constexpr uint8_t kDescriptorTypeString = 0x03;
constexpr uint8_t kDescriptorTypeInterface = 0x04;
constexpr uint8_t kDescriptorTypeEndpoint = 0x05;

// ---------------------------------------------------------------------------
// Descriptors of the card behind an interface.

std::vector<uint8_t> stringDescriptor(const std::u16string& text)
{
    // The first byte is the length of the whole descriptor: two header bytes and two per UTF-16
    // unit, low byte first. "AB" becomes 06 03 41 00 42 00. The length has to fit one byte, which
    // allows at most 126 units.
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
    // The bytes are copied for any index, but the result is true for index 0 alone, so callers
    // must go by the result and not by what is in `out`.
    case kDescriptorTypeDevice: out = device; return index == 0;
    case kDescriptorTypeConfig:
        if (index >= info.configDescriptors.size()) return false;
        out = info.configDescriptors[index];
        return true;
    case kDescriptorTypeString: {
        const std::vector<uint16_t>& table = g->languages;
        // String 0 is the language table itself and belongs to no language, so it is answered
        // before the language is logged or checked. A table holding just 0x0409 gives 04 03 09 04.
        if (index == 0) {
            if (table.empty()) return false;
            out = {static_cast<uint8_t>(2 + 2 * table.size()), kDescriptorTypeString};
            for (uint16_t id : table) {
                out.push_back(static_cast<uint8_t>(id & 0xFF));
                out.push_back(static_cast<uint8_t>(id >> 8));
            }
            return true;
        }
        // Logged before the check, so that stringLanguages() also shows the languages that were
        // refused.
        g->stringLanguages.push_back(language);
        const bool known = table.empty() ? language == 0x0409
                                         : std::find(table.begin(), table.end(), language) != table.end();
        if (!known) return false;
        // Bytes 14, 15 and 16 of a device descriptor hold the string numbers of manufacturer,
        // product and serial number. The card's own numbering decides which text an index gets,
        // and if two of them are equal the first match wins.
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
    // The pointers handed out point into this vector, so they are good only as long as `info`
    // keeps its descriptors unchanged. An active index outside the list makes at() throw.
    const std::vector<uint8_t>& config = info.configDescriptors.at(info.activeConfigIndex);
    *setting = nullptr;
    // Each descriptor starts with its own length, which is the step to the next one: a 9-byte
    // configuration header at 0 puts the next descriptor at 9. A length under 2 ends the walk,
    // since a length of 0 would otherwise loop forever.
    for (size_t i = 0; i + 2 <= config.size() && config[i] >= 2; i += config[i]) {
        const uint8_t* d = config.data() + i;
        if (d[1] == kDescriptorTypeInterface) {
            // Endpoints follow the interface descriptor they belong to, so the next interface
            // descriptor ends the wanted setting. Without this break the endpoints of later
            // settings would be collected too.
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
    // The paths are a snapshot: a card that comes or goes later does not change this set. A call
    // without a GUID or without DIGCF_DEVICEINTERFACE still gets a valid, empty set, which has to
    // be destroyed like any other.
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
    // This error is the normal end of an enumeration: with two cards, indexes 0 and 1 succeed and
    // index 2 ends the caller's loop.
    if (index >= it->second.size()) return fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = *guid;
    data->Flags = SPINT_ACTIVE;
    // Carries the position to getInterfaceDetail. It is stored plus one so that 0 can mean a
    // structure that was not filled in here: index 0 is stored as 1 and read back as path 0.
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
    // The fixed part in front of the path plus the path with its terminator. A path of 60
    // characters needs the offset of DevicePath plus 122 bytes.
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(WCHAR));
    // Written before the buffer is looked at, because callers first ask with no buffer and size 0,
    // expect ERROR_INSUFFICIENT_BUFFER and take the size to allocate from here.
    if (required) *required = need;
    if (!detail) return fail(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    // cbSize holds the size of the fixed structure, not of the allocated buffer; the buffer's size
    // comes in `size`.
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
    // Stays in force when no card matches and when `path` is null, as the loop then has no pass.
    DWORD error = ERROR_FILE_NOT_FOUND;
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::vector<quor::kit::DeviceSummary> cards = sim().list(quor::kit::kPrimaryInterfaceGuid);
    for (unsigned index = 0; path && index < cards.size(); ++index) {
        // Paths are compared without regard to case, as Windows does with device paths. `index` is
        // the card's place in this list, and the same place is used to open it.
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
            // A card that is already in use is reported as access denied, which lets the caller
            // tell it from one that has gone since the listing.
            error = why == quor::kit::OpenError::Busy ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
            break;
        }
        auto f = std::make_unique<File>();
        f->path = path;
        // Kept for initialize, which refuses a file that was opened without FILE_FLAG_OVERLAPPED.
        f->flags = flags;
        // The simulated card's number, as its device path ("sim:N") gives it.
        f->card = static_cast<unsigned>(std::stoul(connection->info().devicePath.substr(4)));
        f->connection = std::move(connection);
        // The handle is a real kernel object, here a manual-reset event, and not a token as for
        // the other handle kinds. It therefore has to be given back through ::CloseHandle, both in
        // closeHandle and in the destructor.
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
                // The interface holds a plain pointer to the File, so it must go first. The loop
                // has to stop right after, because the entry it stands on has been removed from
                // the map.
                freeInterface(entry.first, lk);
                break;
            }
    std::unique_ptr<File> file = std::move(g->files[h]);
    // The entry is removed before ::CloseHandle, since Windows may reuse the handle value at once
    // and a new file under the same value must not meet the old entry.
    g->files.erase(h);
    lk.unlock();
    // Destroys the card connection after the unlock, so that its teardown does not run with g->mu
    // held.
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
    // A file carries one interface at a time; a second call fails until the first interface has
    // been freed.
    if (!out || !(f.flags & FILE_FLAG_OVERLAPPED) || f.usb) return fail(ERROR_INVALID_PARAMETER);
    if (const DWORD error = failing("WinUsb_Initialize")) return fail(error);
    auto usb = std::make_unique<Interface>();
    usb->file = &f;
    usb->control = std::make_unique<Pipe>();
    usb->control->owner = usb.get();
    const uint8_t* setting = nullptr;
    std::vector<const uint8_t*> endpoints;
    // The pipes are made from the endpoints of setting 0. If the card has no such setting, the
    // list stays empty and the control pipe is the only one.
    settingOf(f.connection->info(), 0, &setting, endpoints);
    for (const uint8_t* e : endpoints) {
        auto p = std::make_unique<Pipe>();
        p->owner = usb.get();
        // Byte 2 is the endpoint address with the direction in its top bit, so 0x81 and 0x01 are
        // two separate pipes in the map.
        p->address = e[2];
        p->attributes = e[3];
        usb->pipes[e[2]] = std::move(p);
    }
    // The threads start once every pipe is in place with its owner set. They keep plain Pipe
    // pointers, which stay valid when `usb` is moved into g->interfaces below, because the move
    // passes on ownership and leaves the objects where they are.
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
    // Stands for a card that stalls the request, whatever the reason descriptorOf had for
    // refusing.
    if (!descriptorOf(usb->file->connection->info(), type, index, language, d)) return fail(ERROR_GEN_FAILURE);
    *got = std::min<ULONG>(length, static_cast<ULONG>(d.size()));
    // A buffer that is too small is no error: the descriptor is cut to fit and `got` tells how
    // much arrived. Asking for an 18-byte device descriptor with room for 9 gives 9 bytes and
    // TRUE.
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
    // Callers can count `alt` up from 0 and take this error as the end of the settings.
    if (!settingOf(usb->file->connection->info(), alt, &d, endpoints)) return fail(ERROR_NO_MORE_ITEMS);
    // The Windows structure is packed to the 9 bytes of the descriptor on the wire, so a plain
    // copy fills every field.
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
    // Any setting can be queried, not just the current one, and `index` counts the endpoints in
    // descriptor order from 0.
    if (!settingOf(usb->file->connection->info(), alt, &d, endpoints) || index >= endpoints.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const uint8_t* e = endpoints[index];
    // The low two bits give the transfer type (0 control, 1 isochronous, 2 bulk, 3 interrupt),
    // with the same numbers as USBD_PIPE_TYPE. The packet size below is low byte first: 00 02 is
    // 512.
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
    // Pipe 0 is the control pipe. It is kept apart from the `pipes` map and so has to be let
    // through by its own test.
    if ((pipe != 0 && usb->pipes.count(pipe) == 0) || !value) return fail(ERROR_INVALID_PARAMETER);
    if (const DWORD error = failing("WinUsb_SetPipePolicy")) return fail(error);
    ULONG v = 0;
    switch (type) {
    case PIPE_TRANSFER_TIMEOUT:
        // The timeout is a ULONG, while the other policies accepted here are one-byte flags. A
        // wrong length is refused and nothing is stored.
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
    // Stored by pipe and policy without the interface handle, which is also how pipePolicy() looks
    // it up.
    g->policies[{pipe, type}] = v;
    return TRUE;
}

// Queues one request on the pipe's worker; ERROR_IO_PENDING.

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
    // The card is called without g->mu, so other table calls are not held up meanwhile. `card`
    // belongs to the File, which must therefore stay open until this call returns.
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
    // A negative setting is how the connection says that the card is gone; `alt` is then left
    // untouched.
    if (now < 0) return fail(ERROR_DEVICE_NOT_CONNECTED);
    *alt = static_cast<UCHAR>(now);
    return TRUE;
}

HDEVNOTIFY WINAPI registerNotification(HANDLE recipient, LPVOID filter, DWORD flags)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->calls.push_back("RegisterDeviceNotificationW");
    auto* f = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    DWORD error = ERROR_SUCCESS;
    // DEVICE_NOTIFY_WINDOW_HANDLE is 0, so once the all-classes flag is masked off any bit left
    // over, such as the one for a service handle, is refused. The null test has to come first
    // because a later branch reads the filter.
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

}  // namespace model

using namespace model;

WinUsbDouble::WinUsbDouble()
{
    // The State is global and the table's functions are plain function pointers without a context
    // argument, so two doubles could not be told apart.
    if (g) throw std::logic_error("one WinUsbDouble at a time");
    g = new State();
    // The entries are matched by position, so their order must follow the fields of the table's
    // type. Functions with the same signature could be swapped without a compile error.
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
    // Has to wait until the block above has released the lock, as the mutex is part of the State
    // being deleted.
    delete g;
    g = nullptr;
}

std::wstring WinUsbDouble::pathOf(const std::u16string& serial)
{
    // The text takes 17 characters and a terminator, as each id is padded to four hex digits: 0xAB
    // prints as 00ab.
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

// Adds up all four kinds of handle, so one card opened and initialized counts as 2. Zero means
// that the backend has given everything back.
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

// The flag lives in the State and not in a pipe, so it can be set before an interface exists. All
// workers are woken, the control pipe's separately since it is not in `pipes`; one already asleep
// would otherwise not notice the change.
void WinUsbDouble::nakPipe(uint8_t pipe, bool naking)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->naking[pipe] = naking;
    for (auto& usb : g->interfaces) {
        usb.second->control->wake.notify_all();
        for (auto& p : usb.second->pipes) p.second->wake.notify_all();
    }
}

// Works like nakPipe but on a flag of its own, so holding and NAKing a pipe can be switched
// independently.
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
    // kNeverSet lets a test tell a policy that nobody set from one that was set to 0.
    return it == g->policies.end() ? kNeverSet : it->second;
}

unsigned WinUsbDouble::announce(WPARAM event, const GUID& guid, const std::wstring& path)
{
    // The windows are collected under the lock and messaged after it is released. SendMessageW
    // runs the window procedure before it returns, and a procedure that calls back into the table
    // would deadlock on g->mu.
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        for (auto& n : g->notifications)
            if (n.second.guid == guid) windows.push_back(n.second.window);
    }
    // The structure already has room for one character of the name, which the terminator takes up.
    // A path of 3 characters thus adds 6 bytes, and the copy below writes 8.
    std::vector<uint8_t> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * sizeof(WCHAR), 0);
    auto* message = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    message->dbcc_size = static_cast<DWORD>(storage.size());
    message->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    message->dbcc_classguid = guid;
    std::memcpy(message->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    for (HWND w : windows) SendMessageW(w, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(message));
    // Counts the windows registered for this GUID, whatever their procedures answered.
    return static_cast<unsigned>(windows.size());
}

// `call` is the API name as it appears in the log, such as "WinUsb_Initialize". An error of 0
// takes the injected failure away again. Of the functions above, initialize, setPipePolicy and
// getAlternateSetting look for one, after their argument checks.
void WinUsbDouble::failCall(const std::string& call, unsigned long error)
{
    std::lock_guard<std::mutex> lk(g->mu);
    if (error == 0) g->failing.erase(call);
    else g->failing[call] = error;
}

// An empty list makes string 0 fail and leaves 0x0409 as the one language accepted for the other
// strings.
void WinUsbDouble::setLanguages(const std::vector<uint16_t>& languages)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->languages = languages;
}

// Holds one entry per string request in call order, repeats included, without the requests for
// string 0. clearCalls() empties it together with the call log.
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
