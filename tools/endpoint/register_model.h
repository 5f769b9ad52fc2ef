// The registers of the emulated function: the loaded space, and per bit
// whether a configuration write may change it. Everything is read-only
// except what the header layout makes writable:
//
//   all layouts   Command 0x04 (I/O, memory, bus master, parity error
//                 response, SERR#, interrupt disable), cache line size 0x0C,
//                 latency timer 0x0D, interrupt line 0x3C; Status 0x06 bits
//                 15..11 and 8 are cleared by writing 1
//   type 0        BARs 0x10..0x24, expansion ROM 0x30
//   type 1        BARs 0x10, 0x14, expansion ROM 0x38, bus numbers and
//                 secondary latency timer 0x18..0x1B, I/O, memory and
//                 prefetchable windows, bridge control 0x3E; secondary status
//                 0x1E clears like Status
//   type 2        socket registers BAR 0x10
//
// BAR sizes. A dump shows where a BAR was placed, not how large it is, so
// each BAR gets the largest power of two its address is aligned to (a BAR's
// address is always a multiple of its size): memory 16 bytes to 256 MiB, I/O
// 4 to 256 bytes, expansion ROM 2 KiB to 16 MiB; an address of 0 gives the
// largest. Writing all ones then reads back the size mask, and writing the
// address back restores the dump exactly. A BAR that reads 0 is not
// implemented: it reads 0 and ignores writes. The upper half of a 64-bit BAR
// is writable as a whole.
#ifndef KEL_ENDPOINT_REGISTER_MODEL_H
#define KEL_ENDPOINT_REGISTER_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelendpoint {

constexpr uint64_t kMinMemoryBarBytes = 16;
constexpr uint64_t kMaxMemoryBarBytes = 256u << 20;
constexpr uint64_t kMinIoBarBytes = 4;
constexpr uint64_t kMaxIoBarBytes = 256;
constexpr uint64_t kMinRomBytes = 2048;
constexpr uint64_t kMaxRomBytes = 16u << 20;

class RegisterModel {
public:
    enum class BarKind { Memory32, Memory64, Io, Rom };
    struct Bar {
        uint32_t offset;  // of the BAR (the lower half for 64-bit)
        BarKind kind;
        uint64_t size;
    };

    // `space` holds a whole number of dwords (256 or 4096 bytes in practice).
    explicit RegisterModel(std::vector<uint8_t> space);

    size_t size() const { return bytes_.size(); }
    // True when the dword at `offset` (a multiple of 4) lies inside the space.
    bool contains(uint32_t offset) const
    {
        return offset % 4 == 0 && bytes_.size() >= 4 && offset <= bytes_.size() - 4;
    }

    // The dword at `offset` as a register value: the byte at offset + 0 in
    // bits 7..0. `offset` must satisfy contains().
    uint32_t read(uint32_t offset) const;
    // Writes the bytes of `value` whose enable bit is set (bit b: offset + b).
    void write(uint32_t offset, uint8_t byteEnables, uint32_t value);

    // The implemented BARs in address order.
    const std::vector<Bar>& bars() const { return bars_; }
    uint8_t headerType() const { return headerType_; }

private:
    void setWritable(uint32_t offset, uint32_t mask);
    void setClearOnOne(uint32_t offset, uint32_t mask);
    void addBars(uint32_t first, uint32_t end);
    void addRom(uint32_t offset);
    void addBridgeRegisters();
    uint32_t dword(uint32_t offset) const;

    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> writable_;
    std::vector<uint8_t> clearOnOne_;
    std::vector<Bar> bars_;
    uint8_t headerType_ = 0;
};

}  // namespace kelendpoint

#endif
