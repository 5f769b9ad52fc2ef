// The card's state, the work of its bulk endpoints, and its public test
// interface (the transfers that reach it: transfer_engine.cpp).
#include "card_impl.h"
#include "gen3_design.h"

#include "sim_clock.h"
#include "register_wire.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace cardsim {

std::vector<EndpointSpec> defaultEndpointLayout()
{
    return {
        {kReplyEndpoint, USB_ATTR_BULK, 512, 0},
        {kCommandEndpoint, USB_ATTR_BULK, 512, 0},
        {kInterruptEndpoint, USB_ATTR_INTERRUPT, 64, 1},
        {kConfigEndpoint, USB_ATTR_BULK, 512, 0},
    };
}

// ---------------------------------------------------------------------------
// Power-up and FPGA state

SimCard::Impl::Impl(unsigned index) : index_(index)
{
    powerUp();
}

namespace {

// Card n's serial number: the setting's with n added to the number its last
// digits (up to nine) make, keeping their width; a serial that does not end
// in a digit gets n appended.
std::string serialOfCard(const std::string& base, unsigned n)
{
    if (n == 0) return base;
    constexpr size_t kMaxDigits = 9;
    size_t start = base.size();
    while (start > 0 && base.size() - start < kMaxDigits && base[start - 1] >= '0' && base[start - 1] <= '9')
        --start;
    if (start == base.size()) return base + std::to_string(n);
    std::string sum = std::to_string(std::stoul(base.substr(start)) + n);
    const size_t width = base.size() - start;
    if (sum.size() < width) sum.insert(0, width - sum.size(), '0');
    return base.substr(0, start) + sum;
}

}  // namespace

void SimCard::Impl::powerUp()
{
    settings_ = SimSettings::fromEnvironment();
    settings_.serialNumber = serialOfCard(settings_.serialNumber, index_);
    plugged_ = true;
    halted_.fill(false);
    layout_ = defaultEndpointLayout();
    recording_ = false;
    records_.clear();
    faults_.clear();

    design_ = std::make_shared<Gen3Design>(settings_);
    regs_.clear();
    configured_ = false;
    protocolErrors_ = 0;
    dropReplies();
    busRemainderNs_ = 0;
    streamOpen_ = false;
    polledSinceChunk_ = false;
    lastChunkEndUs_ = 0;
    streamBytes_ = 0;
    streamsStarted_ = 0;
    configurations_ = 0;
    donePolls_ = 0;
    pollsSinceConfig_ = 0;
    if (settings_.fpgaConfiguredAtPowerUp) configure(false);

    cpuHeld_ = false;
    xdata_.assign(kXdataBytes, 0);
    data_.fill(0);
    sfr_ = settings_.sfrPowerUp;
    display_.clear();
    eeprom_.assign(kEepromBytes, settings_.eepromFill);
    for (size_t i = 0; i < kSerialNumberBytes; ++i)
        eeprom_[kSerialNumberAddress + i] =
            i < settings_.serialNumber.size() ? static_cast<uint8_t>(settings_.serialNumber[i]) : 0;
    cpld_ = settings_.cpldPowerUp;
    refClocks_ = settings_.refClocks;
    statusSelectsA_ = true;
    i2c_.clear();
    configSequence_ = false;
    configStatusReads_ = 0;
    proms_.clear();
    promStream_ = false;
    promErased_ = false;
    promNumber_ = 0;
    interrupts_.clear();
    flash_.assign(kFlashBytes, kFlashErased);
    flashWriteNext_ = 0;
    flashWriteLeft_ = 0;
    lastTimedInterrupt_ = {};
    timedInterrupts_ = 0;
    loadFpgaData_.clear();
}

void SimCard::Impl::configure(bool countIt)
{
    configured_ = true;
    regs_.clear();
    regs_.set(kFpgaVersionAddress, settings_.fpgaVersion);
    design_->configured(regs_);
    pollsSinceConfig_ = 0;
    if (countIt) ++configurations_;
}

void SimCard::Impl::unconfigure()
{
    configured_ = false;
    regs_.clear();
    dropReplies();
}

void SimCard::Impl::startStream()
{
    streamOpen_ = true;
    streamBytes_ = 0;
    ++streamsStarted_;
    unconfigure();
}

void SimCard::Impl::dropConnections()
{
    plugged_ = false;
    ++plugEpoch_;
    claims_ = 0;
    cv_.notify_all();
}

// The done pin as the `poll`-th poll after the last configuration sees it.
bool SimCard::Impl::donePinAtPoll(unsigned poll) const
{
    return configured_ && !settings_.donePinNever && poll >= std::max(1u, settings_.donePinRisesAtPoll);
}

std::array<uint8_t, kSfrBytes> SimCard::Impl::sfrAsRead(bool pin) const
{
    constexpr size_t kVariantByte = 0;
    constexpr uint8_t kVariantBit = 0x02;
    constexpr size_t kDonePinByte = 8;
    constexpr uint8_t kDonePinBit = 0x80;
    std::array<uint8_t, kSfrBytes> block = sfr_;
    block[kVariantByte] = static_cast<uint8_t>((block[kVariantByte] & ~kVariantBit) |
                                               (settings_.boardVariantBit ? kVariantBit : 0));
    block[kDonePinByte] = static_cast<uint8_t>((block[kDonePinByte] & ~kDonePinBit) | (pin ? kDonePinBit : 0));
    return block;
}

// ---------------------------------------------------------------------------
// Bulk endpoints' work

size_t SimCard::Impl::availableReplyBytes()
{
    if (replyReleaseUs_ != 0 && clock().nowUs() >= replyReleaseUs_) replyReleaseUs_ = 0;
    if (replyReleaseUs_ == 0) return replyBytes();
    return heldFrom_ > replyHead_ ? heldFrom_ - replyHead_ : 0;
}

size_t SimCard::Impl::nextReplyPacket(size_t maxPacket)
{
    size_t packet = availableReplyBytes();
    while (replyEndsHead_ < replyEnds_.size() && replyEnds_[replyEndsHead_] <= replyHead_) ++replyEndsHead_;
    // A hold starts at a reply's first byte, so what is available ends at a
    // reply's last.
    if (!settings_.packReplies && replyEndsHead_ < replyEnds_.size())
        packet = std::min(packet, replyEnds_[replyEndsHead_] - replyHead_);
    return std::min(packet, maxPacket);
}

void SimCard::Impl::dropReplies()
{
    replies_.clear();
    replyEnds_.clear();
    replyEndsHead_ = 0;
    replyHead_ = 0;
    replyReleaseUs_ = 0;
}

void SimCard::Impl::registerCommand(const uint8_t* data, uint32_t length, uint32_t lateByMs)
{
    wire::RegisterCommand cmd;
    if (!data || !wire::decodeRegisterCommand(data, length, cmd)) {
        ++protocolErrors_;
        return;
    }
    if (cmd.write) {
        for (uint32_t i = 0; i < cmd.count; ++i)
            design_->write(regs_, cmd.addressOf(i), wire::loadBe32(cmd.values + i * wire::kWordBytes));
        return;
    }
    const size_t bytes = static_cast<size_t>(cmd.count) * wire::kWordBytes;
    if (replyBytes() + bytes > kMaxQueuedReplyBytes) {
        ++protocolErrors_;
        return;
    }
    if (replyHead_ == replies_.size()) {
        // Nothing left to take, so nothing is held behind the head either.
        dropReplies();
        heldFrom_ = 0;
    }
    const size_t at = replies_.size();
    if (replyBytes() > 0) replyEnds_.push_back(at);
    replies_.resize(at + bytes);
    for (uint32_t i = 0; i < cmd.count; ++i)
        wire::storeBe32(&replies_[at + i * wire::kWordBytes], design_->read(regs_, cmd.addressOf(i)));
    if (lateByMs) {
        // The FIFO keeps its order: what comes behind a held reply waits too.
        const uint64_t release = clock().nowUs() + static_cast<uint64_t>(lateByMs) * 1000u;
        if (availableReplyBytes() == replyBytes()) heldFrom_ = at;  // no hold yet
        if (release > replyReleaseUs_) replyReleaseUs_ = release;
    }
    cv_.notify_all();
}

// A configuration stream begins with the first bytes after power-up, after a
// done-pin poll, or after the endpoint was idle for streamIdleMs; it
// unconfigures the FPGA, which configures once fpgaStreamBytes have arrived.
// Bytes after that, in the same stream, are ignored.
void SimCard::Impl::streamChunk(const uint8_t* data, uint32_t length)
{
    if (length == 0) return;
    if (promStream_) {
        promChunk(data, length);
        return;
    }
    const uint64_t now = clock().nowUs();
    const uint64_t idleUs = static_cast<uint64_t>(settings_.streamIdleMs) * 1000u;
    const bool idle = now < lastChunkEndUs_ || now - lastChunkEndUs_ >= idleUs;
    if (!streamOpen_ || polledSinceChunk_ || idle) startStream();
    polledSinceChunk_ = false;
    streamBytes_ += length;
    if (!configured_ && streamBytes_ >= settings_.fpgaStreamBytes) configure(true);
}

// After an erase request the stream fills that PROM from its start, once the
// erase has reported success; bytes before that or past 4 MiB are refused.
void SimCard::Impl::promChunk(const uint8_t* data, uint32_t length)
{
    PromCells& prom = proms_[promNumber_];
    if (!prom.erased) {
        prom.refusedBytes += length;
        return;
    }
    const size_t take = std::min<size_t>(length, kPromBytes - prom.data.size());
    prom.data.insert(prom.data.end(), data, data + take);
    prom.refusedBytes += length - take;
}

// ---------------------------------------------------------------------------
// Public test interface

SimCard::SimCard(unsigned index) : impl_(std::make_unique<Impl>(index)) {}
SimCard::~SimCard() = default;

SimCard& SimCard::instance()
{
    // Never destroyed: connections and listener threads may outlive static
    // destruction.
    static SimCard* card = new SimCard(0);
    return *card;
}

SimCard& SimCard::card(unsigned index)
{
    if (index == 0) return instance();
    if (index >= kMaxSimCards) throw std::out_of_range("no simulated card " + std::to_string(index));
    // Made at first use (each holds its memories, about 1.2 MiB) and, like
    // card 0, never destroyed.
    static std::mutex mu;
    static std::array<SimCard*, kMaxSimCards> cards{};
    std::lock_guard<std::mutex> lk(mu);
    if (!cards[index]) cards[index] = new SimCard(index);
    return *cards[index];
}

void SimCard::powerCycle()
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->powerUp();
    impl_->cv_.notify_all();
}

SimSettings& SimCard::settings() { return impl_->settings_; }

std::vector<RecordedTransfer> SimCard::transfers() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->records_;
}

void SimCard::clearTransfers()
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->records_.clear();
}

void SimCard::setRecording(bool on)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->recording_ = on;
}

void SimCard::injectFault(const Fault& f)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->faults_.push_back({f, std::max(1u, f.nth)});
}

void SimCard::setPresent(bool present)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->settings_.present = present;
    // Attached again, the card is configured afresh, which clears halts.
    if (present) {
        impl_->plugged_ = true;
        impl_->halted_.fill(false);
    }
    else impl_->dropConnections();
}

void SimCard::unplug()
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->dropConnections();
}

void SimCard::setEndpointLayout(const std::vector<EndpointSpec>& eps)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->layout_ = eps;
}

unsigned SimCard::openConnections() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->openConnections_;
}

bool SimCard::halted(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->halted_[endpointSlot(endpoint)];
}

unsigned SimCard::pendingTransfers(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->pending_[endpointSlot(endpoint)];
}

uint64_t SimCard::finiteWaitEndUs(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->finiteWaitEndUs_[endpointSlot(endpoint)];
}

uint64_t SimCard::nextChangeUs() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->replyReleaseUs_;
}

uint32_t SimCard::fpgaRegister(uint32_t address) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->regs_.get(address & kFpgaAddressMask);
}

void SimCard::setFpgaRegister(uint32_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->regs_.set(address & kFpgaAddressMask, value);
}

unsigned SimCard::protocolErrors() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->protocolErrors_;
}

size_t SimCard::queuedReplyBytes() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->replyBytes();
}

void SimCard::setDesign(std::shared_ptr<FpgaDesign> design)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->design_ = design ? std::move(design) : std::make_shared<Gen3Design>(impl_->settings_);
}

SutStatus SimCard::systemUnderTest() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    auto* design = dynamic_cast<Gen3Design*>(impl_->design_.get());
    return design ? design->systemUnderTest(impl_->regs_) : SutStatus{};
}

bool SimCard::fpgaConfigured() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->configured_;
}

void SimCard::setFpgaConfigured(bool configured)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->streamOpen_ = false;
    if (configured) impl_->configure(true);
    else impl_->unconfigure();
}

unsigned SimCard::donePinPolls() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->donePolls_;
}

uint64_t SimCard::streamBytes() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->streamBytes_;
}

unsigned SimCard::streamsStarted() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->streamsStarted_;
}

unsigned SimCard::configurations() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->configurations_;
}

std::string SimCard::displayText() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->display_;
}

std::vector<uint8_t> SimCard::eeprom(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (address >= kEepromBytes) return {};
    const size_t end = std::min<size_t>(kEepromBytes, static_cast<size_t>(address) + length);
    return std::vector<uint8_t>(impl_->eeprom_.begin() + address, impl_->eeprom_.begin() + end);
}

void SimCard::setEeprom(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    for (size_t i = 0; i < bytes.size() && address + i < kEepromBytes; ++i) impl_->eeprom_[address + i] = bytes[i];
}

std::vector<std::vector<uint8_t>> SimCard::i2cWrites(uint8_t device) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    auto it = impl_->i2c_.find(device);
    return it == impl_->i2c_.end() ? std::vector<std::vector<uint8_t>>{} : it->second.writes;
}

uint8_t SimCard::cpldRegister(unsigned reg) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return reg < kCpldRegisters ? impl_->cpld_[reg] : 0;
}

void SimCard::setCpldRegister(unsigned reg, uint8_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (reg < kCpldRegisters) impl_->cpld_[reg] = value;
}

uint8_t SimCard::xdata(uint16_t address) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->xdata_[address];
}

void SimCard::setXdata(uint16_t address, uint8_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->xdata_[address] = value;
}

std::vector<uint8_t> SimCard::microcontrollerMemory(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (address >= kXdataBytes) return {};
    const size_t end = std::min<size_t>(kXdataBytes, static_cast<size_t>(address) + length);
    return std::vector<uint8_t>(impl_->xdata_.begin() + address, impl_->xdata_.begin() + end);
}

void SimCard::setMicrocontrollerMemory(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    for (size_t i = 0; i < bytes.size() && address + i < kXdataBytes; ++i) impl_->xdata_[address + i] = bytes[i];
}

bool SimCard::cpuHeld() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->cpuHeld_;
}

std::vector<uint8_t> SimCard::flash(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (address >= kFlashBytes) return {};
    const size_t end = std::min<size_t>(kFlashBytes, static_cast<size_t>(address) + length);
    return std::vector<uint8_t>(impl_->flash_.begin() + address, impl_->flash_.begin() + end);
}

void SimCard::setFlash(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    for (size_t i = 0; i < bytes.size() && address + i < kFlashBytes; ++i) impl_->flash_[address + i] = bytes[i];
}

uint8_t SimCard::dataByte(uint8_t address) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->data_[address];
}

void SimCard::setDataByte(uint8_t address, uint8_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->data_[address] = value;
}

std::array<uint8_t, 10> SimCard::sfrBlock() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->sfrAsRead(impl_->donePinAtPoll(impl_->pollsSinceConfig_ + 1));
}

PromState SimCard::prom(uint8_t number) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    PromState out;
    auto it = impl_->proms_.find(number);
    if (it == impl_->proms_.end()) return out;
    out.erases = it->second.erases;
    out.erased = it->second.erased;
    out.ended = it->second.ended;
    out.refusedBytes = it->second.refusedBytes;
    out.data = it->second.data;
    return out;
}

uint32_t SimCard::refClocks() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->refClocks_;
}

void SimCard::raiseInterrupt(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    std::array<uint8_t, kInterruptMessageBytes> message{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), message.size()), message.begin());
    impl_->interrupts_.push_back(message);
    impl_->cv_.notify_all();
}

std::vector<std::vector<uint8_t>> SimCard::loadFpgaData() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->loadFpgaData_;
}

size_t SimCard::queuedInterrupts() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->interrupts_.size();
}

}  // namespace cardsim
