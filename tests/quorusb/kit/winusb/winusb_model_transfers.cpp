// WinUSB's requests in the model of Windows: the pipes' workers that carry
// them to the simulated card, the bus between, cancels and aborts, halted
// pipes, and the overlapped waits on the virtual clock.
#include "winusb_model.h"

#include "cardsim/sim_card.h"
#include "platform/clock.h"

#include <cstring>

namespace quortest::model {

namespace {

// WinUsb_ControlTransfer: "The length of this buffer must not exceed 4KB"
// (Microsoft, WinUsb_ControlTransfer function). The error is not documented;
// libusb's WinUSB backend refuses such a request as an invalid parameter
// before it reaches Windows.
constexpr ULONG kControlBufferMax = 4096;
constexpr ULONG kDefaultControlTimeoutMs = 5000;  // WinUSB's default PIPE_TRANSFER_TIMEOUT on pipe 0

}  // namespace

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
    if (!q.started) {
        // Queued behind its pipe's transfer in progress, which waits in the
        // card for something that does not come by itself (a reply whose
        // command is still to go): it cannot reach the card before that one
        // ends, and a bus keeps serving the other endpoints meanwhile.
        const Request* ahead = p.current.get();
        return !(ahead && ahead != &q && ahead->started && !keepsOffTheBus(*ahead));
    }
    if (p.current.get() != &q) return true;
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

}  // namespace quortest::model
