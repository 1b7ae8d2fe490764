// The main window's way back: "Back up the board first" with the file it goes to, and
// File > Restore Backup...
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/filepicker.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <filesystem>

#include "gui/board_list.hpp"
#include "gui/main_frame.hpp"
#include "gui/next_steps.hpp"
#include "platform/output.hpp"

namespace gui {
namespace {

// The file name the picker shows until the user picks one: the run names the file so
// once it knows the board.
constexpr const char* BOARD_NAMED_BACKUP = "backup-<chip>-<MAC>-<YYYYMMDD-HHMMSS>.bin";

// Menu entry, handler and enabling all reach the command through this one id. The static takes it
// from wxWidgets at the first call, and each later call returns the same number.
int restore_backup_id() {
    static const int id = wxWindow::NewControlId();
    return id;
}

}  // namespace

// The result ends in the literal placeholder name, angle brackets included. backup_target
// recognises that name and passes on the directory alone, so the placeholder is not used as a file
// name.
std::string MainFrame::default_backup_path() {
    wxString dir = wxStandardPaths::Get().GetDocumentsDir();
    if (dir.empty() || !wxFileName::DirExists(dir)) dir = wxGetHomeDir();
    return (std::filesystem::path(dir.utf8_string()) / BOARD_NAMED_BACKUP).string();
}

void MainFrame::create_backup_controls(wxPanel* panel) {
    backup_check = new wxCheckBox(panel, wxID_ANY, "Back up the board first");
    backup_check->SetToolTip(
        "Before anything is erased or written, the board's whole flash is read into this file; the run stops if the "
        "backup cannot be made.");
    // The picker's text field lets the user type a path or clear it, which is why backup_target
    // also handles an empty one.
    backup_picker = new wxFilePickerCtrl(panel, wxID_ANY, wxString::FromUTF8(default_backup_path()),
                                         "Save the board's flash as", "Flash images (*.bin)|*.bin|All files|*",
                                         wxDefaultPosition, wxDefaultSize, wxFLP_SAVE | wxFLP_USE_TEXTCTRL);
    // Shown only while the box is checked: the options row keeps its size otherwise.
    backup_picker->Disable();
    // Hidden and disabled match the unchecked box. The check box handler shows the picker again,
    // and update_backup_controls enables it.
    backup_picker->Hide();
}

wxSizer* MainFrame::backup_row() {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(backup_picker, 1, wxALIGN_CENTER_VERTICAL);
    return row;
}

void MainFrame::bind_backup_handlers() {
    backup_check->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
        // Visibility changes first, then update_controls enables the picker to match the box, and
        // the layout comes last because a hidden control takes no room in a sizer.
        backup_picker->Show(backup_check->IsChecked());
        update_controls();
        relayout();
    });
    // The menu bar must already exist with File as its first menu, or no entry is added. Position
    // 1 makes it the second item.
    if (wxMenuBar* bar = GetMenuBar()) {
        if (wxMenu* file = bar->GetMenu(0)) file->Insert(1, restore_backup_id(), wxString::FromUTF8("&Restore Backup\u2026"));
    }
    Bind(
        wxEVT_MENU,
        [this](wxCommandEvent&) {
            // Checked again here although the entry is disabled during a run, because the handler
            // is bound to the id and not to the entry's state.
            if (activity != Activity::idle) return;
            wxFileDialog dialog(this, "Restore a backup of the board's whole flash", "", "",
                                "Flash images (*.bin)|*.bin|All files|*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
            if (dialog.ShowModal() != wxID_OK) return;
            const std::string path = dialog.GetPath().utf8_string();
            // The question is asked here and not in restore_backup, so another caller of that
            // method has to ask for itself.
            if (!confirm(wxString::FromUTF8("Write " + path +
                                            " onto the board?\n\nEverything in the board's flash is replaced by it.")))
                return;
            restore_backup(path);
        },
        restore_backup_id());
}

void MainFrame::update_backup_controls(bool idle) {
    // Without the controls there is nothing to update, so the call is harmless before
    // create_backup_controls has run.
    if (!backup_check || !backup_picker) return;
    backup_check->Enable(idle);
    backup_picker->Enable(idle && backup_check->IsChecked());
    wxMenuBar* bar = GetMenuBar();
    // wxMenuBar::Enable expects an id that is in the bar, hence the lookup first.
    if (bar && bar->FindItem(restore_backup_id())) bar->Enable(restore_backup_id(), idle);
}

// The result has three forms: absent for a clear box, a directory for the placeholder name, a file
// otherwise. With "/home/u/backup-<chip>-<MAC>-<YYYYMMDD-HHMMSS>.bin" in the picker it is
// "/home/u"; with "/home/u/mine.bin" it is that path.
std::optional<std::string> MainFrame::backup_target() const {
    if (!backup_check || !backup_check->IsChecked()) return std::nullopt;
    std::filesystem::path path(backup_picker->GetPath().utf8_string());
    if (path.empty()) path = default_backup_path();
    if (path.filename() == BOARD_NAMED_BACKUP) return path.parent_path().string();
    return path.string();
}

void MainFrame::restore_backup(const std::string& path) {
    if (activity != Activity::idle) return;
    console_ctrl->ChangeValue("");
    if (_port == ALL_BOARDS_PORT) {
        // A backup is one board's flash: it goes back onto that board alone.
        say("A backup is restored onto one board: choose its port first.");
        set_status(wxString::FromUTF8("A backup holds one board's flash. " + std::string(next_step::ONE_BOARD_FOR_BACKUP)),
                   status_failure_colour());
        return;
    }
    // The claim is tested before the port itself, so a port held by a running session is reported
    // as busy and not as unusable.
    if (port_is_busy() || !check_port_first()) return;
    say("Restoring the backup {} onto the board.", path);
    flasher::FlasherSettings settings;
    settings.port = _port;
    settings.restore = path;
    flashing_what_ = "the backup " + short_name(wxFileName(wxString::FromUTF8(path)).GetFullName().utf8_string());
    flashing_local_ = false;
    // show_run_failure reads this flag to advise another backup file instead of another release.
    // The package paths set it back to false.
    restoring_ = true;
    start_run(std::move(settings), Activity::flashing);
}

}  // namespace gui
