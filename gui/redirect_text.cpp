/*
 * Gathers written text into one line per thread, splits each ended line at its escape sequences
 * and passes the pieces to the console target in the current style. One mutex guards the line
 * buffers, the style and the target; the private helpers rely on write_console holding it.
 */
#include "gui/redirect_text.hpp"

namespace gui {

RedirectText::RedirectText(wxTextCtrl* out) : RedirectText(text_ctrl_target(out)) {}

RedirectText::RedirectText(std::shared_ptr<ConsoleTarget> out) : _out(std::move(out)) {}

std::size_t RedirectText::write_console(std::string_view text) {
    std::lock_guard guard(mutex_);
    std::string& _line = lines_[std::this_thread::get_id()];
    for (char c : text) {
        if (c == '\r') {
            // Removal comes first, so "10%\r" followed by "20%\r" leaves only "20%" showing.
            if (_out) _out->remove_unfinished_line();
            _write_line(_line);
            _line.clear();
            continue;
        }
        _line.push_back(c);
        if (c == '\n') {
            _write_line(_line);
            _line.clear();
        }
    }
    // Dropping empty entries keeps finished threads from piling up in the map.
    if (_line.empty()) lines_.erase(std::this_thread::get_id());
    return utf8_length(text);
}

void RedirectText::detach() {
    std::lock_guard guard(mutex_);
    _out.reset();
}

void RedirectText::_write_line(const std::string& text) {
    std::string_view line = text;
    std::size_t position = 0;
    EscapeScanner scanner(line);
    while (auto match = scanner.next()) {
        _add_content(line.substr(position, match->begin - position));
        position = match->end;
        if (match->control) style_.apply_parameters(match->parameters, match->final_char);
    }
    _add_content(line.substr(position));
}

void RedirectText::_add_content(std::string_view text) {
    if (_out) _out->add_run(style_, sanitize_utf8(text));
}

}  // namespace gui
