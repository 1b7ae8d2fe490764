/*
 * Runs the installer against a simulated ESP32 with one planned fault on the wire, and compares
 * the board's flash with the example package. A run publishes its plan through one file-wide
 * pointer; the "faulty" serial scheme finds it there and wraps the simulated port. The wrapper
 * follows the commands the host writes, sets the fault off at the chosen one and records what it
 * saw in the run's result. Waiting happens on a fake clock, so long time limits cost no real time.
 * Because the plan pointer is shared, runs must follow one another and never overlap.
 */
#include "install_run.hpp"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "flasher/run.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "sim/sim_port.hpp"

namespace fault_matrix {
namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";
// Reads without a time limit that may find nothing before the run counts as hung.
constexpr int IDLE_READS_BEFORE_HANG = 10000;

// The run in progress: its plan, and what the port has seen of it.
struct Plan {
    Step step;
    Fault fault;
    bool stub_on_cpu_model;
    // Clock and result are locals of run_install, so a port that holds the plan must not be used
    // after that call ends.
    platform::FakeClock* clock;
    RunResult* result;
    bool after_seen = false;
    int count = 0;
};
// Null between runs; opening the scheme then is an error.
Plan* current = nullptr;

// The host's port to the board: passes everything through, lets reads that find nothing
// take their time limit on the fake clock, and sets the fault off at the planned step.
class FaultyPort : public platform::SerialPort {
public:
    FaultyPort(std::shared_ptr<sim::SimPort> inner, Plan& plan) : inner_(std::move(inner)), plan_(plan) {}

    std::string name() const override { return inner_->name(); }
    platform::Bytes read(size_t size) override {
        platform::Bytes got = inner_->read(size);
        if (!got.empty()) {
            idle_reads_ = 0;
        } else if (timeout()) {
            // An empty read counts as having waited its full time limit. Without this step the
            // fake clock would stand still and the host's timeouts would never expire.
            plan_.clock->advance(*timeout());
        } else if (++idle_reads_ > IDLE_READS_BEFORE_HANG) {
            // Without a time limit no clock can end the wait, so consecutive empty reads are
            // counted and the run is ended by an error. Data resets the count.
            plan_.result->hung = true;
            throw platform::SerialError("the board said nothing to a read that waits without a time limit");
        }
        return got;
    }
    size_t in_waiting() override { return inner_->in_waiting(); }
    void write(std::span<const uint8_t> data) override {
        // The link writes one whole frame per call: END, direction 0, opcode, ...
        if (data.size() > 3 && data[0] == 0xC0 && data[1] == 0x00) command(data[2], data.size());
        // The frame is passed on only after command() has looked at it, so a fault planned for
        // this command is in place before the board sees it.
        inner_->write(data);
    }
    unsigned baudrate() const override { return inner_->baudrate(); }
    void set_baudrate(unsigned baud) override { inner_->set_baudrate(baud); }
    void reset_input_buffer() override { inner_->reset_input_buffer(); }
    void reset_output_buffer() override { inner_->reset_output_buffer(); }
    void set_dtr(bool state) override { inner_->set_dtr(state); }
    void set_rts(bool state) override {
        // The host may also pulse RTS while connecting, so this waits until the step's earlier
        // command has been seen, and fires only once. Zero stands for "no frame in progress".
        if (state && plan_.step.op == RESET_PULSE && plan_.after_seen && !plan_.result->fault_fired) fire(0);
        inner_->set_rts(state);
    }
    bool dtr() const override { return inner_->dtr(); }
    bool rts() const override { return inner_->rts(); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }

private:
    void command(uint8_t op, size_t frame_size) {
        plan_.result->opcodes.push_back(op);
        const Step& step = plan_.step;
        // Commands before the named one, and that one itself, aren't counted. For a register read
        // after the baud change, the reads made while connecting are skipped and the first one
        // afterwards is number 1.
        if (step.after != 0 && !plan_.after_seen) {
            plan_.after_seen = op == step.after;
            return;
        }
        plan_.after_seen = true;
        // The comparison is for equality, so later commands with the same opcode don't set the
        // fault off again.
        if (op == step.op && ++plan_.count == step.occurrence) fire(frame_size);
    }

    void fire(size_t frame_size) {
        sim::VirtualBoard& board = inner_->board();
        sim::Faults& f = board.faults();
        switch (plan_.fault) {
            // Leaves before fault_fired is set, so a clean run never claims a fault.
            case Fault::None: return;
            case Fault::LostAnswer: f.drop_responses = 1; break;
            case Fault::CorruptAnswer: f.corrupt_responses = 1; break;
            // Unlike the single lost or corrupted answer, this stays on for the rest of the run.
            case Fault::Silence: f.silent = true; break;
            case Fault::Refusal: f.refusals.push_back({plan_.step.op, 0x06, 1}); break;
            case Fault::Unplug:
                // Half the frame's size, so the port goes in the middle of a command: a frame of
                // 20 gives 10.
                f.unplug_after = static_cast<int64_t>(frame_size / 2);
                // Between commands (the reset pulse) the plug comes out at once.
                if (frame_size == 0) board.host_write({}, inner_->baudrate());
                break;
        }
        plan_.result->fault_fired = true;
    }

    std::shared_ptr<sim::SimPort> inner_;
    Plan& plan_;
    int idle_reads_ = 0;
};

void register_scheme() {
    // A static initializer runs once per process, so repeated runs register the scheme a single
    // time. The handler looks up the current plan when a port is opened, which lets one
    // registration serve each run.
    static bool done = [] {
        platform::register_serial_scheme("faulty", [](const std::string&, unsigned baud) -> platform::SerialPortPtr {
            if (!current) throw platform::SerialError("no run is planned");
            auto inner = sim::open_sim_port(current->stub_on_cpu_model ? "sim://esp32" : "sim://esp32?stub_cpu=0", baud);
            // The result shares ownership of the board, so its flash can still be examined after
            // the installer has closed and dropped the port.
            current->result->board = inner->board_ptr();
            return std::make_shared<FaultyPort>(std::move(inner), *current);
        });
        return true;
    }();
    (void)done;
}

// Names starting with a dot are skipped, which leaves out "." and "..". A directory that can't be
// opened counts as 0.
size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::None: return "none";
        case Fault::LostAnswer: return "lost answer";
        case Fault::CorruptAnswer: return "corrupted answer";
        case Fault::Silence: return "silence";
        case Fault::Refusal: return "refusal";
        case Fault::Unplug: return "port vanishing";
    }
    return "?";
}

RunResult run_install(const Step& step, Fault fault, bool stub_on_cpu_model, int upload_baud_rate) {
    register_scheme();
    RunResult result;
    platform::FakeClock clock;
    Plan plan{step, fault, stub_on_cpu_model, &clock, &result};
    current = &plan;

    flasher::FlasherSettings settings;
    settings.port = "faulty://esp32";
    settings.upload_baud_rate = upload_baud_rate;
    settings.package = EXAMPLE_PACKAGE.string();
    auto sink = std::make_shared<platform::StringSink>();
    double start = clock.monotonic();
    {
        platform::ScopedOutput capture(sink);
        try {
            flasher::run_quorvinflasher_settings(settings, clock);
        } catch (const flasher::QuorvinflasherError& e) {
            // Recorded apart from other exceptions, so a test can tell a failure the installer
            // reported itself from one that merely escaped it.
            result.failure = e.what();
            result.installer_error = true;
        } catch (const std::exception& e) {
            result.failure = e.what();
        }
    }
    // The plan is about to go out of scope, so the pointer must not keep its address.
    current = nullptr;
    result.seconds = clock.monotonic() - start;
    result.output = sink->text();
    return result;
}

// Built on first use and kept, so the package is read once however many runs are compared.
const std::vector<Expected>& expected_flash() {
    static const std::vector<Expected> images = [] {
        platform::ScopedOutput quiet(platform::null_sink());
        flasher::ReleasePackage package = flasher::read_release_package(EXAMPLE_PACKAGE.string());
        std::vector<Expected> out;
        for (const auto& entry : package.addr_filename) {
            Expected e{entry.offset, entry.image};
            // The bootloader's header takes the application's mode (dio) and frequency
            // (40m) and the detected size (4MB); its appended digest is made anew for that.
            if (entry.offset == 0x1000) {
                e.bytes[2] = 0x02, e.bytes[3] = 0x20;
                // The last 32 bytes are the SHA-256 of everything before them. The header bytes
                // must be changed first, or the digest would belong to the old header.
                const size_t digest_at = e.bytes.size() - 32;
                auto digest = platform::sha256(std::span<const uint8_t>(e.bytes.data(), digest_at));
                std::copy(digest.begin(), digest.end(), e.bytes.begin() + static_cast<std::ptrdiff_t>(digest_at));
            }
            out.push_back(std::move(e));
        }
        return out;
    }();
    return images;
}

// Returns an empty text when each image is in place, otherwise names the first that isn't, with
// its offset in decimal. Flash outside the images isn't looked at.
std::string flash_mismatch(const sim::VirtualBoard& board) {
    const auto& flash = board.flash().contents();
    for (const Expected& e : expected_flash()) {
        // The length is tested first, so the comparison never reads past the end of the flash.
        if (e.offset + e.bytes.size() > flash.size() ||
            !std::equal(e.bytes.begin(), e.bytes.end(), flash.begin() + e.offset)) {
            return "the image at " + std::to_string(e.offset) + " is not in flash";
        }
    }
    return "";
}

// Less the descriptor of the listing itself.
size_t open_descriptors() { return count_entries("/proc/self/fd") - 1; }
// One entry per thread of this process, the calling one included.
size_t running_threads() { return count_entries("/proc/self/task"); }

}  // namespace fault_matrix
