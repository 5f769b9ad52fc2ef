// One message on standard error for a setting in the environment that the
// library cannot use. A library has no other way to tell the user that a
// variable they set is being ignored, so these are the only lines it prints
// outside its logs; each variable is named at most once per process.
#ifndef QUORUSB_SETTINGS_WARNING_H
#define QUORUSB_SETTINGS_WARNING_H

namespace quor {

enum class Setting : unsigned {
    Backend,      // QUORUSB_BACKEND
    UsbIds,       // QUORUSB_USB_IDS
    Capture,      // QUORUSB_CAPTURE
    SimLibrary,   // QUORUSB_BACKEND=sim, the simulated card's library
    SimCards,     // QUORUSB_SIM_CARDS (the simulated card's library warns)
    Count,
};

// Writes "QuorUsb: " and the printf-style text as one line to standard error,
// the first time it is called for `which` in this process.
void warnAboutSetting(Setting which, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quor

#endif
