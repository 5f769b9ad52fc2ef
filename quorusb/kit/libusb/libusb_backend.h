// The real backend: cards reached through libusb-1.0 (Linux usbfs).
#ifndef QUORUSB_KIT_LIBUSB_BACKEND_H
#define QUORUSB_KIT_LIBUSB_BACKEND_H

#include "kit/backend.h"

#include <memory>

namespace quor::kit {

// Never null; a backend whose libusb could not start finds no card.
std::unique_ptr<Backend> makeLibusbBackend();

}  // namespace quor::kit

#endif
