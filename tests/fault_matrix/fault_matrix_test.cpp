// Every step of the flashing run against every fault of the wire: the run ends within
// its time bound with the step's message, or recovers; it never says "Done! Flashing is
// complete!" unless the flash holds the package.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brennix/link/constants.hpp"
#include "install_run.hpp"

namespace {

using fault_matrix::Fault;
using fault_matrix::RunResult;
using fault_matrix::Step;

constexpr uint8_t SYNC = 0x08, READ_REG = 0x0A, MEM_BEGIN = 0x05, MEM_DATA = 0x07, MEM_END = 0x06,
                  CHANGE_BAUD = 0x0F, SET_PARAMS = 0x0B, ERASE_FLASH = 0xD0, DEFL_BEGIN = 0x10,
                  DEFL_DATA = 0x11, FLASH_MD5 = 0x13;
constexpr Fault ALL_FAULTS[] = {Fault::LostAnswer, Fault::CorruptAnswer, Fault::Silence, Fault::Refusal, Fault::Unplug};

// A port that vanishes is the step's failure, with the step's own message where it has one
// (the chip reads and the steps without one name the closed port), and one sentence
// saying that the board was disconnected.
constexpr const char* PORT_GONE = "Serial port closed: ";

struct Row {
    Step step;
    double bound;          // seconds on the fake clock, the step's own time limits and retries
    const char* message;   // how the failure message starts
    std::vector<Fault> recovers;
    const char* unplugged;  // how the failure message starts when the port vanishes
};

std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.step.name; }

const char* const CONNECT = "Error connecting to ESP: ";
const char* const CHIP_READ = "Reading chip details failed: ";
const char* const STUB = "Error putting ESP in stub flash mode: ";
const char* const WRITE = "Error while writing flash: ";

// A lost sync answer is what connecting retries for. Until the first flash command a
// stub that fails or stops answering is left behind and the ROM loader, reconnected (up
// to seven attempts), does the work: the run recovers, or ends with the stub step's
// message when the chip has gone silent. The reset pulse awaits no answer, so only a
// vanishing port can hurt it.
const std::vector<Fault> STUB_FALLBACK = {Fault::LostAnswer, Fault::CorruptAnswer, Fault::Refusal};
const char* const ERASE = "Error while erasing flash: ";
const Row ROWS[] = {
    {{"sync", SYNC}, 30, "Error connecting to ESP: Failed to connect to ESP32: ",
     {Fault::LostAnswer, Fault::CorruptAnswer, Fault::Refusal}, CONNECT},
    {{"detection register read", READ_REG}, 5, CONNECT, {}, CONNECT},
    {{"chip summary register read", READ_REG, 0, 4}, 5, CHIP_READ, {}, PORT_GONE},
    {{"stub upload begin", MEM_BEGIN}, 35, STUB, STUB_FALLBACK, STUB},
    {{"stub upload data", MEM_DATA}, 35, STUB, STUB_FALLBACK, STUB},
    {{"stub start", MEM_END}, 35, STUB, STUB_FALLBACK, STUB},
    {{"baud change", CHANGE_BAUD}, 35, STUB, STUB_FALLBACK, "Error changing ESP upload baud rate: "},
    {{"flash size detection", READ_REG, CHANGE_BAUD}, 35, STUB, STUB_FALLBACK, PORT_GONE},
    {{"flash parameters", SET_PARAMS}, 35, STUB, STUB_FALLBACK, "Error setting flash parameters: "},
    {{"erase", ERASE_FLASH}, 125, ERASE, {}, ERASE},
    {{"write begin", DEFL_BEGIN}, 5, WRITE, {}, WRITE},
    {{"first MD5", FLASH_MD5}, 5, WRITE, {}, WRITE},
    {{"last MD5", FLASH_MD5, 0, 3}, 5, WRITE, {}, WRITE},
    {{"reset", fault_matrix::RESET_PULSE, FLASH_MD5}, 5, nullptr,
     {Fault::LostAnswer, Fault::CorruptAnswer, Fault::Silence, Fault::Refusal}, PORT_GONE},
};

// What every run must show, whatever the fault.
void check_run(const Row& row, Fault fault, const RunResult& r) {
    SCOPED_TRACE(std::string(row.step.name) + ", " + fault_matrix::fault_name(fault) + ": " +
                 r.failure.value_or("no failure"));
    ASSERT_TRUE(r.fault_fired) << "the run never reached the step";
    EXPECT_FALSE(r.hung);
    EXPECT_LE(r.seconds, row.bound);
    if (r.done()) {
        EXPECT_EQ(fault_matrix::flash_mismatch(*r.board), "") << "success reported over a bad flash";
    }

    bool recovers = std::find(row.recovers.begin(), row.recovers.end(), fault) != row.recovers.end();
    if (recovers) {
        EXPECT_FALSE(r.failure);
        EXPECT_TRUE(r.done());
        return;
    }
    ASSERT_TRUE(r.failure);
    EXPECT_FALSE(r.done());
    if (fault == Fault::Unplug) {
        // The installer's own failure (written where its other failures go), the port's
        // text after the step's message, and the one sentence last.
        EXPECT_TRUE(r.installer_error);
        EXPECT_TRUE(r.failure->starts_with(row.unplugged)) << *r.failure;
        EXPECT_NE(r.failure->find("unplugged"), std::string::npos) << *r.failure;
        EXPECT_TRUE(r.failure->ends_with("\nThe board was disconnected.")) << *r.failure;
        EXPECT_EQ(r.failure->find('\n'), r.failure->rfind('\n')) << *r.failure;
    } else {
        EXPECT_TRUE(r.installer_error);
        EXPECT_TRUE(r.failure->starts_with(row.message)) << *r.failure;
    }
}

class EveryStep : public ::testing::TestWithParam<Row> {};

TEST_P(EveryStep, EndsInTimeWithItsMessageOrRecovers) {
    const Row& row = GetParam();
    for (Fault fault : ALL_FAULTS) check_run(row, fault, fault_matrix::run_install(row.step, fault));
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, EveryStep, ::testing::ValuesIn(ROWS),
                         [](const auto& info) {
                             std::string name = info.param.step.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(FaultMatrix, CleanRunWritesThePackage) {
    RunResult r = fault_matrix::run_install({"none", 0}, Fault::None);
    EXPECT_FALSE(r.failure) << r.failure.value_or("");
    EXPECT_TRUE(r.done());
    EXPECT_EQ(fault_matrix::flash_mismatch(*r.board), "");
}

// Every compressed block of every image, each fault in turn. A block's time limit grows
// with its image's compression ratio (a mostly empty partition table packs about 30:1)
// up to the longest limit of any command.
TEST(FaultMatrix, EveryWriteBlock) {
    RunResult clean = fault_matrix::run_install({"none", 0}, Fault::None);
    int blocks = static_cast<int>(std::count(clean.opcodes.begin(), clean.opcodes.end(), DEFL_DATA));
    ASSERT_GT(blocks, 3);
    for (int n = 1; n <= blocks; ++n) {
        std::string name = "write block " + std::to_string(n);
        Row row{{name.c_str(), DEFL_DATA, 0, n}, brennix::MAX_TIMEOUT, WRITE, {}, WRITE};
        for (Fault fault : ALL_FAULTS) check_run(row, fault, fault_matrix::run_install(row.step, fault));
    }
}

}  // namespace
