// Every BIOS step hands a failure status to its caller unchanged.
#ifndef KELBIOS_BIOS_STATUS_H
#define KELBIOS_BIOS_STATUS_H

#include "KelBios.h"

#define KELBIOS_TRY(expression)                                        \
    do {                                                               \
        if (_PCIEKEL_STATUS_t status_ = (expression)) return status_;  \
    } while (0)

#endif
