// What the tools tell the user about reaching a real card, which is not the
// same on every system: on Linux the udev rule gives access and cards are
// recognised by their USB IDs (QUORUSB_USB_IDS); on Windows the card's driver
// must be WinUSB, bound by driver/quorusb.inf, cards are found by their device
// interface GUID, and a card that another program has open cannot be opened
// at all. Each system's texts live here, so the tools themselves hold none.
#ifndef KEL_TOOLS_SYSTEM_TEXTS_H
#define KEL_TOOLS_SYSTEM_TEXTS_H

namespace kel::texts {

#if defined(_WIN32)

// kel-card

inline const char* const kCardNoCard =
    "no KEL card found (check the USB cable, and that Device Manager shows the card with the WinUSB driver of "
    "driver/quorusb.inf; --sim uses the simulated card)";
inline const char* const kCardNoPermission =
    "the card's driver must be WinUSB (install driver/quorusb.inf: pnputil /add-driver quorusb.inf /install from an "
    "administrator prompt, then replug the card), or another program holds the card; close it and try again";
inline const char* const kCardExitNoAccess =
    "  4    the card cannot be opened: its driver must be WinUSB (driver/quorusb.inf), or another program holds it\n";
// After the card's name. Windows answers "access denied" both when another
// program holds the card and when its driver is not WinUSB.
inline const char* const kCardInUse =
    " is in use by another program; close it and try again (or, if no other program has it open, the card's "
    "driver is not WinUSB: install driver/quorusb.inf, see driver/README.md)";
inline const char* const kCardEnvironment =
    "  QUORUSB_BACKEND=winusb|sim   which cards to use (--sim sets sim)\n"
    "  QUORUSB_CAPTURE=FILE         record every USB transfer as pcap (--capture sets it)\n";
inline const char* const kCardUsbOption = "Linux only: the card at USB bus BUS, address ADDR (use --serial or --card)";
// Set where --usb cannot select a card: the reason, given as a usage error.
inline const char* const kCardUsbRefused =
    "selects a card by Linux's USB bus number and device address, which Windows does not give; use --serial S or "
    "--card N (as `kel-card list` shows them), which work on every system";

// kel-endpoint

inline const char* const kEndpointNoCardAdvice =
    "  With a real card: check the USB cable, and that Device Manager shows the card\n"
    "  with the WinUSB driver of driver/quorusb.inf (see README, \"Windows: driver\").\n";
inline const char* const kEndpointNoPermission =
    "kel-endpoint: no permission to open the card's USB device.\n"
    "  The card's driver must be WinUSB: install driver/quorusb.inf (from an\n"
    "  administrator prompt: pnputil /add-driver quorusb.inf /install), then unplug\n"
    "  and replug the card. Or another program holds the card: close it and try\n"
    "  again.\n";
inline const char* const kEndpointNotOpenedAdvice =
    "    that the card's driver is WinUSB (driver/quorusb.inf) and that no other\n"
    "    program holds the card.\n";
inline const char* const kEndpointInUse =
    "kel-endpoint: the KEL card is in use by another program; close it (kel-card,\n"
    "  another kel-endpoint, a test program) and try again. If no other program\n"
    "  has it open, the card's driver is not WinUSB (Windows refuses both the same\n"
    "  way): install driver/quorusb.inf (see driver/README.md), then replug the card.\n";
inline const char* const kEndpointEnvironment =
    "  QUORUSB_BACKEND=winusb|sim   real card (default) or the simulated card\n"
    "  QUORUSB_CAPTURE=FILE         every USB transfer into FILE (pcap, usbmon)\n";

#else

// kel-card

inline const char* const kCardNoCard =
    "no KEL card found (check the USB cable; cards with other USB IDs need QUORUSB_USB_IDS; --sim uses the "
    "simulated card)";
inline const char* const kCardNoPermission =
    "install the udev rule udev/60-quorusb.rules (cmake --install does; by hand: cp udev/60-quorusb.rules "
    "/etc/udev/rules.d/ && udevadm control --reload-rules && udevadm trigger --subsystem-match=usb), then "
    "replug the card";
inline const char* const kCardExitNoAccess =
    "  4    no permission to open the card (install udev/60-quorusb.rules), or the card is busy\n";
// After the card's name.
inline const char* const kCardInUse = " is in use by another program; close it and try again";
inline const char* const kCardEnvironment =
    "  QUORUSB_BACKEND=libusb|sim   which cards to use (--sim sets sim)\n"
    "  QUORUSB_CAPTURE=FILE         record every USB transfer as pcap (--capture sets it)\n"
    "  QUORUSB_USB_IDS=GUID=VVVV:PPPP  the USB IDs of your cards\n";
inline const char* const kCardUsbOption = "Use the card at USB bus BUS, address ADDR";
inline const char* const kCardUsbRefused = nullptr;

// kel-endpoint

inline const char* const kEndpointNoCardAdvice =
    "  With a real card: check the USB cable; if the card has other USB IDs than the\n"
    "  defaults, name them with QUORUSB_USB_IDS (see README).\n";
inline const char* const kEndpointNoPermission =
    "kel-endpoint: no permission to open the card's USB device.\n"
    "  Install the udev rule 60-quorusb.rules (cmake --install does; by hand:\n"
    "  sudo cp udev/60-quorusb.rules /etc/udev/rules.d/ && sudo udevadm control --reload-rules\n"
    "  && sudo udevadm trigger --subsystem-match=usb), then unplug and replug the card,\n"
    "  or add your user to the plugdev group and log in again.\n";
inline const char* const kEndpointNotOpenedAdvice =
    "    the udev rule 60-quorusb.rules and that no other program holds the card.\n";
inline const char* const kEndpointInUse =
    "kel-endpoint: the KEL card is in use by another program; close it (kel-card,\n"
    "  another kel-endpoint, a test program) and try again.\n";
inline const char* const kEndpointEnvironment =
    "  QUORUSB_BACKEND=libusb|sim   real card (default) or the simulated card\n"
    "  QUORUSB_CAPTURE=FILE         every USB transfer into FILE (pcap, usbmon)\n"
    "  QUORUSB_USB_IDS=GUID=VVVV:PPPP  which USB IDs are the card\n";

#endif

}  // namespace kel::texts

#endif
