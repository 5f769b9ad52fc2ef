// FPGA register access: one command (and for reads one reply) per register.
#include "QuorUsb.h"
#include "device_internal.h"
#include "kit/connection.h"
#include "library_log.h"
#include "platform/clock.h"
#include "register_command.h"
#include "reply_drain.h"

#include <mutex>

namespace regcmd = quor::regcmd;

namespace {

// A transfer is slow from 21 ms on.
constexpr uint32_t kSlowTransferMs = 20;

int32_t checkRun(const void* data, uint32_t count, uint32_t address)
{
    if (count == 0 || !data) return QUOR_ERR_PARAMETER;
    if (!regcmd::runFits(address, count)) return QUOR_ERR_PARAMETER;
    return QUOR_OK;
}

// One transfer, timed; a slow one leaves `slowLine` in the library log
// whether or not it succeeded. True when exactly `length` bytes moved.
bool timedTransfer(UsbEndpoint* ep, void* buffer, uint32_t length, const char* slowLine)
{
    const uint32_t start = quor::platform::tickMs();
    uint32_t moved = length;
    const bool ok = ep->transfer(static_cast<uint8_t*>(buffer), moved);
    const uint32_t taken = quor::platform::tickMs() - start;
    if (taken > kSlowTransferMs) quor::libraryLogLine(slowLine, static_cast<int32_t>(start), static_cast<int>(taken));
    return ok && moved == length;
}

}  // namespace

int32_t CQuorUSBDevice::readFpga(uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed)
{
    if (int32_t check = checkRun(data, count, address)) return check;
    OperationScope scope(*this);
    if (!scope.admitted() || !isOpen()) return QUOR_ERR_NOT_OPEN;
    quor::kit::Connection& connection = *kitConnection();

    for (uint32_t i = 0; i < count; ++i) {
        if (scope.closing()) return QUOR_ERR_TRANSFER;
        uint32_t command[regcmd::kReadCommandWords];
        regcmd::packRead(command, fixed != 0, address);

        UsbEndpoint* out = quor::bulkEndpointAt(endpointList, regcmd::kCommandEndpointIndex, regcmd::kCommandEndpoint);
        if (!out) return QUOR_ERR_ENDPOINT;

        // Command and reply are one unit on the connection: another holder's
        // read cannot take this reply, nor this read another's.
        std::lock_guard<std::mutex> exchange(connection.exchangeLock());
        UsbEndpoint* in = quor::bulkEndpointAt(endpointList, regcmd::kReplyEndpointIndex, regcmd::kReplyEndpoint);
        // A reply left over from an exchange that did not end whole would be
        // taken for this one's.
        if (in && connection.unsettled(regcmd::kReplyEndpoint) && !quor::drainReplies(connection, *in))
            return QUOR_ERR_TRANSFER;

        if (!timedTransfer(out, command, sizeof command,
                           "readFPGA:XferData,EP4OUT ***ERROR***, current time = %1dms  time taken = %d ms\n")) {
            // The card may have taken the command all the same.
            connection.markUnsettled(regcmd::kReplyEndpoint);
            return QUOR_ERR_TRANSFER;
        }

        if (!in) return QUOR_ERR_ENDPOINT;
        if (!timedTransfer(in, &data[i], regcmd::kReplyBytes,
                           "readFPGA:XferData,EP2IN ***ERROR***, current time = %1dms  time taken = %d ms\n")) {
            connection.markUnsettled(regcmd::kReplyEndpoint);
            return QUOR_ERR_TRANSFER;
        }
        swapBigEndianWords(1, &data[i]);

        if (!fixed) ++address;
    }
    return QUOR_OK;
}

int32_t CQuorUSBDevice::writeFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed)
{
    if (int32_t check = checkRun(data, count, address)) return check;
    OperationScope scope(*this);
    if (!scope.admitted() || !isOpen()) return QUOR_ERR_NOT_OPEN;
    quor::kit::Connection& connection = *kitConnection();

    for (uint32_t i = 0; i < count; ++i) {
        if (scope.closing()) return QUOR_ERR_TRANSFER;
        uint32_t command[regcmd::kWriteCommandWords];
        regcmd::packWrite(command, fixed != 0, address, data[i]);

        UsbEndpoint* out = quor::bulkEndpointAt(endpointList, regcmd::kCommandEndpointIndex, regcmd::kCommandEndpoint);
        if (!out) return QUOR_ERR_ENDPOINT;
        // One command at a time on the command endpoint, and never between
        // another holder's read command and its reply.
        std::lock_guard<std::mutex> exchange(connection.exchangeLock());
        if (!timedTransfer(out, command, sizeof command,
                           "writeFPGA:XferData,EP4OUT ***ERROR***, current time = %1dms  time taken = %d ms\n")) {
            // A cut command is a malformed one the card may answer.
            connection.markUnsettled(regcmd::kReplyEndpoint);
            return QUOR_ERR_TRANSFER;
        }

        if (!fixed) ++address;
    }
    return QUOR_OK;
}
