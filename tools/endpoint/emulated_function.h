// One PCI function answering configuration requests from its register model,
// as the system under test sees it over the link.
//
// - A configuration read gets a CplD with the whole dword. Its byte enables
//   are not applied: bytes that are not enabled are don't-care for the
//   requester, and reads have no side effects here, so every read returns
//   the register's four bytes.
// - A configuration write changes the enabled bytes through the register
//   model and gets a Cpl with status success.
// - The first type 0 request fixes the device (bus and device number) the
//   function belongs to. Only function 0 of that device answers; other
//   functions and devices, type 1 requests, registers beyond the space and
//   requests that are not well-formed configuration requests (Length other
//   than 1, Last DW BE set, a write without data) get a Cpl with status
//   Unsupported Request.
// - Every completion names the request's target as completer and carries the
//   request's requester ID and tag.
#ifndef KEL_ENDPOINT_EMULATED_FUNCTION_H
#define KEL_ENDPOINT_EMULATED_FUNCTION_H

#include "register_model.h"
#include "tlp.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace kelendpoint {

struct ServiceCounts {
    uint64_t reads = 0;        // configuration reads answered with data
    uint64_t writes = 0;       // configuration writes carried out
    uint64_t unsupported = 0;  // requests answered with Unsupported Request
};

class EmulatedFunction {
public:
    explicit EmulatedFunction(RegisterModel model) : model_(std::move(model)) {}

    // The completion for the request in `words` (`byteLength` bytes as the
    // BIOS delivered them).
    tlp::Completion answer(const uint32_t* words, size_t byteLength);

    const ServiceCounts& counts() const { return counts_; }
    const RegisterModel& model() const { return model_; }
    // Bus and device of the first type 0 request (function bits 0), once seen.
    std::optional<uint16_t> device() const { return device_; }

private:
    tlp::Completion unsupported(const tlp::Request& request, uint16_t completerId);

    RegisterModel model_;
    ServiceCounts counts_;
    std::optional<uint16_t> device_;
};

}  // namespace kelendpoint

#endif
