// The card's register map as the BIOS uses it: word addresses in the FPGA's
// register space (the byte address is four times the word address).
#ifndef KELBIOS_REGISTER_MAP_H
#define KELBIOS_REGISTER_MAP_H

#include <cstdint>

namespace kelbios::reg {

constexpr uint32_t FPGA_VERSION = 0x000000;              // 31..24 major, 23..16 minor
constexpr uint32_t INTERRUPT_CONTROL_A = 0x00000B;       // written 1
constexpr uint32_t SETTINGS_DONE = 0x00001F;             // written 1 when it reads 0
constexpr uint32_t TX_OUTPUT_VOLTAGE = 0x000022;         // 0..7
constexpr uint32_t TX_PREEMPHASIS_PRETAP = 0x000023;     // -15..15 stored + 16
constexpr uint32_t TX_PREEMPHASIS_FIRSTPOST = 0x000024;  // 0..31
constexpr uint32_t TX_PREEMPHASIS_SECONDPOST = 0x000025; // -15..15 stored + 16
constexpr uint32_t COMPLETION_TIMEOUT = 0x010001;        // written 0x7FF
constexpr uint32_t RECEIVER_DETECT_LANES = 0x020000;     // bit n = lane n
constexpr uint32_t CAPABLE_LINK_WIDTH = 0x020001;        // 20..16 lanes
constexpr uint32_t LINK_SPEED = 0x020002;                // 31..29 setting; 23..21 current; 20..16 width
constexpr uint32_t LINK_CONTROL = 0x020003;              // 11 force idle, 10 train, 9 set after link-up
constexpr uint32_t LINK_STATUS = 0x02000E;               // 27..26 link state, 3 = up
constexpr uint32_t TX_PRESET = 0x020028;                 // 3..0
constexpr uint32_t TX_CURSOR_COEFF = 0x020029;           // 21..16 pre, 13..8 data, 5..0 post
constexpr uint32_t FC_UPDATE_PERIOD = 0x050002;          // written 25
constexpr uint32_t CREDIT_A0 = 0x05000F;                 // CREDIT_A0..A5
constexpr uint32_t CREDIT_B0 = 0x050015;                 // CREDIT_B0..B5
constexpr uint32_t RESEND_PERIOD = 0x05001F;             // written 0x20
constexpr uint32_t INTERRUPT_CONTROL_B = 0x100000;       // written 0
constexpr uint32_t INTERRUPT_CONTROL_C = 0x100002;       // written 0
constexpr uint32_t REPLAY_TIMER = 0x1D0000;              // written 0x186A0000
constexpr uint32_t CFG_ACCESS_CONTROL = 0x1F2029;        // 0 software mode, 1 send completion
constexpr uint32_t CFG_REQUEST_STATUS = 0x1F202A;        // 0 request waiting
constexpr uint32_t CFG_REQUEST_WORD0 = 0x1F202B;         // ..WORD3 at 0x1F202E
constexpr uint32_t CFG_COMPLETION_WORD0 = 0x1F202F;      // one register per word onward
constexpr uint32_t CFG_ERROR_STATUS = 0x1F2040;          // 0 completion time-out error, 11..4 tag
constexpr uint32_t CFG_COMPLETION_TIME = 0x1F2041;       // 8 ns units
constexpr uint32_t CFG_REQUEST_INTERVAL = 0x1F2042;      // 8 ns units

constexpr unsigned kCreditRegisters = 6;
// The completion words end where the error and timing registers begin.
constexpr unsigned kCompletionWords = CFG_ERROR_STATUS - CFG_COMPLETION_WORD0;
constexpr unsigned kRequestWords = 4;

// Fields.
constexpr uint32_t kLinkSpeedSettingMask = 0xE0000000u;  // LINK_SPEED 31..29
constexpr uint32_t kLinkSpeedGen1 = 0x20000000u;         // 001
constexpr uint32_t kLinkSpeedGen2 = 0x60000000u;         // 011
constexpr uint32_t kLinkSpeedGen3 = 0xE0000000u;         // 111
constexpr uint32_t kCurrentSpeed8GT = 1u << 23;
constexpr uint32_t kCurrentSpeed5GT = 1u << 22;
constexpr uint32_t kCurrentSpeed2_5GT = 1u << 21;
constexpr unsigned kLinkWidthShift = 16;                 // LINK_SPEED and CAPABLE_LINK_WIDTH 20..16
constexpr uint32_t kLinkWidthMask = 0x1F;
constexpr uint32_t kLinkControlForceIdle = 0x800;
constexpr uint32_t kLinkControlStartTraining = 0x400;
constexpr uint32_t kLinkControlLinkUpBit = 0x200;
constexpr unsigned kLinkStateShift = 26;                 // LINK_STATUS 27..26
constexpr uint32_t kLinkStateUp = 3;
constexpr uint32_t kTxPresetMask = 0xF;
constexpr uint32_t kSoftwareMode = 0x1;                  // CFG_ACCESS_CONTROL bit 0
constexpr uint32_t kSendCompletion = 0x2;                // CFG_ACCESS_CONTROL bit 1
constexpr uint32_t kRequestWaiting = 0x1;                // CFG_REQUEST_STATUS bit 0
constexpr uint32_t kCompletionTimeoutError = 0x1;        // CFG_ERROR_STATUS bit 0
constexpr unsigned kTagShift = 4;                        // CFG_ERROR_STATUS 11..4
constexpr uint32_t kTagMask = 0xFF;
constexpr float kCounterPeriodNs = 8.0f;                 // CFG_COMPLETION_TIME, CFG_REQUEST_INTERVAL

}  // namespace kelbios::reg

#endif
