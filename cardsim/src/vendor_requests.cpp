// The firmware's vendor requests: one table by request code and direction.
// A request the table lacks, or a data stage length outside the entry's
// range, is answered with STALL; so is a handler that refuses its wValue or
// wIndex.
#include "card_impl.h"

#include "register_wire.h"

#include <algorithm>
#include <cstring>

namespace cardsim {

namespace {

// Request codes the firmware answers.
constexpr uint8_t kFirmwareLoad = 0xA0;
constexpr uint8_t kFirmwareVersion = 0xA1;
constexpr uint8_t kEeprom = 0xA2;
constexpr uint8_t kXdataByte = 0xA3;
constexpr uint8_t kFlashWriteStart = 0xAA;
constexpr uint8_t kFlashData = 0xAB;
constexpr uint8_t kI2c = 0xAD;
constexpr uint8_t kDataByte = 0xAE;
constexpr uint8_t kLoadFpgaData = 0xAF;
constexpr uint8_t kDisplay = 0xB1;
constexpr uint8_t kIdCodeCount = 0xB3;
constexpr uint8_t kIdCodes = 0xB4;
constexpr uint8_t kPromErase = 0xB5;
constexpr uint8_t kPromProgramEnd = 0xB6;
constexpr uint8_t kCpld = 0xB7;
constexpr uint8_t kSfrBlock = 0xB8;
constexpr uint8_t kRefClocks = 0xB9;
constexpr uint8_t kI2cWriteRead = 0xBA;

constexpr uint32_t kEp0Buffer = 64;         // what the firmware's I2C and display paths take at once
constexpr uint32_t kMaxControlData = 0xFFFF;
constexpr uint8_t kStatusPortDevice = 0x27;
constexpr uint8_t kSelectStatusA = 0x01;
constexpr uint8_t kSelectStatusB = 0x00;
// Status byte A: bits the configuration wiring drives.
constexpr uint8_t kStatusConfigured = 0x01;
constexpr uint8_t kStatusSequence = 0x04;
constexpr uint8_t kStatusError = 0x08;
constexpr uint8_t kStatusWired = kStatusConfigured | kStatusSequence | kStatusError;
// Bit 2 of the status byte along a sequence: the level at the status reads
// that the host's checks S1 to S4 make (reads 2 to 5, read 1 being the
// error-flag check), the other level between S1 and S3.
constexpr unsigned kFirstSequenceRead = 2;
constexpr unsigned kOffLevelRead = 3;
// CPLD register 0: bit 6 cleared = the FPGA is configured by the host; bit 5
// set = the host's configuration sequence is over.
constexpr unsigned kCpldControl = 0;
constexpr uint8_t kCpldHostConfigBit = 0x40;
constexpr uint8_t kCpldDoneBit = 0x20;
constexpr uint8_t kPromBusy = 1;
constexpr uint16_t kCpucsAddress = 0xE600;
constexpr uint8_t kCpucsReset = 0x01;

using Impl = SimCard::Impl;

const Impl::VendorRequest kRequests[] = {
    {kFirmwareLoad, false, 0, kMaxControlData, &Impl::firmwareLoadOut},
    {kFirmwareVersion, true, 4, 4, &Impl::firmwareVersionIn},
    {kEeprom, true, 0, kMaxControlData, &Impl::eepromIn},
    {kEeprom, false, 0, kMaxControlData, &Impl::eepromOut},
    {kXdataByte, true, 1, 1, &Impl::xdataByteIn},
    {kXdataByte, false, 1, 1, &Impl::xdataByteOut},
    {kFlashWriteStart, false, 4, 4, &Impl::flashStartOut},
    {kFlashData, false, kFlashChunkBytes, kFlashChunkBytes, &Impl::flashChunkOut},
    {kFlashData, true, 0, kMaxControlData, &Impl::flashIn},
    {kI2c, true, 1, kEp0Buffer, &Impl::i2cRead},
    {kI2c, false, 1, kEp0Buffer, &Impl::i2cWrite},
    {kDataByte, true, 1, 1, &Impl::dataByteIn},
    {kDataByte, false, 1, 1, &Impl::dataByteOut},
    {kLoadFpgaData, false, 0, kMaxControlData, &Impl::loadFpgaDataOut},
    {kDisplay, false, 4, kEp0Buffer, &Impl::displayOut},
    {kIdCodeCount, true, 1, 1, &Impl::idCountIn},
    {kIdCodes, true, 0, 4 * 255, &Impl::idCodesIn},
    {kPromErase, false, 1, 1, &Impl::promEraseOut},
    {kPromErase, true, 1, 1, &Impl::promEraseIn},
    {kPromProgramEnd, false, 1, 1, &Impl::promEndOut},
    {kCpld, true, 0, kCpldRegisters, &Impl::cpldIn},
    {kCpld, false, 1, 1, &Impl::cpldOut},
    {kSfrBlock, true, kSfrBytes, kSfrBytes, &Impl::sfrIn},
    {kSfrBlock, false, kSfrBytes, kSfrBytes, &Impl::sfrOut},
    {kRefClocks, false, 4, 4, &Impl::refClocksOut},
    {kI2cWriteRead, true, 1, kEp0Buffer, &Impl::i2cWriteRead},
};

uint32_t wideAddress(const SetupPacket& s)
{
    return static_cast<uint32_t>(s.wValue) | (static_cast<uint32_t>(s.wIndex) << 16);
}

}  // namespace

const Impl::VendorRequest* Impl::findRequest(uint8_t code, bool in)
{
    for (const VendorRequest& r : kRequests)
        if (r.code == code && r.in == in) return &r;
    return nullptr;
}

// 0xAE: one byte of the 256-byte DATA memory at wValue.
bool Impl::dataByteIn(const SetupPacket& s, uint8_t* d, uint32_t&)
{
    if (s.wValue >= kDataBytes) return false;
    d[0] = data_[s.wValue];
    return true;
}

bool Impl::dataByteOut(const SetupPacket& s, uint8_t* d, uint32_t&)
{
    if (s.wValue >= kDataBytes) return false;
    data_[s.wValue] = d[0];
    return true;
}

// 0xA3: one byte of XDATA at wValue.
bool Impl::xdataByteIn(const SetupPacket& s, uint8_t* d, uint32_t&)
{
    d[0] = xdata_[s.wValue];
    return true;
}

bool Impl::xdataByteOut(const SetupPacket& s, uint8_t* d, uint32_t&)
{
    xdata_[s.wValue] = d[0];
    return true;
}

// 0xB8 in: the SFR block; every read is a done-pin poll.
bool Impl::sfrIn(const SetupPacket&, uint8_t* d, uint32_t&)
{
    ++donePolls_;
    polledSinceChunk_ = true;
    if (configured_) ++pollsSinceConfig_;
    const auto block = sfrAsRead(donePinAtPoll(pollsSinceConfig_));
    std::memcpy(d, block.data(), block.size());
    return true;
}

bool Impl::sfrOut(const SetupPacket&, uint8_t* d, uint32_t&)
{
    std::memcpy(sfr_.data(), d, sfr_.size());
    return true;
}

// 0xB1: the display keeps the last text as sent.
bool Impl::displayOut(const SetupPacket&, uint8_t* d, uint32_t& n)
{
    display_.assign(reinterpret_cast<const char*>(d), n);
    return true;
}

// 0xAF out: bytes for the FPGA; kept as they came, nothing else happens.
bool Impl::loadFpgaDataOut(const SetupPacket&, uint8_t* d, uint32_t& n)
{
    // Kept for tests only (recording on): a long session must stay flat.
    if (!recording_) return true;
    if (n) loadFpgaData_.emplace_back(d, d + n);
    else loadFpgaData_.emplace_back();
    return true;
}

// 0xAD out: an I2C write to the device in wValue's low byte.
bool Impl::i2cWrite(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    const uint8_t device = static_cast<uint8_t>(s.wValue & 0xFF);
    I2cDevice& dev = i2c(device);
    if (recording_) dev.writes.emplace_back(d, d + n);  // for tests only, like every record
    if (device == kStatusPortDevice) {
        if (d[0] == kSelectStatusA) statusSelectsA_ = true;
        else if (d[0] == kSelectStatusB) statusSelectsA_ = false;
        return true;
    }
    dev.pointer = d[0];
    for (uint32_t i = 1; i < n; ++i) dev.registers[dev.pointer++] = d[i];
    return true;
}

// 0xAD in: an I2C read; the status port repeats its selected byte.
bool Impl::i2cRead(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    const uint8_t device = static_cast<uint8_t>(s.wValue & 0xFF);
    if (device == kStatusPortDevice) {
        std::fill_n(d, n, statusSelectsA_ ? statusByteA() : settings_.statusByteB);
        return true;
    }
    I2cDevice& dev = i2c(device);
    for (uint32_t i = 0; i < n; ++i) d[i] = dev.registers[dev.pointer++];
    return true;
}

// 0xBA in: writes the register number in wIndex's low byte, then reads.
bool Impl::i2cWriteRead(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    uint8_t reg = static_cast<uint8_t>(s.wIndex & 0xFF);
    uint32_t one = 1;
    i2cWrite(s, &reg, one);
    return i2cRead(s, d, n);
}

// 0xB9: the setting comes split over wValue/wIndex and whole in the data
// stage, least significant byte first; the two must agree.
bool Impl::refClocksOut(const SetupPacket& s, uint8_t* d, uint32_t&)
{
    const uint32_t fromData = static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
                              (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24);
    if (fromData != wideAddress(s)) return false;
    refClocks_ = fromData;
    return true;
}

// 0xA2: EEPROM at wValue | wIndex << 16; the range must lie in 64 KiB.
bool Impl::eepromIn(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    const uint32_t at = wideAddress(s);
    if (static_cast<uint64_t>(at) + n > kEepromBytes) return false;
    if (n) std::memcpy(d, &eeprom_[at], n);
    return true;
}

bool Impl::eepromOut(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    const uint32_t at = wideAddress(s);
    if (static_cast<uint64_t>(at) + n > kEepromBytes) return false;
    if (n) std::memcpy(&eeprom_[at], d, n);
    return true;
}

// 0xB7 in: the first wLength CPLD registers.
bool Impl::cpldIn(const SetupPacket&, uint8_t* d, uint32_t& n)
{
    std::copy_n(cpld_.begin(), n, d);
    return true;
}

// 0xB7 out: wValue = register << 8 | value; the data byte is not looked at.
// A write of register 0 with bit 6 clear (re)starts the host configuration,
// except the write that newly sets bit 5: that one ends the sequence.
bool Impl::cpldOut(const SetupPacket& s, uint8_t*, uint32_t&)
{
    const unsigned reg = s.wValue >> 8;
    if (reg >= kCpldRegisters) return false;
    const uint8_t value = static_cast<uint8_t>(s.wValue & 0xFF);
    const bool newlyDone = (value & kCpldDoneBit) && !(cpld_[reg] & kCpldDoneBit);
    cpld_[reg] = value;
    if (reg == kCpldControl && !(value & kCpldHostConfigBit) && !newlyDone) restartConfiguration();
    return true;
}

// The FPGA goes back to waiting for a configuration; the CPLD drops its done
// bit (so that the sequence's last write sets it anew) and the status wiring
// starts the sequence over, error flag clear.
void Impl::restartConfiguration()
{
    unconfigure();
    streamOpen_ = false;
    cpld_[kCpldControl] &= static_cast<uint8_t>(~kCpldDoneBit);
    configSequence_ = true;
    configStatusReads_ = 0;
}

// Status byte A: revision and other bits from the settings, bits 3, 2 and 0
// from the configuration wiring.
uint8_t Impl::statusByteA()
{
    uint8_t a = static_cast<uint8_t>(settings_.statusByteA & ~kStatusWired);
    if (configured_) a |= kStatusConfigured;
    if (!configSequence_) return a;
    const unsigned read = ++configStatusReads_;
    if (read == kFirstSequenceRead || read > kOffLevelRead) a |= kStatusSequence;
    if (settings_.statusGlitchAtRead != 0 && read == settings_.statusGlitchAtRead) a ^= kStatusWired;
    return a;
}

// 0xB5 out: starts erasing the PROM in the data byte; the stream on 0x08
// fills that PROM from now until 0xB6.
bool Impl::promEraseOut(const SetupPacket&, uint8_t* d, uint32_t&)
{
    PromCells& prom = proms_[d[0]];
    prom.data.clear();
    ++prom.erases;
    prom.statusReads = 0;
    prom.erased = false;
    prom.ended = false;
    promNumber_ = d[0];
    promErased_ = true;
    promStream_ = true;
    streamOpen_ = false;
    return true;
}

// 0xB5 in: the status of the last erase: 1 until its promErasePolls-th read,
// then the final status (promEraseStatus; 1 never ends). No erase yet: 0.
bool Impl::promEraseIn(const SetupPacket&, uint8_t* d, uint32_t&)
{
    if (!promErased_) {
        d[0] = 0;
        return true;
    }
    PromCells& prom = proms_[promNumber_];
    if (prom.statusReads < std::max(1u, settings_.promErasePolls)) ++prom.statusReads;
    const bool over = prom.statusReads >= std::max(1u, settings_.promErasePolls);
    d[0] = over ? settings_.promEraseStatus : kPromBusy;
    if (over && d[0] == 0) prom.erased = true;
    return true;
}

// 0xB6 out: ends the PROM stream; the data byte is not looked at. The stream
// on 0x08 goes to the FPGA again.
bool Impl::promEndOut(const SetupPacket&, uint8_t*, uint32_t&)
{
    if (promStream_) proms_[promNumber_].ended = true;
    promStream_ = false;
    streamOpen_ = false;
    return true;
}

bool Impl::idCountIn(const SetupPacket&, uint8_t* d, uint32_t&)
{
    d[0] = static_cast<uint8_t>(std::min<size_t>(settings_.idCodes.size(), 255));
    return true;
}

// 0xB4: exactly all codes, each most significant byte first.
bool Impl::idCodesIn(const SetupPacket&, uint8_t* d, uint32_t& n)
{
    const size_t count = std::min<size_t>(settings_.idCodes.size(), 255);
    if (n != count * wire::kWordBytes) return false;
    for (size_t i = 0; i < count; ++i) wire::storeBe32(d + i * wire::kWordBytes, settings_.idCodes[i]);
    return true;
}

// 0xA0: the chip's own memory load, answered also while the 8051 is held
// in reset; a write to CPUCS holds or releases it.
bool Impl::firmwareLoadOut(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    if (static_cast<uint32_t>(s.wValue) + n > kXdataBytes) return false;
    if (n) std::memcpy(&xdata_[s.wValue], d, n);
    if (s.wValue <= kCpucsAddress && kCpucsAddress < s.wValue + n)
        cpuHeld_ = (xdata_[kCpucsAddress] & kCpucsReset) != 0;
    return true;
}

// 0xAA: a flash write of the big-endian length in the data stage starts at
// wValue | wIndex << 16; the whole range must lie in the flash. It replaces
// any write still under way.
bool Impl::flashStartOut(const SetupPacket& s, uint8_t* d, uint32_t&)
{
    const uint32_t at = wideAddress(s);
    const uint32_t length = wire::loadBe32(d);
    if (static_cast<uint64_t>(at) + length > kFlashBytes) return false;
    flashWriteNext_ = at;
    flashWriteLeft_ = length;
    return true;
}

// 0xAB out: the next 2048-byte chunk of the announced write, carrying its
// own address in wValue | wIndex << 16. Bytes past the announced length are
// fill and not written. A chunk nobody announced, or at another address, is
// refused.
bool Impl::flashChunkOut(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    if (flashWriteLeft_ == 0 || wideAddress(s) != flashWriteNext_) return false;
    const uint32_t take = std::min(flashWriteLeft_, n);
    std::memcpy(&flash_[flashWriteNext_], d, take);
    flashWriteNext_ += take;
    flashWriteLeft_ -= take;
    return true;
}

// 0xAB in: flash from wValue | wIndex << 16; the range must lie in the flash.
bool Impl::flashIn(const SetupPacket& s, uint8_t* d, uint32_t& n)
{
    const uint32_t at = wideAddress(s);
    if (static_cast<uint64_t>(at) + n > kFlashBytes) return false;
    if (n) std::memcpy(d, &flash_[at], n);
    return true;
}

bool Impl::firmwareVersionIn(const SetupPacket&, uint8_t* d, uint32_t&)
{
    wire::storeBe32(d, settings_.firmwareVersion);
    return true;
}

}  // namespace cardsim
