// One open card on WinUSB (winusb_connection.cpp).
#ifndef QUORUSB_KIT_WINUSB_CONNECTION_H
#define QUORUSB_KIT_WINUSB_CONNECTION_H

#include "kit/backend.h"
#include "kit/winusb/winusb_api.h"

#include <memory>
#include <string>

namespace quor::kit {

// Opens the card at device path `path`, reads its descriptors and strings
// and sets its pipes' policies. Null with `error` set on failure. `api` must
// outlive the connection.
std::unique_ptr<DeviceConnection> openWinUsbConnection(const WinUsbApi& api, const std::wstring& path,
                                                       OpenError& error);

}  // namespace quor::kit

#endif
