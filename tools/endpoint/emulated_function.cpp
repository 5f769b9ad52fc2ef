#include "emulated_function.h"

namespace kelendpoint {

namespace {

constexpr uint16_t kConfigLength = 1;
constexpr uint8_t kConfigLastBe = 0;

}  // namespace

tlp::Completion EmulatedFunction::unsupported(const tlp::Request& request, uint16_t completerId)
{
    ++counts_.unsupported;
    return tlp::makeCompletion(request, completerId, tlp::CompletionStatus::UnsupportedRequest);
}

tlp::Completion EmulatedFunction::answer(const uint32_t* words, size_t byteLength)
{
    tlp::Request request;
    if (!tlp::decodeRequest(words, byteLength, request)) return unsupported(request, device_.value_or(0));

    const bool read = tlp::isConfigRead(request.fmtType);
    const bool write = tlp::isConfigWrite(request.fmtType);
    if (!read && !write) return unsupported(request, device_.value_or(0));

    const uint16_t target = request.targetId;
    if (!tlp::isType0(request.fmtType)) return unsupported(request, target);
    if (request.length != kConfigLength || request.lastBe != kConfigLastBe || (write && !request.hasData)) {
        return unsupported(request, target);
    }

    const uint16_t device = static_cast<uint16_t>(target & ~tlp::kFunctionMask);
    if (!device_) device_ = device;
    if (device != *device_ || (target & tlp::kFunctionMask) != 0) return unsupported(request, target);
    if (!model_.contains(request.registerOffset)) return unsupported(request, target);

    if (read) {
        ++counts_.reads;
        return tlp::makeCompletionWithData(request, target, model_.read(request.registerOffset));
    }
    model_.write(request.registerOffset, request.firstBe, request.data);
    ++counts_.writes;
    return tlp::makeCompletion(request, target, tlp::CompletionStatus::Success);
}

}  // namespace kelendpoint
