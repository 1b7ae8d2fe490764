// Time and waiting, behind an interface so that tests never really wait.
#pragma once

#include <ctime>
#include <memory>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic seconds, for elapsed time and deadlines.
    virtual double monotonic() = 0;
    // Wall-clock seconds since the epoch (trace lines, log time stamps).
    virtual double wall_time() = 0;
    // Local broken-down time for `wall_time()`.
    virtual std::tm local_time();
    virtual void sleep(double seconds) = 0;
};

// The real clock of the process.
Clock& real_clock();

// A clock for tests: sleeping advances it instantly, nothing waits.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1000.0) : now_(start) {}
    double monotonic() override { return now_; }
    double wall_time() override { return now_; }
    std::tm local_time() override;
    void sleep(double seconds) override {
        if (seconds > 0) now_ += seconds;
        slept_ += seconds > 0 ? seconds : 0;
    }
    void advance(double seconds) { now_ += seconds; }
    double slept() const { return slept_; }

private:
    double now_;
    double slept_ = 0;
};

}  // namespace platform
