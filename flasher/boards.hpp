// Several boards in one run: the same package onto every port given, every USB adapter
// present, or every board plugged in while the run watches. Each board runs the flashing
// sequence on a thread of its own; one board's failure never touches another.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "flasher/options.hpp"
#include "flasher/run_observer.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "platform/run_control.hpp"

namespace flasher {

enum class BoardResult { running, ok, failed, stopped };

// "ok", "failed", "stopped" ("running" while it runs).
const char* result_name(BoardResult result);

// What is known of one board. Filled by its thread under BoardState's lock.
struct BoardState {
    uint64_t id = 0;         // in the order the boards started, from 1
    std::string port;        // the device name or path the board is flashed on
    std::string name;        // short name for the output: "ttyUSB0"
    std::string serial_number, usb_vid, usb_pid;  // of its USB adapter; empty when unknown
    std::string chip, mac, flash_size;            // empty until read
    std::vector<std::pair<uint32_t, std::string>> verified;  // (offset, MD5) of each verified image
    RunPhase phase = RunPhase::reading_package;   // reading_package: not yet connecting
    bool identified = false;
    uint64_t done = 0, total = 0;                 // bytes written of the package
    BoardResult result = BoardResult::running;
    std::string message;                          // why it failed
    std::string backup;                           // the file its flash was saved to, once kept
    double start = 0, end = 0;                    // wall-clock seconds
    double duration = 0;                          // seconds
};

// Hears of boards as they start, change and end; called on the boards' threads (start on
// the thread that adds the board), with no lock held.
class BoardsListener {
public:
    virtual ~BoardsListener() = default;
    virtual void board_started(const BoardState&) {}
    virtual void board_changed(const BoardState&) {}
    virtual void board_finished(const BoardState&) {}
};

// Short names: the last part of each device path, or the whole name where two would look the
// same ("/dev/ttyUSB0" -> "ttyUSB0").
std::string port_short_name(const std::string& port);

// True when both names lead to the same device (one may be a link to the other).
bool same_port(const std::string& a, const std::string& b);

// The USB adapter of a port from the system's port list: (serial number, VID, PID).
struct AdapterIds {
    std::string serial_number, vid, pid;
};
AdapterIds adapter_ids(const std::string& port);

// The report file: one JSON object per line for every board that ended, each written and
// flushed to the disk as the board ends. The file holds only whole lines: a line that could
// not be written completely (a full disk) is cut off again and counted as lost.
class BoardReport {
public:
    // How a line reaches the file (the system's write; tests give a failing one).
    using WriteFn = std::function<ssize_t(int fd, const void* data, size_t size)>;

    // Opens (creating or appending) the file; QuorvinflasherError when it cannot be written.
    // A file whose last line was cut off (an earlier run that ended mid-line) is cut back to
    // its last whole line first, with a warning.
    explicit BoardReport(const std::string& path, WriteFn write = {});
    ~BoardReport();
    BoardReport(const BoardReport&) = delete;
    BoardReport& operator=(const BoardReport&) = delete;

    struct Package {
        std::string source;  // path or URL as given (a password in it is never kept)
        std::string sha256;
        std::string version;
    };
    // Writes the board's line and flushes it to the disk; a warning when that failed, else "".
    std::string append(const BoardState& board, const Package& package);
    // The number of boards whose line could not be kept.
    int lost() const;
    const std::string& path() const { return path_; }

    // The line of one board (without its line end). Characters that could make the line
    // show as other text on a terminal are written as JSON escapes.
    static std::string line(const BoardState& board, const Package& package);

private:
    std::string path_;
    WriteFn write_;
    int fd_ = -1;
    bool regular_ = false;
    int lost_ = 0;
    mutable std::mutex mutex_;
};

// How a run with several boards is driven from outside: its stop request and whether Ctrl+C
// ends it (the command line) or the caller stops it (the window).
struct BoardsControl {
    std::shared_ptr<platform::StopSignal> stop = std::make_shared<platform::StopSignal>();
    bool catch_interrupt = true;
    // Told of every board besides the run's own output (the window's list).
    std::shared_ptr<BoardsListener> listener;
    // Where the run writes its lines (its live lines on a terminal); the current sink when empty.
    std::shared_ptr<platform::OutputSink> sink;
    // Seconds between two looks for new ports in watch mode (at most 4 a second).
    double watch_interval = 0.25;
    // How report lines reach the file; the system's write when empty.
    BoardReport::WriteFn report_write;
};

struct BoardsOutcome {
    int ok = 0, failed = 0, stopped = 0;
    int report_lost = 0;  // boards whose report line could not be kept
    // Every board ended with verified hashes and a kept report line, and there was a board: a
    // watch stopped before any board was plugged in flashed nothing.
    bool all_ok() const { return ok > 0 && failed == 0 && stopped == 0 && report_lost == 0; }
};

// True when the options ask for the run with several boards (more than one port, every
// adapter, watch mode or a report).
bool runs_several_boards(const FlasherOptions& options);

// Reads the package once and flashes every board; prints the summary. The boards' own
// narration is not shown. Returns when every board has ended (watch mode: when stopped).
BoardsOutcome run_boards(const FlasherOptions& options, platform::Clock& clock, const BoardsControl& control = {});

}  // namespace flasher
