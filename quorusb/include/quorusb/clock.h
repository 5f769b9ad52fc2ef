/** @file quorusb/clock.h
 * The card library's clock: the one its own sleeps and time-outs run on.
 * It is the real time, or with QUORUSB_CLOCK=virtual a virtual clock that
 * moves only when someone sleeps and as the simulated card works; a program
 * (or library) that paces itself against the card uses these calls so that
 * both agree on the time. Compiles as C and as C++. */
#ifndef QUORUSB_CLOCK_H
#define QUORUSB_CLOCK_H

#include "quorusb/export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Sleeps on the library's clock.
 * @param ms milliseconds. @threadsany */
QUORUSB_API void QuorUsbSleepMs(uint32_t ms);
/** The library's millisecond tick.
 * @return 32 bits of milliseconds; wraps after about 49.7 days. @threadsany */
QUORUSB_API uint32_t QuorUsbTickMs(void);

#ifdef __cplusplus
}
#endif

#endif
