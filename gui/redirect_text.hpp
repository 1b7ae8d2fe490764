// The console sink: the process's standard output shown in the window's text control,
// with ANSI colour escapes turned into text colours and bold type.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>

#include "gui/console_escapes.hpp"
#include "platform/output.hpp"

class wxTextCtrl;

namespace gui {

// What the sink does to its control. The control implementation queues every change as a
// deferred call onto the GUI thread, in the order asked.
class ConsoleTarget {
public:
    virtual ~ConsoleTarget() = default;
    // Removes everything after the last line feed of the control's text, as the text
    // stands when the removal runs.
    virtual void remove_unfinished_line() = 0;
    // Makes `style` the control's default style, then appends `text` (valid UTF-8).
    virtual void add_run(const ConsoleStyle& style, const std::string& text) = 0;
};

// The wxTextCtrl target; safe to call from any thread.
std::shared_ptr<ConsoleTarget> text_ctrl_target(wxTextCtrl* control);

// `text` with every control byte but line feed, carriage return and tab written out as
// "\xNN" (ESC as "\x1b"), so that it shows literally.
std::string visible_controls(std::string_view text);

class RedirectText : public platform::OutputSink {
public:
    explicit RedirectText(wxTextCtrl* out);
    explicit RedirectText(std::shared_ptr<ConsoleTarget> out);

    // Takes the whole text, rendering its colour escapes; returns its length in characters.
    std::size_t write_console(std::string_view text);
    // The process's lines (messages, text from the network and from files) are shown as
    // written: their escape and other control bytes are made visible, never obeyed.
    void write(std::string_view text) override { write_console(visible_controls(text)); }
    // The board's own serial output: its colour escapes are rendered.
    void write_device(std::string_view text) override { write_console(text); }
    bool writable() const { return true; }
    bool isatty() const { return false; }
    bool is_terminal() const override { return isatty(); }

    // Cuts the sink from its control before the control goes away: later text is dropped.
    void detach();

private:
    void _write_line(const std::string& line);
    void _add_content(std::string_view text);

    // One writer at a time, so the style state stays whole. Each thread collects its own
    // unfinished line, so that text of two writers never mixes inside a line.
    std::mutex mutex_;
    std::shared_ptr<ConsoleTarget> _out;
    std::map<std::thread::id, std::string> lines_;  // the writing thread's `_line`
    ConsoleStyle style_;  // _bold, _foreground, _background
};

}  // namespace gui
