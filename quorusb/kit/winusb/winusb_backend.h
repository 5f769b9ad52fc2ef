// The Windows backend: cards bound to WinUSB, found by device interface GUID.
#ifndef QUORUSB_KIT_WINUSB_BACKEND_H
#define QUORUSB_KIT_WINUSB_BACKEND_H

#include "kit/backend.h"
#include "kit/winusb/winusb_api.h"

#include <memory>

namespace quor::kit {

// Reaches Windows only through `api`, which must outlive the backend and
// every connection it opens.
std::unique_ptr<Backend> makeWinUsbBackend(const WinUsbApi& api = systemWinUsbApi());

}  // namespace quor::kit

#endif
