// Many installer runs in a row on the virtual board, a random fault (seeded) in a fifth
// of them: every clean run verified, every faulted run a clear failure or a verified
// success, and no descriptor or thread left behind. Each run's outcome is printed.
// QV_SOAK_RUNS and QV_SOAK_SEED change the count (100) and the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "brennix/link/constants.hpp"
#include "install_run.hpp"

namespace {

using fault_matrix::Fault;
using fault_matrix::RunResult;
using fault_matrix::Step;

unsigned env_or(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 0)) : fallback;
}

TEST(Soak, HundredRunsWithRandomFaults) {
    const unsigned runs = env_or("QV_SOAK_RUNS", 100);
    const unsigned seed = env_or("QV_SOAK_SEED", 20261215);
    std::mt19937 rng(seed);
    const Fault faults[] = {Fault::LostAnswer, Fault::CorruptAnswer, Fault::Silence, Fault::Refusal, Fault::Unplug};

    const size_t descriptors = fault_matrix::open_descriptors();
    const size_t threads = fault_matrix::running_threads();
    // A fifth of the runs, chosen by the seed; the first is clean, to learn the commands.
    std::vector<bool> plan(runs, false);
    std::fill(plan.begin() + 1, plan.begin() + 1 + std::min(runs / 5, runs - 1), true);
    std::shuffle(plan.begin() + 1, plan.end(), rng);
    std::vector<uint8_t> commands;  // the commands of a clean run, to pick a faulted one from
    unsigned clean = 0, recovered = 0, failed = 0;
    for (unsigned i = 1; i <= runs; ++i) {
        bool faulted = plan[i - 1];
        Step step{"none", 0};
        Fault fault = Fault::None;
        std::string where = "clean";
        if (faulted) {
            fault = faults[rng() % 5];
            // Any command of the run, or (one time in twenty) the reset pulse.
            if (rng() % 20 == 0) {
                step = {"reset", fault_matrix::RESET_PULSE, 0x13};
                where = "reset pulse";
            } else {
                size_t k = rng() % commands.size();
                int occurrence = static_cast<int>(std::count(commands.begin(), commands.begin() + k + 1, commands[k]));
                step = {"command", commands[k], 0, occurrence};
                char text[64];
                std::snprintf(text, sizeof text, "command 0x%02X #%d", commands[k], occurrence);
                where = text;
            }
        }
        // Every tenth run has the stub on the board's CPU model (slow); the others run the
        // stub core built for the host.
        const bool on_cpu_model = i % 10 == 0;
        RunResult r = fault_matrix::run_install(step, fault, on_cpu_model);
        std::string flash = fault_matrix::flash_mismatch(*r.board);
        std::string outcome = r.done() ? (flash.empty() ? "verified" : "DONE OVER BAD FLASH: " + flash)
                                       : "failed: " + r.failure.value_or("(no message)");
        std::printf("soak run %3u%s: %-17s %-22s %6.1fs %s\n", i, on_cpu_model ? " (CPU model)" : "",
                    fault_matrix::fault_name(fault), where.c_str(), r.seconds, outcome.c_str());
        SCOPED_TRACE("run " + std::to_string(i) + ": " + outcome);

        EXPECT_FALSE(r.hung);
        EXPECT_LE(r.seconds, brennix::MAX_TIMEOUT + 30);
        if (!faulted) {
            EXPECT_FALSE(r.failure);
            EXPECT_TRUE(r.done());
            EXPECT_EQ(flash, "");
            if (commands.empty()) commands = r.opcodes;
            ++clean;
        } else if (r.done()) {
            EXPECT_FALSE(r.failure);
            EXPECT_EQ(flash, "");
            ++recovered;
        } else {
            // A clear failure: the step's message, or the port's own when it vanished.
            ASSERT_TRUE(r.failure);
            EXPECT_FALSE(r.failure->empty());
            EXPECT_TRUE(r.installer_error || r.failure->find("unplugged") != std::string::npos) << *r.failure;
            ++failed;
        }
    }
    std::printf("soak: %u runs (seed %u): %u clean, %u faulted and verified, %u faulted and failed\n", runs, seed,
                clean, recovered, failed);
    EXPECT_EQ(fault_matrix::open_descriptors(), descriptors);
    EXPECT_EQ(fault_matrix::running_threads(), threads);
}

}  // namespace
