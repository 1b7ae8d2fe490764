/*
 * Flashes one package to several boards at once, with one thread for each board. run_boards first
 * opens the report, checks the backup folder and loads the package, so that a mistake there ends
 * the run before any board is flashed. It then starts boards through Runner and loops on its own
 * thread, redrawing the display and passing Ctrl+C on as a stop request. Each board thread changes
 * its BoardState under the runner's mutex and hands copies to the listeners without it. When a
 * board ends, its report line is written first, then the listeners hear of it, and only then does
 * it stop counting as running.
 */
#include "flasher/boards.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <list>
#include <set>
#include <thread>
#include <unistd.h>

#include "flasher/backup.hpp"
#include "flasher/board_display.hpp"
#include "flasher/diagnosis.hpp"
#include "flasher/errors.hpp"
#include "flasher/flash_sequence.hpp"
#include "flasher/helpers.hpp"
#include "flasher/package.hpp"
#include "flasher/package_signature.hpp"
#include "flasher/port_watch.hpp"
#include "flasher/shared_compression.hpp"
#include "platform/digest.hpp"
#include "platform/port_doctor.hpp"
#include "platform/visible_text.hpp"

namespace flasher {
namespace {

// Ctrl+C: the first stops every board, a second ends the program at once.
volatile std::sig_atomic_t interrupted = 0;

// Only sets a flag or calls _exit, both of which a signal handler may do. The loops in run_boards
// look at the flag and do the actual stopping.
extern "C" void on_boards_interrupt(int) {
    if (interrupted) ::_exit(1);
    interrupted = 1;
}

// Holds the Ctrl+C handler for as long as the object lives, then puts the previous one back. When
// not active it leaves the signal alone.
class InterruptGuard {
public:
    explicit InterruptGuard(bool active) : active_(active) {
        if (!active_) return;
        // Cleared before the handler is installed: a flag left from an earlier run would make the
        // first Ctrl+C end the program at once.
        interrupted = 0;
        struct sigaction action {};
        action.sa_handler = on_boards_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptGuard() {
        if (active_) ::sigaction(SIGINT, &previous_, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    bool active_;
    struct sigaction previous_ {};
};

// The package's bytes, read or downloaded once: its digest for the report, then its images.
struct LoadedPackage {
    ReleasePackage release;
    BoardReport::Package record;
};

// Takes the package from a URL, a file or memory and turns it into the images and the record that
// all boards share. The threads read the result without a lock, so it must not change once boards
// are started.
LoadedPackage load_package(const FlasherOptions& options) {
    const PackageSource& source = options.package;
    platform::Bytes bytes;
    LoadedPackage loaded;
    if (const auto* text = std::get_if<std::string>(&source)) {
        // A password in the URL is neither shown nor kept, nor in a text that looks like one.
        loaded.record.source = platform::url_without_password(*text);
        if (is_url(*text)) say("Getting firmware: {}", platform::shown_url(*text));
        bytes = is_url(*text) ? fetch_package(*text) : read_package_file(*text);
    } else {
        loaded.record.source = "(in memory)";
        auto stream = open_downloadable_binary(source);
        bytes.assign(std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>());
    }
    // The order matters: signature and digest need the raw bytes, which read_release_package then
    // takes over by move. The signature check also comes before anything in the package is parsed.
    if (requires_signature(options)) check_package_signature(bytes, options);
    loaded.record.sha256 = platform::to_hex(platform::sha256(bytes));
    loaded.release = read_release_package(std::move(bytes));
    loaded.record.version = loaded.release.version;
    return loaded;
}

// Every USB adapter that can be opened; the others are named with the reason.
std::vector<std::string> usable_adapters() {
    std::vector<std::string> usable;
    for (const SerialPortEntry& entry : list_serial_ports()) {
        try {
            // Opened only as a test and closed at once, because the board's own thread opens the
            // port again by name.
            platform::open_serial_port(entry.device, ROM_BAUD_RATE)->close();
            usable.push_back(entry.device);
        } catch (const std::exception& e) {
            say("Skipping {} ({}): it cannot be opened: {}", entry.device, entry.description, e.what());
        }
    }
    // Also reached when adapters were found but none of them could be opened.
    if (usable.empty()) throw DiagnosedError("No serial port found!", platform::diagnose_no_port(machine_sources()));
    return usable;
}

// Owns the boards and their threads. Only the run's own thread calls start and states, so it may
// walk boards_ without the lock; the states, the finished flags and the counters are shared with
// the board threads and need mutex_.
class Runner {
public:
    Runner(const FlasherOptions& options, platform::Clock& clock, const BoardsControl& control,
           const LoadedPackage& package, BoardReport* report, BoardDisplay& display)
        : options_(options), clock_(clock), control_(control), package_(package), report_(report), display_(display) {}

    // Waits for boards still running, for example when the loop in run_boards ends by an
    // exception: destroying a thread that was not joined would end the program. It requests no
    // stop itself.
    ~Runner() {
        for (Board& board : boards_)
            if (board.thread.joinable()) board.thread.join();
    }

    // The ports of a run that knows them all ahead: names stay apart from the start.
    void plan(std::vector<std::string> ports) { planned_ = std::move(ports); }

    // Starts a board on `port` (called on the run's own thread).
    void start(const std::string& port) {
        Board* board;
        {
            std::lock_guard lock(mutex_);
            board = &boards_.emplace_back();
            // Taken after the board was added, so ids start at 1 and follow the order of starting.
            board->state.id = boards_.size();
            board->state.port = port;
            board->state.name = unique_name(port);
            board->state.start = clock_.wall_time();
            board->started = clock_.monotonic();
            ++running_;
        }
        // Looked up with the lock released, so that listing the adapters does not hold up the
        // other boards. update takes mutex_ itself and would deadlock inside the block above.
        AdapterIds ids = adapter_ids(port);
        BoardState state = update(*board, [&](BoardState& s) {
            s.serial_number = ids.serial_number;
            s.usb_vid = ids.vid;
            s.usb_pid = ids.pid;
        });
        // Told before the thread exists, so no listener can hear of a change before the start.
        tell([&](BoardsListener& l) { l.board_started(state); });
        board->thread = std::thread([this, board] { run(*board); });
    }

    // A board counts as running until finish has reported it, so a port is not started again while
    // its previous run is still being recorded. Ports are compared as plain text.
    bool running_on(const std::string& port) {
        std::lock_guard lock(mutex_);
        for (const Board& board : boards_)
            if (!board.finished && board.state.port == port) return true;
        return false;
    }

    size_t running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    // Waits until a board ends or `seconds` pass.
    void wait(double seconds) {
        std::unique_lock lock(mutex_);
        // Compares with the count on entry, so a wakeup without a finished board does not end the
        // wait. A board that ended just before the call goes unnoticed here; callers check
        // running() in their loop.
        const size_t before = finished_;
        ended_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished_ != before; });
    }

    std::vector<BoardState> states() {
        // Joined without mutex_, which finish needs to complete; holding it here would block both
        // sides for good.
        for (Board& board : boards_)
            if (board.thread.joinable()) board.thread.join();
        std::lock_guard lock(mutex_);
        std::vector<BoardState> all;
        for (const Board& board : boards_) all.push_back(board.state);
        return all;
    }

private:
    struct Board {
        BoardState state;
        double started = 0;  // monotonic
        bool finished = false;
        std::thread thread;
    };

    // Tells the board's state to every listener, with no lock held.
    class Observer : public RunObserver {
    public:
        Observer(Runner& runner, Board& board) : runner_(runner), board_(board) {}
        void phase(RunPhase phase) override {
            changed([&](BoardState& s) { s.phase = phase; });
        }
        void written(uint64_t done, uint64_t total) override {
            changed([&](BoardState& s) {
                s.done = done;
                s.total = total;
            });
        }
        void identified(const std::string& model, const std::string& mac) override {
            changed([&](BoardState& s) {
                s.chip = model;
                s.mac = mac;
                s.identified = true;
            });
        }
        void flash_size_found(const std::string& size) override {
            changed([&](BoardState& s) { s.flash_size = size; });
        }
        // Only recorded, without telling the listeners. run later counts these entries, and the
        // report lists them.
        void verified(uint32_t offset, const std::string& md5) override {
            runner_.update(board_, [&](BoardState& s) { s.verified.emplace_back(offset, md5); });
        }

    private:
        template <typename F>
        void changed(F&& change) {
            BoardState state = runner_.update(board_, change);
            runner_.tell([&](BoardsListener& l) { l.board_changed(state); });
        }
        Runner& runner_;
        Board& board_;
    };

    // Runs the change with mutex_ held, so it must not call update or anything else that locks.
    // The copy returned is a consistent state that can be used after the lock is released.
    template <typename F>
    BoardState update(Board& board, F&& change) {
        std::lock_guard lock(mutex_);
        change(board.state);
        return board.state;
    }

    // Call without mutex_, so that a slow listener holds up no other board. Calls for one board
    // come in order, but those of different boards may overlap, so a listener must cope with
    // several threads.
    template <typename F>
    void tell(F&& call) {
        call(static_cast<BoardsListener&>(display_));
        if (control_.listener) call(*control_.listener);
    }

    // The short name, unless another board's port has the same one.
    std::string unique_name(const std::string& port) const {
        // The caller holds mutex_. For "/dev/a/tty0" and "/dev/b/tty0" both planned, each is shown
        // by its full path. Without a plan, as when watching, the first one started keeps "tty0"
        // and only the second gets its path.
        const std::string name = port_short_name(port);
        for (const Board& other : boards_)
            if (other.state.port != port && port_short_name(other.state.port) == name) return port;
        for (const std::string& other : planned_)
            if (other != port && port_short_name(other) == name) return port;
        return name;
    }

    // The board's thread: the flashing sequence up to the chip's reset, its narration
    // discarded, every wait ending when the run is stopped.
    void run(Board& board) {
        platform::ScopedThreadOutput quiet(platform::null_sink());
        auto stop = control_.stop;
        platform::StoppableClock clock(stop, clock_);
        platform::ScopedPortWrapper stoppable(
            [stop](platform::SerialPortPtr port) { return std::make_shared<platform::StoppablePort>(std::move(port), stop); });
        // Each thread has its own copy, because the observer belongs to one board. The compression
        // object is the same for all of them.
        FlasherOptions options = options_;
        options.observer = std::make_shared<Observer>(*this, board);
        options.shared_compression = compression_;
        BoardResult result = BoardResult::failed;
        std::string message;
        // Declared outside the try, so that the code after it can still ask for the file's name
        // when the flashing failed.
        std::unique_ptr<BackupFile> backup;
        // Whatever is thrown in here becomes the board's result; an exception leaving the thread
        // would end the whole program.
        try {
            stop->check();
            // Each board's backup is named after the board, in the folder given.
            if (options.backup) backup = std::make_unique<BackupFile>(*options.backup);
            platform::SerialPortPtr port = flash_package(board.state.port, package_.release, options, clock, backup.get());
            port->close();
            result = BoardResult::ok;
            // Success needs one verified entry for each image that is not empty: with three
            // entries, one of them empty, two are enough. The update that changes nothing is a way
            // to read the state under the lock.
            size_t images = 0;
            for (const PackageEntry& entry : package_.release.addr_filename) images += !entry.image.empty();
            if (update(board, [](BoardState&) {}).verified.size() < images) {
                result = BoardResult::failed;
                message = "The chip could not verify every image written";
            }
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown failure";
        }
        // The backup is recorded even if a later step failed. A board whose file was never named
        // still has the folder as its target, and that is no regular file.
        if (backup && std::filesystem::is_regular_file(backup->target())) {
            update(board, [&](BoardState& s) { s.backup = backup->target(); });
        }
        // A failure after a stop request is taken as its consequence, so it counts as stopped and
        // loses its message. A board that completed stays ok, even if the stop came in the
        // meantime.
        if (result != BoardResult::ok && stop->requested()) {
            result = BoardResult::stopped;
            message.clear();
        } else if (result == BoardResult::failed && message.empty()) {
            message = "failed";
        }
        finish(board, result, message);
    }

    // Completes the state, writes the report line and tells the listeners, in that order, before
    // the counters change. Once running() gives 0, every board has therefore been recorded and
    // announced. The report is written without mutex_, so a slow disk does not block the other
    // boards.
    void finish(Board& board, BoardResult result, const std::string& message) {
        BoardState state = update(board, [&](BoardState& s) {
            s.result = result;
            s.message = message;
            s.end = clock_.wall_time();
            // Measured on the monotonic clock, so setting the system time during a run does not
            // distort it.
            s.duration = clock_.monotonic() - board.started;
        });
        if (report_) {
            std::string warning = report_->append(state, package_.record);
            if (!warning.empty()) display_.note(warning);
        }
        tell([&](BoardsListener& l) { l.board_finished(state); });
        {
            std::lock_guard lock(mutex_);
            board.finished = true;
            --running_;
            ++finished_;
        }
        ended_.notify_all();
    }

    const FlasherOptions& options_;
    platform::Clock& clock_;
    const BoardsControl& control_;
    const LoadedPackage& package_;
    BoardReport* report_;
    BoardDisplay& display_;
    const std::shared_ptr<SharedCompression> compression_ = std::make_shared<SharedCompression>();

    std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Board> boards_;  // stable addresses for the threads
    std::vector<std::string> planned_;
    size_t running_ = 0;
    size_t finished_ = 0;
};

// The ports of a run without watching: every -p once, or every usable adapter.
std::vector<std::string> fixed_ports(const FlasherOptions& options) {
    if (options.all_ports) return usable_adapters();
    std::vector<std::string> ports;
    if (options.port) ports.push_back(*options.port);
    ports.insert(ports.end(), options.more_ports.begin(), options.more_ports.end());
    std::vector<std::string> unique;
    // The first spelling of a port wins. A link and the device it points to are the same port to
    // same_port, so the device is not flashed by two threads at once.
    for (const std::string& port : ports) {
        bool seen = false;
        for (const std::string& other : unique) seen = seen || same_port(port, other);
        if (!seen) unique.push_back(port);
    }
    if (unique.empty()) unique.push_back(select_port(options));  // the only adapter there is
    return unique;
}

}  // namespace

// A report is enough by itself, even with a single port, because run_boards is what fills it.
bool runs_several_boards(const FlasherOptions& options) {
    return !options.more_ports.empty() || options.all_ports || options.watch || options.report;
}

BoardsOutcome run_boards(const FlasherOptions& options, platform::Clock& clock, const BoardsControl& control) {
    auto sink = control.sink ? control.sink : platform::output();
    // Nothing is touched when the record of the boards could not be kept.
    std::unique_ptr<BoardReport> report;
    if (options.report) report = std::make_unique<BoardReport>(*options.report, control.report_write);
    std::vector<std::string> ports;
    // With publisher keys trusted, the package is verified before any adapter is opened.
    const bool signature_first = requires_signature(options);
    // Without a signature to check, the ports are settled first, so a missing adapter is noticed
    // before a package is downloaded.
    if (!options.watch && !signature_first) ports = fixed_ports(options);

    // Several boards cannot share one backup file: their files are named after each board.
    if (options.backup && !std::filesystem::is_directory(*options.backup)) {
        throw QuorvinflasherError(fmt::format(
            "Several boards cannot share the backup file '{}': give a folder, in which each board's backup is named "
            "after the board. Nothing was written to any board.",
            *options.backup));
    }

    say("Starting firmware upgrade...");
    const LoadedPackage package = load_package(options);
    if (!options.watch && signature_first) ports = fixed_ports(options);

    // Installed after the package is loaded, so Ctrl+C during a download still has its earlier
    // effect. It outlives the runner and so covers the time until all threads have ended.
    InterruptGuard interrupt(control.catch_interrupt);
    BoardDisplay display(sink, options.watch);
    BoardsOutcome outcome;
    {
        Runner runner(options, clock, control, package, report.get(), display);
        if (!options.watch) {
            // Must come before the first start, as names are given out there.
            runner.plan(ports);
            for (const std::string& port : ports) runner.start(port);
            // An interrupt does not leave this loop: it asks the boards to stop and goes on
            // drawing until the last one has ended.
            while (runner.running() > 0) {
                if (interrupted) control.stop->request();
                display.tick();
                runner.wait(0.1);
            }
        } else {
            std::vector<std::string> watched = options.more_ports;
            if (options.port) watched.insert(watched.begin(), *options.port);
            PortWatch watch(watched, options.watch_globs);
            display.note(watched.empty() && options.watch_globs.empty()
                             ? "Watching for USB serial adapters; every board plugged in is flashed once."
                             : "Watching the given ports; every board plugged in is flashed once.");
            std::set<std::string> waiting;  // plugged again while its last run still ends
            auto next_look = std::chrono::steady_clock::now();
            while (!interrupted && !control.stop->requested()) {
                // The first look happens at once. With an interval of 1 second the ports are
                // looked at about once a second, while the display is still redrawn about every
                // 0.1 s.
                if (std::chrono::steady_clock::now() >= next_look) {
                    for (const std::string& port : watch.appeared()) waiting.insert(port);
                    next_look = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                      std::chrono::duration<double>(control.watch_interval));
                }
                for (auto it = waiting.begin(); it != waiting.end();) {
                    // The port stays in the set and is tried again on the next pass. Being a set,
                    // it holds a port once however often it was plugged in meanwhile.
                    if (runner.running_on(*it)) {
                        ++it;
                        continue;
                    }
                    runner.start(*it);
                    it = waiting.erase(it);
                }
                display.tick();
                runner.wait(std::min(0.1, control.watch_interval));
            }
            // The board threads see only the stop object, not the interrupt flag, so Ctrl+C has to
            // be passed on here. Ports still waiting are not started.
            control.stop->request();
            while (runner.running() > 0) {
                display.tick();
                runner.wait(0.1);
            }
        }
        // Joins every thread, so the states, and the report's count of lost lines below, are
        // final.
        std::vector<BoardState> boards = runner.states();
        display.summary(boards);
        for (const BoardState& board : boards) {
            if (board.result == BoardResult::ok) ++outcome.ok;
            else if (board.result == BoardResult::failed) ++outcome.failed;
            else ++outcome.stopped;
        }
        if (report && report->lost() > 0) {
            outcome.report_lost = report->lost();
            display.note(fmt::format("WARNING: The report file '{}' lacks {} of these boards: their lines could not be written.",
                                     report->path(), outcome.report_lost));
        }
    }
    return outcome;
}

}  // namespace flasher
