/** @file quorusb/guids.h
 * The card's two device interface GUIDs. */
#ifndef QUORUSB_GUIDS_H
#define QUORUSB_GUIDS_H

#include "quorusb/export.h"
#include "quorusb/usb_types.h"

namespace quor::kit {

/** 9a925d64-5475-4d52-b09e-e4519e65dc66: the card; the constructor's default. */
extern QUORUSB_API const GUID kPrimaryInterfaceGuid;
/** ae18aa60-7f6a-11d4-97dd-00010229b959: where CreateQuorUSBDevice() looks
 * for a card when none is present under the primary GUID. */
extern QUORUSB_API const GUID kFallbackInterfaceGuid;

}  // namespace quor::kit

#endif
