// The main window: creation, controls and layout.
#include "gui/main_frame.hpp"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string_view>

#include "catalog/catalog_urls.hpp"
#include "flasher/const.hpp"
#include "gui/redirect_text.hpp"
#include "gui/reload_icon.hpp"
#include "gui/remote_file_event.hpp"

namespace gui {

static_assert(std::string_view(catalog::VARNIX_CATALOG_BASE_URL) == std::string_view(flasher::VARNIX_BASE_URL),
              "the window's catalog and the front end's constant name one server");

namespace {
int reserve_id() { return wxWindow::NewControlId(); }
wxString from_utf8(const std::string& text) { return wxString::FromUTF8(text); }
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

double MainFrame::size_factor(int w) {
    if (w >= 240) return 2.0;
    if (w >= 180) return 1.5;
    if (w >= 150) return 1.25;
    return 1.0;
}

MainFrame::MainFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxNO_FULL_REPAINT_ON_RESIZE),
      catalog_timer_(this) {
    completion_target_ = std::make_shared<WindowCompletionTarget>(this);
    platforms_rf = make_remote_file(catalog::varnix_platforms_url(), EVT_DOWNLOAD_PLATFORMS());

    auto* panel = new wxPanel(this);
    create_controls(panel);
    layout_controls(panel);
    bind_handlers();
    catalog_timer_.StartOnce(200);

    console_sink_ = std::make_shared<RedirectText>(console_ctrl);
    previous_output_ = platform::swap_output(console_sink_);

    set_size_for_font();
    Centre(wxBOTH);
    Show();
}

MainFrame::~MainFrame() {
    // Workers may still write or complete: cut them off from the controls that go now.
    completion_target_->detach();
    console_sink_->detach();
    if (platform::output() == console_sink_) platform::swap_output(previous_output_);
}

std::shared_ptr<catalog::RemoteFile> MainFrame::make_remote_file(const std::string& url, int id) {
    return catalog::RemoteFile::create(url, completion_target_, id);
}

void MainFrame::create_controls(wxWindow* panel) {
    const wxBitmap reload = reload_bitmap();
    choice = new wxChoice(panel, wxID_ANY);
    for (const auto& name : _get_serial_ports()) choice->Append(from_utf8(name));
    choice->SetSelection(wxNOT_FOUND);
    reload_ports_btn = new wxBitmapButton(panel, wxID_ANY, reload);
    reload_ports_btn->SetToolTip("Reload serial device list");

    platform_choice = new wxChoice(panel, wxID_ANY);
    platform_choice->Append("");
    platform_choice->Disable();
    firmware_choice = new wxChoice(panel, wxID_ANY);
    firmware_choice->Append("");
    firmware_choice->Disable();
    reload_catalog_btn = new wxBitmapButton(panel, wxID_ANY, reload);
    reload_catalog_btn->SetToolTip("Reload platforms and firmware releases");

    platform_info_text = new wxStaticText(panel, wxID_ANY, "");
    firmware_info_text = new wxStaticText(panel, wxID_ANY, "\n\n\n\n\n");

    flash_btn = new wxButton(panel, wxID_ANY, "Flash Varnix Firmware");
    flash_btn->Disable();
    logs_btn = new wxButton(panel, wxID_ANY, "Serial Debug Output");

    console_ctrl = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxTE_RICH2);
    console_ctrl->SetFont(wxFont(10, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    console_ctrl->SetBackgroundColour(*wxBLACK);
    console_ctrl->SetForegroundColour(*wxWHITE);
    console_ctrl->SetDefaultStyle(wxTextAttr(*wxWHITE));
}

void MainFrame::layout_controls(wxWindow* panel) {
    auto* hbox = new wxBoxSizer(wxHORIZONTAL);
    auto* fgs = new wxFlexGridSizer(7, 2, 10, 10);

    auto* port_row = new wxBoxSizer(wxHORIZONTAL);
    port_row->Add(choice, 1, wxALIGN_CENTER_VERTICAL);
    port_row->Add(reload_ports_btn, 0, wxEXPAND | wxLEFT, 4);

    auto* selection_row = new wxBoxSizer(wxHORIZONTAL);
    selection_row->Add(platform_choice, 2, wxALIGN_CENTER_VERTICAL);
    selection_row->Add(firmware_choice, 3, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    selection_row->Add(reload_catalog_btn, 0, wxEXPAND | wxLEFT, 4);

    firmware_selection_label = new wxStaticText(panel, wxID_ANY, "Firmware selection:");
    auto label = [panel](const char* text) { return new wxStaticText(panel, wxID_ANY, text); };

    fgs->Add(label("Serial port:"), 0, wxALIGN_CENTER_VERTICAL);
    fgs->Add(port_row, 1, wxEXPAND);
    fgs->Add(firmware_selection_label, 0, wxALIGN_CENTER_VERTICAL);
    fgs->Add(selection_row, 1, wxEXPAND);
    fgs->Add(label(""));
    fgs->Add(platform_info_text, 1, wxEXPAND);
    fgs->Add(label("Firmware:"), 0, wxALIGN_TOP);
    fgs->Add(firmware_info_text, 1, wxEXPAND);
    fgs->Add(label(""));
    fgs->Add(flash_btn, 0, wxEXPAND);
    fgs->Add(label(""));
    fgs->Add(logs_btn, 0, wxEXPAND);
    fgs->Add(label("Console:"), 1, wxEXPAND);
    fgs->Add(console_ctrl, 1, wxEXPAND);
    fgs->AddGrowableRow(6, 1);
    fgs->AddGrowableCol(1, 1);

    hbox->Add(fgs, 2, wxALL | wxEXPAND, 15);
    panel->SetSizer(hbox);
}

void MainFrame::bind_handlers() {
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { download_platforms(); }, catalog_timer_.GetId());
    Bind(event_type, &MainFrame::on_platforms_downloaded, this, EVT_DOWNLOAD_PLATFORMS());
    Bind(event_type, &MainFrame::on_releases_downloaded, this, EVT_DOWNLOAD_RELEASES());
    Bind(event_type, &MainFrame::on_firmware_downloaded, this, EVT_DOWNLOAD_FIRMWARE());
    choice->Bind(wxEVT_CHOICE, &MainFrame::on_select_port, this);
    reload_ports_btn->Bind(wxEVT_BUTTON, &MainFrame::on_reload, this);
    platform_choice->Bind(wxEVT_CHOICE, &MainFrame::on_platform_selected, this);
    firmware_choice->Bind(wxEVT_CHOICE, &MainFrame::on_release_selected, this);
    reload_catalog_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { download_platforms(); });
    flash_btn->Bind(wxEVT_BUTTON, &MainFrame::on_flash_btn, this);
    logs_btn->Bind(wxEVT_BUTTON, &MainFrame::on_logs_clicked, this);
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);
}

void MainFrame::set_size_for_font() {
    const double f = size_factor(GetTextExtent("MMMMMMMMMM").GetWidth());
    SetClientSize(static_cast<int>(725 * f), static_cast<int>(650 * f));
    SetMinClientSize(wxSize(static_cast<int>(640 * f), static_cast<int>(480 * f)));
}

}  // namespace gui
