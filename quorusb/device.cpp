#include "QuorUsb.h"
#include "kit/connection.h"

#include <mutex>

CQuorUSBDevice::CQuorUSBDevice(void* window, GUID interfaceGuid, int openAtOnce)
    : CCyUSBDevice(window, interfaceGuid, openAtOnce != 0)
{
}

// Copies share the connection: the kit keeps the card open until the last
// object that holds it closes, so neither copy can use released objects.
CQuorUSBDevice::CQuorUSBDevice(const CQuorUSBDevice& other) : CCyUSBDevice(other)
{
    copyOwnFields(other);
}

CQuorUSBDevice& CQuorUSBDevice::operator=(const CQuorUSBDevice& other)
{
    if (this != &other) {
        // A listener still running here would wait on the endpoint of the
        // connection the assignment lets go of.
        endListener();
        CCyUSBDevice::operator=(other);
        copyOwnFields(other);
    }
    return *this;
}

// The listener thread uses this object and its endpoints, and runs on other
// threads use the connection: all end before anything of this object goes.
CQuorUSBDevice::~CQuorUSBDevice()
{
    endListener();
    close();
}

void CQuorUSBDevice::copyOwnFields(const CQuorUSBDevice& other)
{
    copyListenerFields(other);
    progressProc_ = other.progressProc_;
    progressContext_ = other.progressContext_;
    progressEvery_ = other.progressEvery_;
}

void CQuorUSBDevice::setProgressCallback(QuorProgressProc proc, void* context, uint32_t everyChunks)
{
    progressProc_ = proc;
    progressContext_ = context;
    progressEvery_ = everyChunks == 0 ? 1 : everyChunks;
}

bool CQuorUSBDevice::reportProgress(uint64_t chunk, uint64_t chunks, uint64_t done, uint64_t total)
{
    const bool last = chunk + 1 >= chunks;
    if (!last && (chunk + 1) % progressEvery_ != 0) return true;
    return progressProc_(progressContext_, done, total);
}

int32_t CQuorUSBDevice::ctrlReadWrite(CTL_XFER_TGT_TYPE target, CTL_XFER_REQ_TYPE reqType,
                                      CTL_XFER_DIR_TYPE direction, uint8_t reqCode, uint16_t value, uint16_t index,
                                      uint32_t length, uint8_t* buffer)
{
    OperationScope scope(*this);
    if (!scope.admitted() || !isOpen() || !controlEndpoint) return QUOR_ERR_NOT_OPEN;
    if (length != 0 && !buffer) return QUOR_ERR_PARAMETER;
    // The host stacks carry at most this much in one control data stage
    // (within wLength's 16 bits): a longer one cannot be sent in one
    // request. The card's requests that carry an address (EEPROM, flash
    // reads) are split by their callers; the rest are refused here.
    if (length > quor::kit::kMaxControlDataBytes) return QUOR_ERR_PARAMETER;

    // The control endpoint and its setup fields are shared by the copies of
    // this object: one request at a time.
    std::lock_guard<std::mutex> control(kitConnection()->controlLock());
    controlEndpoint->target = target;
    controlEndpoint->reqType = reqType;
    controlEndpoint->direction = direction;
    controlEndpoint->reqCode = reqCode;
    controlEndpoint->value = value;
    controlEndpoint->index = index;

    uint32_t moved = length;
    if (!controlEndpoint->transfer(buffer, moved)) return QUOR_ERR_TRANSFER;
    if (moved != length) return QUOR_ERR_TRANSFER;
    return QUOR_OK;
}
