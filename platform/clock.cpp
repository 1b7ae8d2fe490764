/*
 * Provides the process's real clock and turns a clock's time into calendar fields.
 * Clock::local_time goes through the virtual wall_time, so it follows whichever clock it is called
 * on.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace platform {
namespace {

class RealClock : public Clock {
public:
    // Counts from an arbitrary start, so only differences between two readings mean anything.
    double monotonic() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    double wall_time() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

std::tm Clock::local_time() {
    // floor rounds down before 1970 too: -0.5 becomes -1, where the cast alone would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(wall_time()));
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

std::tm FakeClock::local_time() {
    // Fake time is interpreted as UTC so that tests do not depend on the machine's zone.
    std::time_t t = static_cast<std::time_t>(std::floor(now_));
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

Clock& real_clock() {
    // Built on the first call, once even if several threads arrive together.
    static RealClock clock;
    return clock;
}

}  // namespace platform
