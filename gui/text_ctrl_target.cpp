// The console target on a wxTextCtrl: every change is a deferred call on the GUI thread.
#include <wx/textctrl.h>

#include "gui/console_colors.hpp"
#include "gui/redirect_text.hpp"

namespace gui {
namespace {

// The longest run the console shows: laying out a longer unbroken text holds the window
// (a 20,000-character line for a quarter of a second); the rest is counted instead.
constexpr size_t RUN_LIMIT = 2000;

wxString bounded_run(const std::string& text) {
    wxString run = wxString::FromUTF8(text);
    if (run.length() <= RUN_LIMIT) return run;
    const bool line_end = run.EndsWith("\n");
    const size_t more = run.length() - RUN_LIMIT - (line_end ? 1 : 0);
    wxString out = run.Left(RUN_LIMIT);
    out += wxString::FromUTF8("\u2026 (" + std::to_string(more) + " more characters not shown)");
    if (line_end) out += '\n';
    return out;
}

class TextCtrlTarget : public ConsoleTarget {
public:
    explicit TextCtrlTarget(wxTextCtrl* control) : control_(control) {}

    void remove_unfinished_line() override {
        wxTextCtrl* control = control_;
        control_->CallAfter([control] {
            const wxString text = control->GetValue();
            const size_t last_line_feed = text.rfind('\n');
            const long start = last_line_feed == wxString::npos ? 0 : static_cast<long>(last_line_feed) + 1;
            const long end = control->GetLastPosition();
            if (start < end) control->Remove(start, end);
        });
    }

    void add_run(const ConsoleStyle& style, const std::string& text) override {
        // Colours are reference-counted toolkit objects: made on the GUI thread only.
        wxTextCtrl* control = control_;
        control_->CallAfter([control, style, text] {
            // Every run in the console's own (teletype) font, bold where the codes ask.
            wxFont font = control->GetFont();
            font.SetWeight(style.bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
            wxTextAttr attr(FORE_COLORS(style.foreground), BACK_COLORS(style.background), font);
            control->SetDefaultStyle(attr);
            control->AppendText(bounded_run(text));
        });
    }

private:
    wxTextCtrl* control_;
};

}  // namespace

std::shared_ptr<ConsoleTarget> text_ctrl_target(wxTextCtrl* control) {
    return std::make_shared<TextCtrlTarget>(control);
}

}  // namespace gui
