// The public C++ headers compile after <windows.h>: GUID is the platform's
// own there, and the device class takes it.
#include <windows.h>

#include "KelBios.h"
#include "QuorUsb.h"

bool headersAfterWindowsCxx(const GUID& guid)
{
    return guid == quor::kit::kPrimaryInterfaceGuid;
}
