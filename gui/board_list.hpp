// Flashing every connected board from the window: the list with one row per board (port,
// chip, MAC, a progress bar, the outcome in words and colour) and the worker that runs them.
#pragma once

#include <wx/scrolwin.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "flasher/boards.hpp"
#include "gui/flashing_thread.hpp"

class wxFlexGridSizer;
class wxGauge;
class wxStaticText;

namespace gui {

class WindowLink;

// The port box's entry that flashes every USB serial adapter at once.
inline constexpr const char* ALL_BOARDS_LABEL = "All connected boards";
// What `MainFrame::_port` holds while that entry is chosen (no device has this name).
inline constexpr const char* ALL_BOARDS_PORT = "\x01all-connected-boards";

class BoardList : public wxScrolledWindow {
public:
    explicit BoardList(wxWindow* parent);

    // Empties the list for a new run.
    void clear();
    // Adds the board's row or brings it up to date (GUI thread).
    void show(const flasher::BoardState& board);
    size_t rows() const { return rows_.size(); }
    // The outcome words of a board's row ("" when it has none), for the tests.
    std::string outcome_of(const std::string& port) const;
    // The row's chip and MAC columns, for the tests.
    std::pair<std::string, std::string> chip_and_mac_of(const std::string& port) const;

    // The outcome words and colour of a board.
    static std::string outcome_text(const flasher::BoardState& board);
    static wxColour outcome_colour(const flasher::BoardState& board);

protected:
    wxSize DoGetBestSize() const override;

private:
    struct Row {
        wxStaticText* port = nullptr;
        wxStaticText* chip = nullptr;
        wxStaticText* mac = nullptr;
        wxGauge* progress = nullptr;
        wxStaticText* outcome = nullptr;
    };
    // The row of the board on `port`, or none.
    const Row* row_of(const std::string& port) const;

    wxFlexGridSizer* grid_ = nullptr;
    std::map<uint64_t, Row> rows_;
};

// Runs the package onto every USB serial adapter at once on a thread of its own; every
// change of a board goes to `on_board` on the GUI thread, and the run's end to `on_end` (on
// the worker's thread). Stop requests stop every board. The settings' port is not used.
std::shared_ptr<StopSignal> start_all_boards(flasher::FlasherSettings settings, std::shared_ptr<WindowLink> link,
                                             std::function<void(const flasher::BoardState&)> on_board,
                                             std::function<void(const RunOutcome&)> on_end);

}  // namespace gui
