// The public C++ headers compile before <windows.h> and <winusb.h> as well.
#include "KelBios.h"
#include "QuorUsb.h"

#include <windows.h>
#include <winusb.h>

bool headersBeforeWindowsCxx(const GUID& guid)
{
    return guid == quor::kit::kPrimaryInterfaceGuid;
}
