/*
 * Flashes every connected board from the window and shows one row for each.
 * MainFrame::start_all_boards_run empties the list and calls start_all_boards, which runs
 * flasher::run_boards on a thread of its own. Each change of a board goes from that thread to
 * WindowBoardsListener, through the WindowLink, and into BoardList::show, which makes or refreshes
 * the row. When the run ends, its RunOutcome takes the same link back and becomes the window's
 * status text. Widgets belong to the window's thread, so the run's thread must not touch them
 * directly.
 */
#include "gui/board_list.hpp"

#include <wx/gauge.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <fmt/format.h>

#include <thread>

#include "flasher/board_display.hpp"
#include "gui/main_frame.hpp"
#include "gui/window_link.hpp"
#include "platform/output.hpp"

namespace gui {
namespace {

// Progress is shown in thousandths.
constexpr int GAUGE_RANGE = 1000;
// The longest outcome a row shows (shortened further to the row's width), and its tool-tip.
constexpr size_t OUTCOME_LIMIT = 200;
constexpr size_t TOOLTIP_LIMIT = 1000;

wxString utf8(const std::string& text) { return wxString::FromUTF8(text); }

// A chip or MAC not yet known shows as a dash, and chip_and_mac_of then returns that dash, not an
// empty string.
std::string or_dash(const std::string& text) { return text.empty() ? "\u2013" : text; }

// Hands every board's changes to the window.
class WindowBoardsListener : public flasher::BoardsListener {
public:
    WindowBoardsListener(std::shared_ptr<WindowLink> link, std::function<void(const flasher::BoardState&)> on_board)
        : link_(std::move(link)), on_board_(std::move(on_board)) {}
    void board_started(const flasher::BoardState& board) override { hand_over(board); }
    void board_changed(const flasher::BoardState& board) override { hand_over(board); }
    void board_finished(const flasher::BoardState& board) override { hand_over(board); }

private:
    void hand_over(const flasher::BoardState& board) {
        // The callback and the board state are copied into the call, so it needs neither the
        // listener nor the caller's reference afterwards.
        link_->call([on_board = on_board_, board] { on_board(board); });
    }
    std::shared_ptr<WindowLink> link_;
    std::function<void(const flasher::BoardState&)> on_board_;
};

}  // namespace

BoardList::BoardList(wxWindow* parent)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL) {
    // The columns are port, chip, MAC, progress and outcome. show must add a row's cells in this
    // order; column 4, counted from 0, is the outcome.
    grid_ = new wxFlexGridSizer(5, wxSize(8, 2));
    // The outcome takes the room there is and is shortened to it: a long failure message
    // never widens the window (the row's tool-tip has it whole).
    grid_->AddGrowableCol(4, 1);
    SetSizer(grid_);
    SetScrollRate(0, 10);
    // Room for a few rows, more by scrolling: an empty list keeps its height (a scrolled
    // window laid out at no height upsets GTK's scrollbar).
    SetMinSize(wxSize(FromDIP(100), 3 * (GetCharHeight() + 10)));
}

wxSize BoardList::DoGetBestSize() const {
    // As wide as the column it is given, whatever the rows hold; a few rows high.
    return GetMinSize();
}

void BoardList::clear() {
    // Clear(true) destroys the widgets that rows_ points to, so the rows must go with them, or
    // show would write through dangling pointers.
    grid_->Clear(true);
    rows_.clear();
    FitInside();
}

std::string BoardList::outcome_text(const flasher::BoardState& board) {
    using flasher::BoardResult;
    switch (board.result) {
        case BoardResult::ok: return board.backup.empty() ? "Done, verified" : "Done, verified, backed up";
        case BoardResult::failed: return "Failed: " + board.message;
        case BoardResult::stopped: return "Stopped";
        // A running board has no outcome yet and gets the text of its current step below.
        case BoardResult::running: break;
    }
    return flasher::BoardDisplay::step_text(board);
}

wxColour BoardList::outcome_colour(const flasher::BoardState& board) {
    switch (board.result) {
        case flasher::BoardResult::ok: return status_success_colour();
        case flasher::BoardResult::failed: return status_failure_colour();
        case flasher::BoardResult::stopped: return wxColour(0xB2, 0x6A, 0x00);
        case flasher::BoardResult::running: break;
    }
    return wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
}

void BoardList::show(const flasher::BoardState& board) {
    auto it = rows_.find(board.id);
    if (it == rows_.end()) {
        Row row;
        row.port = new wxStaticText(this, wxID_ANY, utf8(board.name));
        row.chip = new wxStaticText(this, wxID_ANY, "");
        row.mac = new wxStaticText(this, wxID_ANY, "");
        row.progress = new wxGauge(this, wxID_ANY, GAUGE_RANGE, wxDefaultPosition, wxSize(120, -1),
                                   wxGA_HORIZONTAL | wxGA_SMOOTH);
        // Without automatic resizing a new label leaves the control's size alone, and text wider
        // than the column ends in an ellipsis.
        row.outcome = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                       wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
        row.outcome->SetMinSize(wxSize(FromDIP(60), -1));
        grid_->Add(row.port, 0, wxALIGN_CENTER_VERTICAL);
        grid_->Add(row.chip, 0, wxALIGN_CENTER_VERTICAL);
        grid_->Add(row.mac, 0, wxALIGN_CENTER_VERTICAL);
        grid_->Add(row.progress, 0, wxALIGN_CENTER_VERTICAL);
        grid_->Add(row.outcome, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
        it = rows_.emplace(board.id, row).first;
    }
    Row& row = it->second;
    row.chip->SetLabel(utf8(or_dash(board.chip)));
    row.mac->SetLabel(utf8(or_dash(board.mac)));
    int value = 0;
    // Leans on the order of RunPhase: flashed and showing_logs come after writing, so both count
    // as full.
    if (board.result == flasher::BoardResult::ok || board.phase >= flasher::RunPhase::flashed) {
        value = GAUGE_RANGE;
    } else if (board.phase == flasher::RunPhase::writing && board.total > 0) {
        // Multiplied before dividing, to keep the fraction in integers: 512 of 2048 bytes gives
        // 512 * 1000 / 2048 = 250.
        value = static_cast<int>(board.done * GAUGE_RANGE / board.total);
    }
    // Comes last, so a board that failed or was stopped shows an empty gauge whatever phase it had
    // reached.
    if (board.result == flasher::BoardResult::failed || board.result == flasher::BoardResult::stopped) value = 0;
    row.progress->SetValue(value);
    // One line, bounded: a board's message may be as long as anything a chip or a file says.
    const wxString outcome = utf8(outcome_text(board));
    // The newline swap is one character for one, so the length test below sees only the cut: an
    // outcome of 250 characters becomes 200 and an ellipsis.
    wxString line = outcome.Left(OUTCOME_LIMIT);
    line.Replace("\n", " ");
    if (line.length() < outcome.length()) line += wxString::FromUTF8("\u2026");
    // SetLabelText shows an ampersand in the message as it is, where SetLabel would take it for a
    // mnemonic mark.
    row.outcome->SetLabelText(line);
    row.outcome->SetForegroundColour(outcome_colour(board));
    // row_of finds a row by this text, so it must be exactly board.port; the visible label is
    // board.name.
    row.port->SetToolTip(utf8(board.port));
    wxString tip = bounded_text(outcome, TOOLTIP_LIMIT);
    // Added after the bound, so a long message cannot push the backup's path out.
    if (!board.backup.empty()) tip += "\nBackup: " + utf8(board.backup);
    row.outcome->SetToolTip(tip);
    FitInside();
    Layout();
}

const BoardList::Row* BoardList::row_of(const std::string& port) const {
    for (const auto& [id, row] : rows_)
        if (row.port->GetToolTipText().utf8_string() == port) return &row;
    return nullptr;
}

std::string BoardList::outcome_of(const std::string& port) const {
    const Row* row = row_of(port);
    return row ? row->outcome->GetLabel().utf8_string() : "";
}

std::pair<std::string, std::string> BoardList::chip_and_mac_of(const std::string& port) const {
    const Row* row = row_of(port);
    if (!row) return {};
    return {row->chip->GetLabel().utf8_string(), row->mac->GetLabel().utf8_string()};
}

// Returns without waiting: the detached thread shares ownership of the stop signal and the
// listener, so both last until the run ends. on_board is called through the link, but on_end is
// called on the run's thread, and a callback that touches widgets must hand that work over itself.
std::shared_ptr<StopSignal> start_all_boards(flasher::FlasherSettings settings, std::shared_ptr<WindowLink> link,
                                             std::function<void(const flasher::BoardState&)> on_board,
                                             std::function<void(const RunOutcome&)> on_end) {
    auto stop = std::make_shared<StopSignal>();
    auto listener = std::make_shared<WindowBoardsListener>(std::move(link), std::move(on_board));
    std::thread([settings = std::move(settings), stop, listener, on_end = std::move(on_end)] {
        flasher::FlasherOptions options;
        // Every port is taken, so the settings' own port, show_logs and restore are not carried
        // over.
        options.all_ports = true;
        options.upload_baud_rate = settings.upload_baud_rate.value_or(flasher::DEFAULT_UPLOAD_BAUD_RATE);
        options.no_erase = settings.no_erase.value_or(false);
        options.package = settings.package;
        options.backup = settings.backup;
        options.trusted_keys = settings.trusted_keys;
        options.signature_url = settings.signature_url;
        options.observer = settings.observer;
        flasher::BoardsControl control;
        control.stop = stop;
        control.catch_interrupt = false;
        control.listener = listener;
        RunOutcome outcome;
        try {
            flasher::BoardsOutcome boards = flasher::run_boards(options, platform::real_clock(), control);
            // A requested stop counts only if it stopped a board; when all had already passed, the
            // outcome keeps its default.
            if (stop->requested() && boards.stopped > 0) {
                outcome = {RunOutcome::stopped, ""};
            } else if (!boards.all_ok()) {
                // Stopped boards count as failed here: 3 ok, 1 failed and 1 stopped give "2 of 5
                // boards failed".
                outcome = {RunOutcome::failed, fmt::format("{} of {} boards failed", boards.failed + boards.stopped,
                                                           boards.ok + boards.failed + boards.stopped)};
            }
        } catch (const std::exception& e) {
            // An exception with an empty message writes no console line, but the outcome is still
            // a failure.
            if (*e.what()) say("{}", e.what());
            outcome = {RunOutcome::failed, e.what()};
        }
        if (on_end) on_end(outcome);
    }).detach();
    return stop;
}

void MainFrame::start_all_boards_run(flasher::FlasherSettings settings) {
    board_list->clear();
    board_list->Show();
    relayout();
    // Read before `settings` is moved into the run below.
    const std::string backups = settings.backup ? " Each board's backup is in " + *settings.backup + "." : "";
    run_stop_ = start_all_boards(
        std::move(settings), link_, [this](const flasher::BoardState& board) { board_list->show(board); },
        [link = link_, this, backups](const RunOutcome& outcome) {
            link->call([this, outcome, backups] {
                // The list was cleared at the start, so it counts only this run's boards: 1 gives
                // "1 board", 3 gives "3 boards".
                const size_t boards = board_list->rows();
                run_phase = flasher::RunPhase::flashed;  // the window's run is over, whatever each board did
                on_run_end(outcome);
                // Set after on_run_end, so that these texts replace any status it leaves.
                if (outcome.kind == RunOutcome::succeeded) {
                    set_status(wxString::FromUTF8(fmt::format("Done! {} board{} flashed and verified.{}", boards,
                                                              boards == 1 ? "" : "s", backups)),
                               status_success_colour());
                } else if (outcome.kind == RunOutcome::stopped) {
                    set_status("Flashing stopped. Boards marked stopped may not boot until they are flashed again.",
                               status_failure_colour());
                } else {
                    set_status(wxString::FromUTF8("Failed: " + outcome.message + ". The list names each board's outcome."),
                               status_failure_colour());
                }
            });
        });
    activity = Activity::flashing;
    run_phase.reset();
    progress->SetValue(0);
    progress_done = progress_total = 0;
    set_status("Flashing every connected board\u2026");
    update_controls();
}

}  // namespace gui
