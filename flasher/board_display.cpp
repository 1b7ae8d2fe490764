/*
 * Shows the progress of several boards flashed at the same time, as live lines redrawn in place on
 * a terminal or as plain lines elsewhere. Events arrive from the threads of different boards, so
 * the event methods, tick, note and summary all take mutex_ before they touch the shared state. On
 * a terminal an event only stores the board's state and sets dirty_, and the next tick turns this
 * into one redraw. Elsewhere a change is written at once, unless said_ shows that it would repeat
 * the board's last line. The summary is built from the states handed in, not from the live ones.
 */
#include "flasher/board_display.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace flasher {
namespace {

constexpr size_t BAR_WIDTH = 20;

// Rounds down, so 100 appears only when everything is written: 999 of 1000 gives 99. A total of 0
// gives 0 instead of a division by zero, and the cap at 100 keeps live_line from filling the bar
// past its length.
int percent(const BoardState& board) {
    if (board.total == 0) return 0;
    return static_cast<int>(std::min<uint64_t>(100, board.done * 100 / board.total));
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

std::string duration_text(double seconds) { return fmt::format("{:.1f} s", seconds); }

// The terminal's width in columns (lines longer than it would wrap and spoil the redraw).
size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    // Standard output is no terminal, or reports no width.
    return 100;
}

// Cuts to width - 1 bytes so that one column stays free: at width 80 a line of 80 or more becomes
// 79. A width of 0 or 1 leaves the line as it is.
std::string fit(std::string line, size_t width) {
    if (width > 1 && line.size() >= width) line.resize(width - 1);
    return line;
}

const char* colour_of(BoardResult result) {
    switch (result) {
        case BoardResult::ok: return "\x1b[32m";
        case BoardResult::failed: return "\x1b[31m";
        case BoardResult::stopped: return "\x1b[33m";
        case BoardResult::running: break;
    }
    return "";
}

// A message of several lines ("... \nThe board was disconnected.") stays on its board's one line.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string outcome_text(const BoardState& board) {
    switch (board.result) {
        case BoardResult::ok: return fmt::format("ok, hashes verified ({})", duration_text(board.duration));
        case BoardResult::failed: return "failed: " + one_line(board.message);
        case BoardResult::stopped: return "stopped";
        case BoardResult::running: break;
    }
    return "";
}

}  // namespace

// terminal_ asks the member sink_, because the parameter has been moved from by then. This relies
// on sink_ being declared before terminal_ in the class.
BoardDisplay::BoardDisplay(std::shared_ptr<platform::OutputSink> sink, bool watching)
    : sink_(std::move(sink)), terminal_(sink_->is_terminal()), watching_(watching) {}

// A result outranks the phase, so a finished board shows its outcome whatever phase it ended in.
// The connecting phase has two texts, split by whether the chip is identified; board_changed
// relies on the word "Preparing" to know that chip and MAC are there.
std::string BoardDisplay::step_text(const BoardState& board) {
    if (board.result != BoardResult::running) return outcome_text(board);
    switch (board.phase) {
        case RunPhase::reading_package: return "Waiting";
        case RunPhase::connecting: return board.identified ? "Preparing" : "Connecting";
        case RunPhase::backing_up: return "Backing up flash";
        case RunPhase::erasing: return "Erasing flash";
        case RunPhase::writing: return fmt::format("Writing {} %", percent(board));
        case RunPhase::flashed:
        case RunPhase::showing_logs: return "Resetting";
    }
    return "";
}

// Its callers hold mutex_, which keeps the texts of different boards from mixing.
void BoardDisplay::write(const std::string& text) { sink_->write(text); }

std::string BoardDisplay::live_line(const BoardState& board) const {
    return live_line(board, terminal_width());
}

// The step or the outcome has the room it needs first: on a narrow terminal the chip and MAC
// columns give way (the summary names them), then the bar shrinks.
std::string BoardDisplay::live_line(const BoardState& board, size_t width) {
    const bool running = board.result == BoardResult::running;
    const std::string text = running ? step_text(board) : outcome_text(board);
    const size_t bar_room = running ? BAR_WIDTH + 3 : 0;  // "[" bar "] "
    std::string columns = fmt::format("{:<10} {:<26} {:<17} ", board.name, or_dash(board.chip), or_dash(board.mac));
    // The full columns take at least 56 characters. With "Writing 50 %" (12) and the bar's 23 that
    // makes 91, so on 80 columns only the name stays, padded to 11.
    if (columns.size() + bar_room + text.size() >= width) columns = fmt::format("{:<10} ", board.name);
    columns = fit(columns, width);
    if (running) {
        size_t bar = BAR_WIDTH;
        const size_t used = columns.size() + 3 + text.size();
        // With 11 for the name, 3 for the brackets and space and 12 for the text, 26 are used. At
        // width 40 the bar shrinks from 20 to 13, which makes a line of 39; at width 27 or less no
        // bar is left and the text stands alone.
        if (used + bar >= width) bar = width > used + 1 ? width - used - 1 : 0;
        if (bar == 0) return fit(columns + text, width);
        // The bar is empty before the writing and full after it. The comparison with flashed
        // depends on the order in which RunPhase lists its phases.
        const size_t filled = board.phase == RunPhase::writing ? static_cast<size_t>(percent(board)) * bar / 100
                              : board.phase >= RunPhase::flashed ? bar
                                                                 : 0;
        return fit(columns + "[" + std::string(filled, '#') + std::string(bar - filled, '-') + "] " + text, width);
    }
    // Cut before the colour codes are added: they take no columns, and a cut through them would
    // leave the terminal coloured.
    const std::string outcome = fit(text, width > columns.size() ? width - columns.size() : 0);
    return columns + colour_of(board.result) + outcome + "\x1b[0m";
}

std::string BoardDisplay::count_line() const {
    return fmt::format("Watching for boards (Ctrl+C ends): {} ok, {} failed, {} stopped", ok_, failed_, stopped_);
}

// Call with mutex_ held. The pending lines go where the live part began and the live part is drawn
// again below them, so they scroll away with the rest of the output. With two boards and the count
// line drawn_ is 3; when one board finishes, the cursor goes up 3, its outcome is written for
// good, and the 2 remaining lines follow.
void BoardDisplay::redraw_locked() {
    std::string text;
    // Skipped at 0, because terminals take a count of 0 as 1 and would climb into earlier output.
    if (drawn_ > 0) text += fmt::format("\x1b[{}F", drawn_);
    for (const std::string& line : pending_) text += "\x1b[2K" + line + "\n";
    pending_.clear();
    size_t lines = 0;
    // order_ and live_ must hold the same ids, as at() throws for one that is missing.
    for (uint64_t id : order_) {
        text += "\x1b[2K" + live_line(live_.at(id)) + "\n";
        ++lines;
    }
    if (watching_) {
        text += "\x1b[2K" + fit(count_line(), terminal_width()) + "\n";
        ++lines;
    }
    text += "\x1b[J";  // whatever the previous drawing left below
    drawn_ = lines;
    dirty_ = false;
    write(text);
}

void BoardDisplay::board_started(const BoardState& board) {
    std::lock_guard lock(mutex_);
    if (terminal_) {
        order_.push_back(board.id);
        live_[board.id] = board;
        dirty_ = true;
        return;
    }
    // The current step counts as said already, so only a different one gets a line. The quarter
    // starts at -1 so that 0 % is still reported.
    said_[board.id] = {step_text(board), -1};
    write(fmt::format("[{}] Flashing {}\n", board.name, board.port));
}

void BoardDisplay::board_changed(const BoardState& board) {
    std::lock_guard lock(mutex_);
    if (terminal_) {
        live_[board.id] = board;
        dirty_ = true;
        return;
    }
    // Lines: a step change, and the writing at 0, 25, 50, 75 and 100 %.
    auto& [last_step, last_quarter] = said_[board.id];
    std::string line;
    if (board.phase == RunPhase::writing) {
        // Only a new quarter is written: 49 % falls in quarter 1, which has already been shown as
        // 25 %.
        const int quarter = percent(board) / 25;
        if (quarter == last_quarter) return;
        last_quarter = quarter;
        // Differs from every text of step_text, so the step after the writing is always written.
        last_step = "Writing";
        line = fmt::format("Writing {} %", quarter * 25);
    } else {
        std::string step = step_text(board);
        if (step == last_step) return;
        last_step = step;
        line = step == "Preparing" ? fmt::format("Chip {}, MAC {}", board.chip, board.mac) : step;
    }
    write(fmt::format("[{}] {}\n", board.name, line));
}

void BoardDisplay::board_finished(const BoardState& board) {
    std::lock_guard lock(mutex_);
    if (board.result == BoardResult::ok) ++ok_;
    else if (board.result == BoardResult::failed) ++failed_;
    else ++stopped_;
    if (terminal_) {
        live_[board.id] = board;
        // When watching, the outcome becomes a lasting line and the board leaves both containers.
        // Otherwise the board keeps its live line, now with the outcome, until the end of the run.
        if (watching_) {
            pending_.push_back(live_line(board));
            live_.erase(board.id);
            order_.erase(std::remove(order_.begin(), order_.end(), board.id), order_.end());
        }
        dirty_ = true;
        return;
    }
    said_.erase(board.id);
    std::string line = fmt::format("[{}] {}\n", board.name, outcome_text(board));
    if (watching_) line += count_line() + "\n";
    write(line);
}

void BoardDisplay::tick() {
    std::lock_guard lock(mutex_);
    if (terminal_ && dirty_) redraw_locked();
}

void BoardDisplay::note(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!terminal_) return write(line + "\n");
    pending_.push_back(line);
    // Drawn at once, without waiting for a tick, so a note also appears when no more ticks come.
    redraw_locked();
}

std::vector<std::string> BoardDisplay::summary_lines(const std::vector<BoardState>& boards) {
    // Both widths start at the length of their headings, "PORT" and "CHIP", and grow to the
    // longest entry. The other columns are fixed, and the message comes last because its length is
    // open.
    size_t name = 4, chip = 4;
    for (const BoardState& b : boards) {
        name = std::max(name, b.name.size());
        chip = std::max(chip, or_dash(b.chip).size());
    }
    std::vector<std::string> lines{"Summary:"};
    auto row = [&](const std::string& n, const std::string& c, const std::string& m, const std::string& f,
                   const std::string& r, const std::string& t, const std::string& message) {
        std::string line = fmt::format("  {:<{}}  {:<{}}  {:<17}  {:<5}  {:<7}  {:>8}", n, name, c, chip, m, f, r, t);
        if (!message.empty()) line += "  " + message;
        lines.push_back(line);
    };
    row("PORT", "CHIP", "MAC", "FLASH", "RESULT", "TIME", "");
    BoardsOutcome count;
    for (const BoardState& b : boards) {
        row(b.name, or_dash(b.chip), or_dash(b.mac), or_dash(b.flash_size), result_name(b.result),
            duration_text(b.duration), one_line(b.message));
        if (b.result == BoardResult::ok) ++count.ok;
        else if (b.result == BoardResult::failed) ++count.failed;
        else ++count.stopped;
    }
    lines.push_back(fmt::format("{} board{}: {} ok, {} failed, {} stopped.", boards.size(), boards.size() == 1 ? "" : "s",
                                count.ok, count.failed, count.stopped));
    return lines;
}

void BoardDisplay::summary(const std::vector<BoardState>& boards) {
    std::lock_guard lock(mutex_);
    if (terminal_) {
        // Drawn even when nothing is dirty, so that the last outcomes and pending lines are on the
        // screen. The count line is the lowest one drawn, so going up one line removes just that.
        redraw_locked();
        if (watching_ && drawn_ > 0) {
            // The count line goes: the summary says it all.
            write(fmt::format("\x1b[1F\x1b[J"));
            drawn_ = 0;
        }
    }
    std::string text = "\n";
    for (const std::string& line : summary_lines(boards)) text += line + "\n";
    write(text);
}

}  // namespace flasher
