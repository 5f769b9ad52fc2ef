/*
 * Puts the process-wide clock, backend, card and library log into a known state before a test and
 * takes them down after it. Because they are shared by the whole process, two of these fixtures
 * cannot be active at once. The log goes to a temporary file, which libraryLogText() can read back
 * in the middle of a test.
 */
#include "sim_card_test.h"

#include "cardsim/sim_backend.h"
#include "kit/backend.h"
#include "library_log.h"

#if defined(_WIN32)
#include "kit/winusb/winusb_backend.h"
#include "winusb_double.h"

#include <cstdlib>
#include <cstring>
#endif


namespace quortest {

#if defined(_WIN32)
namespace {

// The WinUSB backend over the model of Windows, installed for one test.
struct ThroughWinUsb {
    ThroughWinUsb() : backend(quor::kit::makeWinUsbBackend(windows.api()))
    {
        quor::kit::setActiveBackend(backend.get());
        quor::kit::setActiveWinUsbApi(&windows.api());
    }
    ~ThroughWinUsb()
    {
        quor::kit::setActiveWinUsbApi(nullptr);
        quor::kit::setActiveBackend(nullptr);
    }
    // Must stay declared before backend, which is built from its api() and has to be destroyed
    // first.
    WinUsbDouble windows;
    std::unique_ptr<quor::kit::Backend> backend;
};

bool throughWinUsb()
{
    const char* which = std::getenv("QUORUSB_TEST_BACKEND");
    return which && std::strcmp(which, "winusb") == 0;
}

}  // namespace
#endif

void SimCardTest::SetUp()
{
    quor::platform::setClock(&clock_);
    quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
#if defined(_WIN32)
    if (throughWinUsb()) winUsb_ = std::make_shared<ThroughWinUsb>();
#endif
    card().powerCycle();
    card().setRecording(true);
    log_ = std::tmpfile();
    previousLog_ = quor::setLibraryLog(log_);
}

void SimCardTest::TearDown()
{
    // The library gets its old log back before the file is closed, so it never holds a closed
    // stream.
    quor::setLibraryLog(previousLog_);
    if (log_) std::fclose(log_);
    quor::kit::setActiveBackend(nullptr);
    quor::platform::setClock(nullptr);
}

std::vector<cardsim::RecordedTransfer> SimCardTest::transfersOn(uint8_t endpoint) const
{
    std::vector<cardsim::RecordedTransfer> out;
    for (auto& t : cardsim::SimCard::instance().transfers())
        if (t.endpoint == endpoint) out.push_back(t);
    return out;
}

std::string SimCardTest::libraryLogText() const
{
    if (!log_) return {};
    std::fflush(log_);
    std::string text;
    // Reading on to the end of the file leaves the position where the next log line belongs.
    std::rewind(log_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log_)) > 0) text.append(buffer, n);
    return text;
}

}  // namespace quortest
