// The output of a run with several boards: on a terminal one live line per board, redrawn
// in place; elsewhere whole lines prefixed with the board's name, written as its step
// changes and at every quarter of its writing. Then a summary table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flasher/boards.hpp"
#include "platform/output.hpp"

namespace flasher {

class BoardDisplay : public BoardsListener {
public:
    // Writes to `sink`: live lines when it is a terminal, prefixed lines otherwise.
    // `watching`: boards come and go; finished ones leave the live lines for good lines
    // above them, and a count of passed and failed boards stands below.
    BoardDisplay(std::shared_ptr<platform::OutputSink> sink, bool watching);

    void board_started(const BoardState& board) override;
    void board_changed(const BoardState& board) override;
    void board_finished(const BoardState& board) override;

    // Redraws the live lines when something changed (terminal only); called a few times a
    // second by the run.
    void tick();
    // A line of the run's own, outside every board's (no prefix).
    void note(const std::string& line);
    // Ends the live lines and writes the summary of `boards` (in the order they started).
    void summary(const std::vector<BoardState>& boards);

    // The words of a board's step and progress, e.g. "Writing 50 %".
    static std::string step_text(const BoardState& board);
    // The summary table's lines.
    static std::vector<std::string> summary_lines(const std::vector<BoardState>& boards);
    // A board's live line on a terminal `width` columns wide (never as wide).
    static std::string live_line(const BoardState& board, size_t width);

private:
    std::string live_line(const BoardState& board) const;
    std::string count_line() const;
    void redraw_locked();
    void write(const std::string& text);

    std::shared_ptr<platform::OutputSink> sink_;
    const bool terminal_;
    const bool watching_;
    std::mutex mutex_;
    // Terminal: the live boards by start order, what waits to be written above them, and
    // how many lines the live part takes on the screen now.
    std::vector<uint64_t> order_;
    std::map<uint64_t, BoardState> live_;
    std::vector<std::string> pending_;
    size_t drawn_ = 0;
    bool dirty_ = false;
    // Lines: what each board last said (step text and quarter of the writing).
    std::map<uint64_t, std::pair<std::string, int>> said_;
    int ok_ = 0, failed_ = 0, stopped_ = 0;
};

}  // namespace flasher
