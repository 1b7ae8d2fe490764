// What a run tells its observer: the steps in order, and the bytes written across all
// images of the package, told as the "Writing at" lines are.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "flasher/run.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

namespace {

namespace fs = std::filesystem;
using flasher::RunPhase;

// Keeps each call with the number of "Writing at" lines the console had by then.
class RecordingObserver : public flasher::RunObserver {
public:
    explicit RecordingObserver(std::shared_ptr<platform::StringSink> console) : console_(std::move(console)) {}
    void phase(RunPhase phase) override { phases.push_back(phase); }
    void written(uint64_t done, uint64_t total) override {
        writes.push_back({done, total, lines_written()});
    }
    size_t lines_written() const {
        const std::string text = console_->text();
        size_t n = 0;
        for (size_t at = text.find("Writing at"); at != std::string::npos; at = text.find("Writing at", at + 1)) ++n;
        return n;
    }

    struct Write {
        uint64_t done, total;
        size_t lines;
    };
    std::vector<RunPhase> phases;
    std::vector<Write> writes;

private:
    std::shared_ptr<platform::StringSink> console_;
};

TEST(RunObserver, FlashingTellsEveryStepAndTheBytesAcrossAllImages) {
    sim::register_sim_scheme();
    auto console = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(console);
    auto observer = std::make_shared<RecordingObserver>(console);
    flasher::FlasherSettings settings;
    settings.port = "sim://esp32";
    settings.package = (fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip").string();
    settings.observer = observer;
    platform::FakeClock clock;
    flasher::run_quorvinflasher_settings(settings, clock);

    EXPECT_EQ(observer->phases, (std::vector<RunPhase>{RunPhase::reading_package, RunPhase::connecting,
                                                       RunPhase::erasing, RunPhase::writing, RunPhase::flashed,
                                                       RunPhase::showing_logs}));
    // One figure per console progress line, never going back, ending at the package's
    // image bytes (24672 + 3072 + 262240), the same total throughout.
    ASSERT_FALSE(observer->writes.empty());
    EXPECT_EQ(observer->writes.size(), observer->lines_written());
    uint64_t previous = 0;
    for (size_t i = 0; i < observer->writes.size(); ++i) {
        const auto& w = observer->writes[i];
        EXPECT_EQ(w.total, 24672u + 3072u + 262240u);
        EXPECT_GT(w.done, previous) << i;
        EXPECT_EQ(w.lines, i + 1) << "told with its own line";
        previous = w.done;
    }
    EXPECT_EQ(previous, observer->writes.back().total);
}

TEST(RunObserver, LogSessionTellsOnlyThatItShowsLogs) {
    sim::register_sim_scheme();
    auto console = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(console);
    auto observer = std::make_shared<RecordingObserver>(console);
    flasher::FlasherSettings settings;
    settings.port = "sim://esp32?start=app";
    settings.show_logs = true;
    settings.observer = observer;
    platform::FakeClock clock;
    flasher::run_quorvinflasher_settings(settings, clock);
    EXPECT_EQ(observer->phases, (std::vector<RunPhase>{RunPhase::showing_logs}));
    EXPECT_TRUE(observer->writes.empty());
}

}  // namespace
