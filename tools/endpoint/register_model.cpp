#include "register_model.h"

#include <utility>

namespace kelendpoint {

namespace {

// Header registers.
constexpr uint32_t kCommand = 0x04;  // with Status at 0x06 in the same dword
constexpr uint32_t kCacheLineSize = 0x0C;  // with latency timer 0x0D, header type 0x0E
constexpr uint32_t kHeaderType = 0x0E;
constexpr uint8_t kHeaderTypeLayoutMask = 0x7F;
constexpr uint32_t kFirstBar = 0x10;
constexpr uint32_t kInterruptLine = 0x3C;

constexpr uint8_t kType0 = 0;
constexpr uint8_t kType1 = 1;
constexpr uint8_t kType2 = 2;
constexpr uint32_t kType0BarEnd = 0x28;
constexpr uint32_t kType0Rom = 0x30;
constexpr uint32_t kType1BarEnd = 0x18;
constexpr uint32_t kType1Rom = 0x38;
constexpr uint32_t kType2BarEnd = 0x14;

// Type 1 registers.
constexpr uint32_t kBusNumbers = 0x18;  // primary, secondary, subordinate, secondary latency timer
constexpr uint32_t kIoWindow = 0x1C;    // I/O base, I/O limit, secondary status
constexpr uint32_t kMemoryWindow = 0x20;
constexpr uint32_t kPrefetchWindow = 0x24;
constexpr uint32_t kPrefetchBaseUpper = 0x28;
constexpr uint32_t kPrefetchLimitUpper = 0x2C;
constexpr uint32_t kIoUpper = 0x30;
constexpr uint32_t kBridgeControl = 0x3C;  // bits 31..16 of the interrupt dword

// Masks, as register values of the dword at the offset named.
constexpr uint32_t kCommandWritable = 0x0547;   // I/O, memory, bus master, parity, SERR#, INTx disable
constexpr uint32_t kStatusClearOnOne = 0xF9000000;  // Status bits 15..11 and 8, at 0x06
constexpr uint32_t kCacheLineAndLatency = 0x0000FFFF;
constexpr uint32_t kInterruptLineWritable = 0x000000FF;
constexpr uint32_t kIoWindowWritable = 0x0000F0F0;  // upper nibbles of base and limit
constexpr uint32_t kSecondaryStatusClearOnOne = 0xF9000000;  // at 0x1E, the same bits as Status
constexpr uint32_t kWindowWritable = 0xFFF0FFF0;  // bits 15..4 of base and limit
constexpr uint32_t kBridgeControlWritable = 0x005F0000;  // parity, SERR#, ISA, VGA, VGA16, secondary reset
constexpr uint8_t kWindowKindMask = 0x0F;
constexpr uint8_t kWindowWide = 0x01;  // 32-bit I/O window, 64-bit prefetchable window: upper halves exist

// BARs.
constexpr uint32_t kBarIo = 0x1;
constexpr uint32_t kMemoryBarTypeShift = 1;
constexpr uint32_t kMemoryBarTypeMask = 0x3;
constexpr uint32_t kMemoryBarType64 = 0x2;
constexpr uint32_t kMemoryBarFlags = 0xF;
constexpr uint32_t kIoBarFlags = 0x3;
constexpr uint32_t kRomAddressMask = 0xFFFFF800;
constexpr uint32_t kRomEnable = 0x1;

// The largest power of two that divides `address`, within [min, max].
uint64_t sizeFromAlignment(uint64_t address, uint64_t min, uint64_t max)
{
    if (address == 0) return max;
    const uint64_t lowest = address & (~address + 1);
    if (lowest < min) return min;
    if (lowest > max) return max;
    return lowest;
}

}  // namespace

RegisterModel::RegisterModel(std::vector<uint8_t> space)
    : bytes_(std::move(space)), writable_(bytes_.size(), 0), clearOnOne_(bytes_.size(), 0)
{
    if (bytes_.size() > kHeaderType) headerType_ = bytes_[kHeaderType] & kHeaderTypeLayoutMask;

    setWritable(kCommand, kCommandWritable);
    setClearOnOne(kCommand, kStatusClearOnOne);
    setWritable(kCacheLineSize, kCacheLineAndLatency);
    setWritable(kInterruptLine, kInterruptLineWritable);

    switch (headerType_) {
    case kType0:
        addBars(kFirstBar, kType0BarEnd);
        addRom(kType0Rom);
        break;
    case kType1:
        addBars(kFirstBar, kType1BarEnd);
        addRom(kType1Rom);
        addBridgeRegisters();
        break;
    case kType2:
        addBars(kFirstBar, kType2BarEnd);
        break;
    default:
        break;  // an unknown layout keeps only the registers every layout has
    }
}

uint32_t RegisterModel::dword(uint32_t offset) const
{
    if (!contains(offset)) return 0;
    return static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes_[offset + 2]) << 16 | static_cast<uint32_t>(bytes_[offset + 3]) << 24;
}

uint32_t RegisterModel::read(uint32_t offset) const { return dword(offset); }

void RegisterModel::write(uint32_t offset, uint8_t byteEnables, uint32_t value)
{
    if (!contains(offset)) return;
    for (unsigned b = 0; b < 4; ++b) {
        if ((byteEnables >> b & 1u) == 0) continue;
        const uint8_t in = static_cast<uint8_t>(value >> (8 * b));
        uint8_t& reg = bytes_[offset + b];
        const uint8_t rw = writable_[offset + b];
        reg = static_cast<uint8_t>((reg & ~rw) | (in & rw));
        reg = static_cast<uint8_t>(reg & ~(in & clearOnOne_[offset + b]));
    }
}

void RegisterModel::setWritable(uint32_t offset, uint32_t mask)
{
    if (!contains(offset)) return;
    for (unsigned b = 0; b < 4; ++b) writable_[offset + b] |= static_cast<uint8_t>(mask >> (8 * b));
}

void RegisterModel::setClearOnOne(uint32_t offset, uint32_t mask)
{
    if (!contains(offset)) return;
    for (unsigned b = 0; b < 4; ++b) clearOnOne_[offset + b] |= static_cast<uint8_t>(mask >> (8 * b));
}

void RegisterModel::addBars(uint32_t first, uint32_t end)
{
    for (uint32_t offset = first; offset < end && contains(offset); offset += 4) {
        const uint32_t value = dword(offset);
        if (value == 0) continue;  // not implemented
        if ((value & kBarIo) != 0) {
            const uint64_t size = sizeFromAlignment(value & ~kIoBarFlags, kMinIoBarBytes, kMaxIoBarBytes);
            setWritable(offset, ~static_cast<uint32_t>(size - 1) & ~kIoBarFlags);
            bars_.push_back({offset, BarKind::Io, size});
            continue;
        }
        const bool is64 = ((value >> kMemoryBarTypeShift) & kMemoryBarTypeMask) == kMemoryBarType64 &&
                          offset + 4 < end && contains(offset + 4);
        uint64_t address = value & ~kMemoryBarFlags;
        if (is64) address |= static_cast<uint64_t>(dword(offset + 4)) << 32;
        const uint64_t size = sizeFromAlignment(address, kMinMemoryBarBytes, kMaxMemoryBarBytes);
        setWritable(offset, ~static_cast<uint32_t>(size - 1) & ~kMemoryBarFlags);
        bars_.push_back({offset, is64 ? BarKind::Memory64 : BarKind::Memory32, size});
        if (is64) {
            setWritable(offset + 4, 0xFFFFFFFFu);
            offset += 4;
        }
    }
}

void RegisterModel::addRom(uint32_t offset)
{
    const uint32_t value = dword(offset);
    if (value == 0) return;
    const uint64_t size = sizeFromAlignment(value & kRomAddressMask, kMinRomBytes, kMaxRomBytes);
    setWritable(offset, (~static_cast<uint32_t>(size - 1) & kRomAddressMask) | kRomEnable);
    bars_.push_back({offset, BarKind::Rom, size});
}

void RegisterModel::addBridgeRegisters()
{
    setWritable(kBusNumbers, 0xFFFFFFFFu);
    setWritable(kIoWindow, kIoWindowWritable);
    setClearOnOne(kIoWindow, kSecondaryStatusClearOnOne);
    setWritable(kMemoryWindow, kWindowWritable);
    setWritable(kPrefetchWindow, kWindowWritable);
    if (contains(kPrefetchWindow) && (bytes_[kPrefetchWindow] & kWindowKindMask) == kWindowWide) {
        setWritable(kPrefetchBaseUpper, 0xFFFFFFFFu);
        setWritable(kPrefetchLimitUpper, 0xFFFFFFFFu);
    }
    if (contains(kIoWindow) && (bytes_[kIoWindow] & kWindowKindMask) == kWindowWide) {
        setWritable(kIoUpper, 0xFFFFFFFFu);
    }
    setWritable(kBridgeControl, kBridgeControlWritable);
}

}  // namespace kelendpoint
