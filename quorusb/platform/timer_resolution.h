// Fine sleeps while a card is open. Windows sleeps in steps of about 15.6 ms
// unless a program asks for 1 ms; the card operations pace themselves in 1 to
// 20 ms steps, so each open card holds a request for 1 ms. Elsewhere sleeps
// are fine already and this does nothing.
#ifndef QUORUSB_PLATFORM_TIMER_RESOLUTION_H
#define QUORUSB_PLATFORM_TIMER_RESOLUTION_H

namespace quor::platform {

class FineTimerHold {
public:
    FineTimerHold();
    ~FineTimerHold();
    FineTimerHold(const FineTimerHold&) = delete;
    FineTimerHold& operator=(const FineTimerHold&) = delete;

private:
    [[maybe_unused]] bool held_ = false;
};

}  // namespace quor::platform

#endif
