// The model of Windows behind WinUsbDouble: its state, shared by the files
// that make up the model (winusb_double.cpp: SetupDi, device files,
// descriptors, settings and notifications; winusb_model_transfers.cpp:
// WinUSB's requests, the pipes' workers, the bus and the waits).
#ifndef QUOR_TESTS_WINUSB_MODEL_H
#define QUOR_TESTS_WINUSB_MODEL_H

#include "winusb_double.h"

#include "cardsim/sim_backend.h"
#include "kit/backend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quortest::model {

using quor::kit::DeviceConnection;
using quor::kit::TransferStatus;

// A model that never moves on is a broken build: waits give up after this.
inline constexpr auto kHangBound = std::chrono::seconds(30);

// ERROR_NO_SUCH_DEVICE, which MinGW-w64's headers lack.
inline constexpr DWORD kErrorNoSuchDevice = 433;

// How the simulated card's outcomes come back from WinUSB.
inline DWORD errorOf(TransferStatus s)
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

// The model of the one Windows there is: WinUsbDouble makes and ends it.
extern State* g;

// Tokens for handles that are not kernel objects.
template <class T>
inline T newToken()
{
    g->nextToken += 0x10;
    return reinterpret_cast<T>(g->nextToken);
}

inline std::wstring lower(std::wstring s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; });
    return s;
}

inline quor::kit::Backend& sim() { return *quorusb_cardsim_backend(nullptr); }

// Fails with `error` as GetLastError() tells it.
inline BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The error a test made `call` fail with; 0 when it works.
inline DWORD failing(const char* call)  // under g->mu
{
    auto it = g->failing.find(call);
    return it == g->failing.end() ? 0 : it->second;
}

inline bool isBulk(const Pipe& p) { return (p.attributes & 0x03) == USB_ATTR_BULK; }

// ---------------------------------------------------------------------------
// Between the model's files.

// A pipe's worker: carries the pipe's requests to the card, in order.
void runPipe(Pipe* p);
// Ends what the interface has pending and its workers, and forgets it.
void freeInterface(WINUSB_INTERFACE_HANDLE h, std::unique_lock<std::mutex>& lk);
Interface* interfaceOf(WINUSB_INTERFACE_HANDLE h);  // under g->mu

// The table's transfer functions (winusb_model_transfers.cpp).
BOOL WINAPI controlTransfer(WINUSB_INTERFACE_HANDLE h, WINUSB_SETUP_PACKET setup, PUCHAR buffer, ULONG length,
                            PULONG got, LPOVERLAPPED ov);
BOOL WINAPI cancelIoEx(HANDLE file, LPOVERLAPPED ov);
BOOL WINAPI readPipe(WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG got,
                     LPOVERLAPPED ov);
BOOL WINAPI writePipe(WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG got,
                      LPOVERLAPPED ov);
BOOL WINAPI getOverlappedResult(WINUSB_INTERFACE_HANDLE h, LPOVERLAPPED ov, LPDWORD moved, BOOL wait);
BOOL WINAPI abortPipeCall(WINUSB_INTERFACE_HANDLE h, UCHAR pipe);
BOOL WINAPI resetPipe(WINUSB_INTERFACE_HANDLE h, UCHAR pipe);
DWORD WINAPI waitForObject(HANDLE h, DWORD ms);

}  // namespace quortest::model

#endif
