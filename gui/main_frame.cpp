// The main window: creation, controls and layout.
#include "gui/main_frame.hpp"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "catalog/catalog_urls.hpp"
#include "flasher/const.hpp"
#include "flasher/helpers.hpp"
#include "gui/board_list.hpp"
#include "gui/catalog_choice.hpp"
#include "gui/redirect_text.hpp"
#include "gui/reload_icon.hpp"
#include "gui/remote_file_event.hpp"
#include "gui/run_control.hpp"
#include "gui/trusted_keys_dialog.hpp"
#include "gui/window_link.hpp"

namespace gui {

static_assert(std::string_view(catalog::VARNIX_CATALOG_BASE_URL) == std::string_view(flasher::VARNIX_BASE_URL),
              "the window's catalog and the front end's constant name one server");

namespace {

int reserve_id() { return wxWindow::NewControlId(); }
wxString from_utf8(const std::string& text) { return wxString::FromUTF8(text); }

// The separator between a port's device and its description in the port box.
constexpr const char* PORT_LABEL_SEPARATOR = " \u2014 ";

// The release description is five lines high where the window has room, never less
// than three; it scrolls.
constexpr int DESCRIPTION_LINES = 5;
constexpr int DESCRIPTION_MIN_LINES = 3;
// The status area's height in lines; a longer message scrolls.
constexpr int STATUS_LINES = 2;
constexpr int STATUS_MAX_LINES = 4;
// How often the port box looks for adapters that appeared or vanished.
constexpr int PORT_POLL_MS = 1500;
// The console keeps at least this many lines at the window's minimum size.
constexpr int CONSOLE_MIN_LINES = 3;
// Gaps between the rows and the columns of the layout, and its border.
constexpr int GAP = 4;
constexpr int BORDER = 12;

std::string thousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// "USB VID:PID=10C4:EA60 SER=0001" -> "10C4:EA60"; "" when the text has no USB ids.
std::string usb_ids(const std::string& hwid) {
    const std::string key = "VID:PID=";
    const size_t at = hwid.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    const size_t end = hwid.find(' ', start);
    return hwid.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

int EVT_DOWNLOAD_PLATFORMS() {
    static const int id = reserve_id();
    return id;
}
int EVT_DOWNLOAD_RELEASES() {
    static const int id = reserve_id();
    return id;
}
int EVT_DOWNLOAD_FIRMWARE() {
    static const int id = reserve_id();
    return id;
}

wxColour status_success_colour() { return wxColour(0x1B, 0x7F, 0x2A); }
wxColour status_failure_colour() { return wxColour(0xC6, 0x28, 0x28); }

std::string short_name(const std::string& name) {
    constexpr size_t LONGEST = 48;
    const wxString text = wxString::FromUTF8(name);
    if (text.length() <= LONGEST) return name;
    return (text.Left(LONGEST - 1) + wxString::FromUTF8("\u2026")).utf8_string();
}

std::string release_title(const catalog::VarnixRelease& release) {
    return "Varnix " + short_name(release.version) + " for " + short_name(release.platform_name);
}

std::string progress_label(uint64_t done, uint64_t total) {
    if (total == 0 || done > total) return "";
    return std::to_string(done * 100 / total) + "%  " + thousands(done) + " / " + thousands(total) + " bytes";
}

wxString bounded_text(const wxString& text, size_t limit) {
    const size_t shown = std::min(text.length(), limit);
    wxString out;
    out.reserve(shown + shown / BREAK_EVERY + 64);
    size_t run = 0;  // characters since the last place the line may break
    for (size_t i = 0; i < shown; ++i) {
        const wxUniChar c = text[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == 0x200B) {
            run = 0;
        } else if (++run > BREAK_EVERY) {
            out += wxUniChar(0x200B);
            run = 1;
        }
        out += c;
    }
    if (shown < text.length()) {
        out += wxString::FromUTF8("\u2026 (" + thousands(text.length() - shown) + " more characters not shown)");
    }
    return out;
}

std::optional<std::string> port_from_entry(const std::string& text) {
    std::string entry = text;
    if (const size_t at = entry.find(PORT_LABEL_SEPARATOR); at != std::string::npos) entry.resize(at);
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!entry.empty() && space(entry.back())) entry.pop_back();
    entry.erase(entry.begin(), std::find_if_not(entry.begin(), entry.end(), space));
    if (entry.empty()) return std::nullopt;
    return entry;
}

double MainFrame::size_factor(int w) {
    if (w >= 240) return 2.0;
    if (w >= 180) return 1.5;
    if (w >= 150) return 1.25;
    return 1.0;
}

MainFrame::MainFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxNO_FULL_REPAINT_ON_RESIZE),
      catalog_timer_(this),
      pulse_timer_(this) {
    completion_target_ = std::make_shared<WindowCompletionTarget>(this);
    link_ = std::make_shared<WindowLink>(this);
    confirm = [this](const wxString& question) {
        return wxMessageBox(question, GetTitle(), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this) == wxYES;
    };

    panel_ = new wxPanel(this);
    create_controls(panel_);
    layout_controls(panel_);
    create_menu();
    bind_handlers();
    install_port_diagnosis();

    // The console takes the process's output before anything is written, so that early
    // warnings (a malformed catalog URL) show there.
    console_sink_ = std::make_shared<RedirectText>(console_ctrl);
    previous_output_ = platform::swap_output(console_sink_);
    platforms_rf = make_remote_file(catalog::varnix_platforms_url(), EVT_DOWNLOAD_PLATFORMS());
    catalog_timer_.StartOnce(200);

    set_status("Choose a platform and a firmware release, then press \"Flash Varnix Firmware\".");
    update_controls();
    set_size_for_font();
    relayout();
    Centre(wxBOTH);
    Show();
    // The port box has the keyboard first, which selects its text and scrolls to its end:
    // the device, at the start of the label, is brought back into view.
    CallAfter([this] {
        choice->SelectNone();
        choice->SetInsertionPoint(0);
    });
}

MainFrame::~MainFrame() {
    // Workers may still write or complete: cut them off from the controls that go now.
    completion_target_->detach();
    link_->detach();
    console_sink_->detach();
    if (platform::output() == console_sink_) platform::swap_output(previous_output_);
}

std::shared_ptr<catalog::RemoteFile> MainFrame::make_remote_file(const std::string& url, int id) {
    return catalog::RemoteFile::create(url, completion_target_, id);
}

void MainFrame::create_controls(wxPanel* panel) {
    const wxBitmap reload = reload_bitmap();
    choice = new wxComboBox(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_DROPDOWN);
    choice->SetToolTip("Choose a serial port, or type one: a device path, rfc2217://HOST:PORT (a serial server), "
                       "socket://HOST:PORT or sim://CHIP?OPTIONS");
    // Long adapter descriptions must not widen the window: the box takes the row's width.
    choice->SetMinSize(wxSize(FromDIP(120), -1));
    reload_ports_btn = new wxBitmapButton(panel, wxID_ANY, reload);
    reload_ports_btn->SetToolTip("Reload serial device list");

    platform_choice = new CatalogChoice(panel, wxString::FromUTF8("Filter platforms\u2026"));
    platform_choice->set_items({""});
    platform_choice->Disable();
    firmware_choice = new CatalogChoice(panel, wxString::FromUTF8("Filter releases\u2026"));
    firmware_choice->set_items({""});
    firmware_choice->Disable();
    reload_catalog_btn = new wxBitmapButton(panel, wxID_ANY, reload);
    reload_catalog_btn->SetToolTip("Reload platforms and firmware releases");

    // Texts from the catalog and the runs: wrapped anywhere, scrolled inside a bounded area.
    // Read-only text shows no caret: Tab passes it by (the mouse scrolls and selects it).
    platform_info_text = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                        wxTE_MULTILINE | wxTE_READONLY | wxTE_BESTWRAP | wxBORDER_NONE);
    platform_info_text->SetBackgroundColour(panel->GetBackgroundColour());
    platform_info_text->DisableFocusFromKeyboard();
    firmware_info_text = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                        wxTE_MULTILINE | wxTE_READONLY | wxTE_BESTWRAP | wxVSCROLL | wxALWAYS_SHOW_SB);
    firmware_info_text->DisableFocusFromKeyboard();

    erase_check = new wxCheckBox(panel, wxID_ANY, "Erase the whole flash first");
    erase_check->SetValue(true);
    erase_check->SetToolTip("Unchecked, only the package's regions are written and the board keeps the rest of its "
                            "flash, such as its stored settings");

    flash_btn = new wxButton(panel, wxID_ANY, "Flash Varnix Firmware");
    // The one primary action: larger, bold, and the default button.
    wxFont flash_font = flash_btn->GetFont();
    flash_font.SetWeight(wxFONTWEIGHT_BOLD);
    flash_font.SetFractionalPointSize(flash_font.GetFractionalPointSize() * 1.15);
    flash_btn->SetFont(flash_font);
    flash_btn->SetMinSize(wxSize(-1, flash_btn->GetBestSize().GetHeight() + FromDIP(6)));
    logs_btn = new wxButton(panel, wxID_ANY, "Serial Debug Output");

    status_text = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                 wxTE_MULTILINE | wxTE_READONLY | wxTE_BESTWRAP | wxBORDER_NONE);
    status_text->SetBackgroundColour(panel->GetBackgroundColour());
    status_text->DisableFocusFromKeyboard();
    progress = new wxGauge(panel, wxID_ANY, 1000, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH);
    progress->SetMinSize(wxSize(FromDIP(80), -1));
    progress_text = new wxStaticText(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                     wxST_NO_AUTORESIZE | wxALIGN_RIGHT);
    progress_text->SetMinSize(wxSize(progress_text->GetTextExtent("100%  99,999,999 / 99,999,999 bytes").GetWidth() +
                                         FromDIP(4),
                                     -1));
    stop_btn = new wxButton(panel, wxID_ANY, "Stop");
    stop_btn->SetToolTip("End the running download, flash or log session and free the serial port (Esc)");
    local_package_btn = new wxButton(panel, wxID_ANY, wxString::FromUTF8("Flash Local Package\u2026"));
    local_package_btn->SetToolTip("Flash a release package file from disk (no catalog digest to check)");
    save_log_btn = new wxButton(panel, wxID_ANY, wxString::FromUTF8("Save Log\u2026"));
    save_log_btn->SetToolTip("Write the console's text to a file");

    console_ctrl = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    // Monospaced, at the desktop's font size.
    console_ctrl->SetFont(wxFont(std::max(6, GetFont().GetPointSize()), wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL,
                                 wxFONTWEIGHT_NORMAL));
    console_ctrl->SetBackgroundColour(*wxBLACK);
    console_ctrl->SetForegroundColour(*wxWHITE);
    console_ctrl->SetDefaultStyle(wxTextAttr(*wxWHITE, wxNullColour, console_ctrl->GetFont()));
    console_ctrl->DisableFocusFromKeyboard();
    console_ctrl->SetMinSize(wxSize(-1, CONSOLE_MIN_LINES * console_ctrl->GetCharHeight() + FromDIP(8)));

    create_backup_controls(panel);
    fill_port_choice();
}

void MainFrame::create_menu() {
    auto* file = new wxMenu();
    file->Append(local_package_btn->GetId(), wxString::FromUTF8("Flash &Local Package\u2026\tCtrl+O"));
    file->Append(save_log_btn->GetId(), wxString::FromUTF8("&Save Log\u2026\tCtrl+S"));
    wxMenuItem* trust = file->Append(wxID_ANY, wxString::FromUTF8("&Trust a Publisher Key\u2026"));
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { TrustedKeysDialog(this, user_keys_dir, system_keys_dir).ShowModal(); },
         trust->GetId());
    file->AppendSeparator();
    file->Append(wxID_EXIT, "&Quit\tCtrl+Q");
    auto* bar = new wxMenuBar();
    bar->Append(file, "&File");
    SetMenuBar(bar);
}

void MainFrame::layout_controls(wxPanel* panel) {
    auto* hbox = new wxBoxSizer(wxHORIZONTAL);
    auto* fgs = new wxFlexGridSizer(9, 2, GAP, 10);

    port_row = new wxBoxSizer(wxHORIZONTAL);
    port_row->Add(choice, 1, wxALIGN_CENTER_VERTICAL);
    port_row->Add(reload_ports_btn, 0, wxEXPAND | wxLEFT, 4);

    auto* selection_row = new wxBoxSizer(wxHORIZONTAL);
    // Platform names run longer than release versions.
    selection_row->Add(platform_choice, 3, wxALIGN_CENTER_VERTICAL);
    selection_row->Add(firmware_choice, 2, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    selection_row->Add(reload_catalog_btn, 0, wxEXPAND | wxLEFT, 4);

    options_row = new wxBoxSizer(wxHORIZONTAL);
    options_row->Add(erase_check, 0, wxALIGN_CENTER_VERTICAL);
    options_row->Add(backup_check, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 16);
    auto* options_box = new wxBoxSizer(wxVERTICAL);
    options_box->Add(options_row, 0, wxEXPAND);
    // The backup file takes a line of its own, the column's whole width.
    options_box->Add(backup_row(), 0, wxEXPAND | wxTOP, 4);

    auto* action_row = new wxBoxSizer(wxHORIZONTAL);
    action_row->Add(flash_btn, 1, wxEXPAND);
    action_row->Add(logs_btn, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);

    auto* status_box = new wxBoxSizer(wxVERTICAL);
    status_box->Add(status_text, 0, wxEXPAND | wxBOTTOM, 4);
    auto* progress_row = new wxBoxSizer(wxHORIZONTAL);
    progress_row->Add(progress, 1, wxALIGN_CENTER_VERTICAL);
    progress_row->Add(progress_text, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
    progress_row->Add(stop_btn, 0, wxLEFT, 8);
    status_box->Add(progress_row, 0, wxEXPAND);

    auto* file_row = new wxBoxSizer(wxHORIZONTAL);
    file_row->Add(local_package_btn, 0);
    file_row->Add(save_log_btn, 0, wxLEFT, 8);

    firmware_selection_label = new wxStaticText(panel, wxID_ANY, "Firmware selection:");
    auto label = [panel](const char* text) { return new wxStaticText(panel, wxID_ANY, text); };

    fgs->Add(label("Serial port:"), 0, wxALIGN_CENTER_VERTICAL);
    fgs->Add(port_row, 1, wxEXPAND);
    fgs->Add(firmware_selection_label, 0, wxALIGN_CENTER_VERTICAL);
    fgs->Add(selection_row, 1, wxEXPAND);
    platform_info_label_row_ = label("");
    fgs->Add(platform_info_label_row_);
    fgs->Add(platform_info_text, 0, wxEXPAND);
    fgs->Add(label("Firmware:"), 0, wxALIGN_TOP);
    fgs->Add(firmware_info_text, 1, wxEXPAND);
    fgs->Add(label(""));
    fgs->Add(options_box, 0, wxEXPAND);
    fgs->Add(label(""));
    fgs->Add(action_row, 0, wxEXPAND);
    fgs->Add(label("Status:"), 0, wxALIGN_TOP);
    fgs->Add(status_box, 0, wxEXPAND);
    fgs->Add(label("Console:"), 1, wxEXPAND);
    board_list = new BoardList(panel);
    board_list->Hide();
    auto* console_box = new wxBoxSizer(wxVERTICAL);
    console_box->Add(board_list, 0, wxEXPAND | wxBOTTOM, 4);
    console_box->Add(console_ctrl, 1, wxEXPAND);
    fgs->Add(console_box, 1, wxEXPAND);
    fgs->Add(label(""));
    fgs->Add(file_row, 0, wxEXPAND);
    fgs->AddGrowableRow(7, 1);
    fgs->AddGrowableCol(1, 1);

    hbox->Add(fgs, 2, wxALL | wxEXPAND, BORDER);
    panel->SetSizer(hbox);
}

void MainFrame::bind_handlers() {
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { download_platforms(); }, catalog_timer_.GetId());
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { on_pulse(); }, pulse_timer_.GetId());
    Bind(event_type, &MainFrame::on_platforms_downloaded, this, EVT_DOWNLOAD_PLATFORMS());
    Bind(event_type, &MainFrame::on_releases_downloaded, this, EVT_DOWNLOAD_RELEASES());
    Bind(event_type, &MainFrame::on_firmware_downloaded, this, EVT_DOWNLOAD_FIRMWARE());
    choice->Bind(wxEVT_COMBOBOX, &MainFrame::on_select_port, this);
    choice->Bind(wxEVT_TEXT, &MainFrame::on_port_typed, this);
    reload_ports_btn->Bind(wxEVT_BUTTON, &MainFrame::on_reload, this);
    platform_choice->Bind(wxEVT_CHOICE, &MainFrame::on_platform_selected, this);
    firmware_choice->Bind(wxEVT_CHOICE, &MainFrame::on_release_selected, this);
    reload_catalog_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { download_platforms(); });
    flash_btn->Bind(wxEVT_BUTTON, &MainFrame::on_flash_btn, this);
    logs_btn->Bind(wxEVT_BUTTON, &MainFrame::on_logs_clicked, this);
    stop_btn->Bind(wxEVT_BUTTON, &MainFrame::on_stop, this);

    auto choose_package = [this](wxCommandEvent&) {
        if (!local_package_btn->IsEnabled()) return;
        wxFileDialog dialog(this, "Flash a release package from disk", "", "",
                            "Release packages (*.zip)|*.zip|All files|*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dialog.ShowModal() == wxID_OK) flash_local_package(dialog.GetPath().utf8_string());
    };
    auto choose_log_file = [this](wxCommandEvent&) {
        wxFileDialog dialog(this, "Save the console's text", "", "quorvinflasher-log.txt",
                            "Text files (*.txt)|*.txt|All files|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (dialog.ShowModal() == wxID_OK) save_log(dialog.GetPath().utf8_string());
    };
    local_package_btn->Bind(wxEVT_BUTTON, choose_package);
    save_log_btn->Bind(wxEVT_BUTTON, choose_log_file);
    Bind(wxEVT_MENU, choose_package, local_package_btn->GetId());
    Bind(wxEVT_MENU, choose_log_file, save_log_btn->GetId());
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { Close(); }, wxID_EXIT);
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);
    // Escape asks to stop a running download, flash or log session, as Stop does, wherever
    // the keyboard is in the window (a run moves it to Stop); with a menu open it closes the
    // menu only.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE && !menu_open_ && activity != Activity::idle && stop_btn->IsEnabled()) {
            wxCommandEvent stop(wxEVT_BUTTON, stop_btn->GetId());
            on_stop(stop);
            return;
        }
        event.Skip();
    });
    flash_btn->SetDefault();
    bind_backup_handlers();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        // A size the user chose is the one the window goes back to.
        // (Not one the window gave itself, or that its minimum forced.)
        const wxSize now = GetClientSize();
        const wxSize minimum = GetMinClientSize();
        const wxSize expected(std::max(chosen_client_size_.GetWidth(), minimum.GetWidth()),
                              std::max(chosen_client_size_.GetHeight(), minimum.GetHeight()));
        if (!sizing_ && !IsMaximized() && !IsFullScreen() && now != requested_client_size_ && now != expected)
            chosen_client_size_ = now;
        CallAfter([this] { relayout(); });
    });
    Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& event) {
        menu_open_ = true;
        event.Skip();
    });
    Bind(wxEVT_MENU_CLOSE, [this](wxMenuEvent& event) {
        // The key that closed the menu is still on its way: it is the menu's.
        CallAfter([this] { menu_open_ = false; });
        event.Skip();
    });
    port_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { poll_ports(); });
    port_timer_.Start(PORT_POLL_MS);
}

void MainFrame::set_size_for_font() {
    const double f = size_factor(GetTextExtent("MMMMMMMMMM").GetWidth());
    base_min_client_size_ = wxSize(static_cast<int>(640 * f), static_cast<int>(480 * f));
    chosen_client_size_ = wxSize(static_cast<int>(725 * f), static_cast<int>(650 * f));
    relayout();
}

wxString MainFrame::status_message() const {
    if (status_note_.empty()) return status_label_;
    return status_label_.empty() ? status_note_ : status_label_ + " " + status_note_;
}

wxSize MainFrame::largest_client_size() const {
    const int at = wxDisplay::GetFromWindow(this);
    const wxRect work = wxDisplay(at == wxNOT_FOUND ? 0u : static_cast<unsigned>(at)).GetClientArea();
    const wxSize frame = GetSize() - GetClientSize();  // the title bar, borders and menu bar
    return wxSize(std::max(1, work.GetWidth() - frame.GetWidth()), std::max(1, work.GetHeight() - frame.GetHeight()));
}

// Every text area has a height of its own, whatever it holds (long texts scroll inside
// it), so the controls need the same room whatever the catalog, the server or a board
// says. The window grows where a control that appears needs more room than it has (never
// past the screen's work area), and goes back to the size it had when that room is no
// longer needed.
void MainFrame::relayout() {
    if (!panel_ || sizing_) return;
    const int frame = FromDIP(10);  // a text box's border and padding
    // (A scrolled text area lower than 50 pixels upsets GTK's scroll bar.)
    const int lowest = FromDIP(50);
    platform_info_text->SetMinSize(
        wxSize(FromDIP(100), std::max(lowest, 2 * std::max(1, platform_info_text->GetCharHeight()) + FromDIP(4))));
    status_text->SetMinSize(
        wxSize(FromDIP(100), std::max(lowest, STATUS_LINES * std::max(1, status_text->GetCharHeight()) + FromDIP(6))));
    const int line = std::max(1, firmware_info_text->GetCharHeight());
    firmware_info_text->SetMinSize(wxSize(FromDIP(100), DESCRIPTION_MIN_LINES * line + frame));
    const wxSize need = panel_->GetSizer()->GetMinSize();

    sizing_ = true;
    if (base_min_client_size_.IsFullySpecified()) {
        const wxSize largest = largest_client_size();
        const wxSize minimum(std::min(largest.GetWidth(), std::max(base_min_client_size_.GetWidth(), need.GetWidth())),
                             std::min(largest.GetHeight(), std::max(base_min_client_size_.GetHeight(), need.GetHeight())));
        if (minimum != GetMinClientSize()) SetMinClientSize(minimum);
        if (!chosen_client_size_.IsFullySpecified()) chosen_client_size_ = GetClientSize();
        if (!IsMaximized() && !IsFullScreen()) {
            const wxSize target(std::min(largest.GetWidth(), std::max(chosen_client_size_.GetWidth(), minimum.GetWidth())),
                                std::min(largest.GetHeight(), std::max(chosen_client_size_.GetHeight(), minimum.GetHeight())));
            if (target != GetClientSize()) {
                requested_client_size_ = target;
                SetClientSize(target);
            }
        }
    }
    sizing_ = false;
    // Where there is room, the description shows more lines, and then the status.
    const int spare = GetClientSize().GetHeight() - need.GetHeight();
    const int extra = std::clamp(spare, 0, (DESCRIPTION_LINES - DESCRIPTION_MIN_LINES) * line);
    firmware_info_text->SetMinSize(wxSize(FromDIP(100), DESCRIPTION_MIN_LINES * line + frame + extra));
    const int status_line = std::max(1, status_text->GetCharHeight());
    const int status_extra = std::clamp(spare - extra, 0, (STATUS_MAX_LINES - STATUS_LINES) * status_line);
    status_text->SetMinSize(
        wxSize(FromDIP(100), std::max(lowest, STATUS_LINES * status_line + FromDIP(6)) + status_extra));
    panel_->Layout();
}

void MainFrame::set_platform_info(const wxString& text) {
    platform_info_label_ = text;
    platform_info_text->ChangeValue(bounded_text(text, DESCRIPTION_LIMIT));
    platform_info_text->ShowPosition(0);
}

void MainFrame::poll_ports() {
    if (activity != Activity::idle) return;  // the run's port stays as it was started
    std::vector<std::string> listed;
    for (const auto& entry : flasher::list_serial_ports()) listed.push_back(entry.device);
    std::vector<std::string> shown = port_devices_;
    std::erase(shown, std::string(ALL_BOARDS_PORT));
    if (listed != shown) fill_port_choice();
}

void MainFrame::fill_port_choice() {
    filling_ports_ = true;
    std::vector<std::string> devices = _get_serial_ports();
    std::map<std::string, std::string> hwids;
    for (const auto& info : platform::enumerate_serial_ports()) hwids[info.device] = info.hwid;
    std::map<std::string, std::string> descriptions;
    for (const auto& entry : flasher::list_serial_ports()) descriptions[entry.device] = entry.description;

    port_devices_.clear();
    wxArrayString labels;
    for (const auto& device : devices) {
        if (device.empty()) continue;
        std::string label = device;
        const std::string& description = descriptions[device];
        const std::string ids = usb_ids(hwids[device]);
        if (!description.empty() || !ids.empty()) label += PORT_LABEL_SEPARATOR + description;
        if (!ids.empty()) label += (description.empty() ? "" : " ") + std::string("(") + ids + ")";
        labels.Add(from_utf8(label));
        port_devices_.push_back(device);
    }
    if (!port_devices_.empty()) {
        labels.Add(ALL_BOARDS_LABEL);
        port_devices_.push_back(ALL_BOARDS_PORT);
    }
    choice->Set(labels);
    // With no adapter, the box says how to connect one; it lists the board once it appears.
    choice->SetHint(port_devices_.empty() ? "No board found: connect it with a USB data cable" : "");
    // Show the port that a run would use: a listed one selected, a typed one as text.
    const auto at = _port ? std::find(port_devices_.begin(), port_devices_.end(), *_port) : port_devices_.end();
    if (at != port_devices_.end()) {
        choice->SetSelection(static_cast<int>(at - port_devices_.begin()));
        choice->SetInsertionPoint(0);  // the device, at the start of its label, stays in view
    } else {
        choice->SetSelection(wxNOT_FOUND);
        choice->ChangeValue(_port ? from_utf8(*_port) : wxString());
    }
    filling_ports_ = false;
}

}  // namespace gui
