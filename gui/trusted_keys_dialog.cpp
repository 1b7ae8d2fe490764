/*
 * Lists the user's and the machine's publisher keys together and lets the user add or remove their
 * own. The flasher functions store and delete the keys; the dialog keeps the two directories and
 * removable_, which runs parallel to the list rows. Button handlers only gather input for add_key
 * and remove_key. Both call refill after a successful change, so the list shows what the
 * directories then hold.
 */
#include "gui/trusted_keys_dialog.hpp"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include "flasher/errors.hpp"
#include "flasher/trusted_keys.hpp"

namespace gui {
namespace {

// An entry that holds no key still gets a row, with its problem in place of the id. In the user's
// directory such a row can be removed like any other.
std::string row_text(const flasher::StoredKey& stored, const char* whose) {
    if (!stored.key) return "(not a key: " + stored.problem + ")";
    return "key id " + flasher::key_id_text(stored.key->key_id) + "  " + whose + "  " + stored.path;
}

}  // namespace

TrustedKeysDialog::TrustedKeysDialog(wxWindow* parent, std::string user_dir, std::string system_dir)
    : wxDialog(parent, wxID_ANY, "Trusted Publisher Keys", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      user_dir_(std::move(user_dir)),
      system_dir_(std::move(system_dir)) {
    auto* intro = new wxStaticText(
        this, wxID_ANY,
        wxString::FromUTF8("While any key is trusted, a package is flashed only when its minisign signature "
                           "(PACKAGE.minisig) verifies under one of these keys."));
    // Wrapped before SetSizerAndFit below, which would otherwise size the dialog to the unwrapped
    // sentence.
    intro->Wrap(FromDIP(520));
    list_ = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(FromDIP(560), FromDIP(140)));
    auto* add_file_btn = new wxButton(this, wxID_ANY, wxString::FromUTF8("Add Key File\u2026"));
    auto* paste_btn = new wxButton(this, wxID_ANY, wxString::FromUTF8("Paste Key\u2026"));
    remove_btn_ = new wxButton(this, wxID_ANY, "Remove");
    note_ = new wxStaticText(this, wxID_ANY, "");

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(add_file_btn, 0);
    buttons->Add(paste_btn, 0, wxLEFT, 8);
    buttons->Add(remove_btn_, 0, wxLEFT, 8);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CLOSE, "Close"), 0);
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(intro, 0, wxALL, 10);
    box->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    box->Add(note_, 0, wxEXPAND | wxALL, 10);
    box->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizerAndFit(box);
    // Lets the Escape key act as the Close button, whose handler below ends the modal loop.
    SetEscapeId(wxID_CLOSE);

    add_file_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_add_file(); });
    paste_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_paste(); });
    remove_btn_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_remove(); });
    list_->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) {
        const int row = list_->GetSelection();
        // The wxNOT_FOUND test must come first: it is -1, and cast to size_t it would index far
        // past the end of removable_.
        remove_btn_->Enable(row != wxNOT_FOUND && !removable_[static_cast<size_t>(row)].empty());
    });
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CLOSE); }, wxID_CLOSE);
    // Must stay after the controls are created, since refill uses the list, the note and the
    // Remove button.
    refill();
}

// Each Append is paired with one push_back, so row i and removable_[i] describe the same key; keep
// the pairs together. The note changes only when the list ends up empty, so callers write their
// own message after this returns.
void TrustedKeysDialog::refill() {
    list_->Clear();
    removable_.clear();
    for (const flasher::StoredKey& stored : flasher::stored_keys(user_dir_)) {
        list_->Append(wxString::FromUTF8(row_text(stored, "yours")));
        removable_.push_back(stored.path);
    }
    for (const flasher::StoredKey& stored : flasher::stored_keys(system_dir_)) {
        list_->Append(wxString::FromUTF8(row_text(stored, "installed for every user")));
        removable_.push_back("");
    }
    if (list_->IsEmpty()) note_->SetLabel("No key is trusted: packages are flashed without a signature check.");
    // Clearing the list dropped the selection, so Remove waits for a new one.
    remove_btn_->Disable();
}

bool TrustedKeysDialog::add_key(const std::string& file_or_text) {
    try {
        // Throws when the key is refused, which skips refill and leaves the list as it was.
        const flasher::MinisignKey key = flasher::store_user_key(file_or_text, user_dir_);
        refill();
        note_->SetLabel(wxString::FromUTF8("Trusted key id " + flasher::key_id_text(key.key_id) + "."));
        return true;
    } catch (const flasher::QuorvinflasherError& e) {
        note_->SetLabel(wxString::FromUTF8(std::string("Not added: ") + e.what()));
        return false;
    }
}

bool TrustedKeysDialog::remove_key(int row) {
    // The negative test guards the casts after it: on_remove passes -1 when no row is selected. An
    // empty entry is one of the machine's keys, which is refused here even if the button state did
    // not prevent the call.
    if (row < 0 || static_cast<size_t>(row) >= removable_.size() || removable_[static_cast<size_t>(row)].empty()) {
        return false;
    }
    try {
        flasher::remove_user_key(removable_[static_cast<size_t>(row)]);
    } catch (const flasher::QuorvinflasherError& e) {
        note_->SetLabel(wxString::FromUTF8(std::string("Not removed: ") + e.what()));
        return false;
    }
    refill();
    // When the last row has gone, the note from refill that no key is trusted stays, instead of
    // being overwritten by "Removed.".
    if (!list_->IsEmpty()) note_->SetLabel("Removed.");
    return true;
}

std::vector<std::string> TrustedKeysDialog::rows() const {
    std::vector<std::string> out;
    for (unsigned i = 0; i < list_->GetCount(); ++i) out.push_back(list_->GetString(i).utf8_string());
    return out;
}

std::string TrustedKeysDialog::note() const { return note_->GetLabel().utf8_string(); }

void TrustedKeysDialog::on_add_file() {
    wxFileDialog dialog(this, "Trust a publisher's minisign public key", "", "",
                        "minisign public keys (*.pub)|*.pub|All files|*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) add_key(dialog.GetPath().utf8_string());
}

void TrustedKeysDialog::on_paste() {
    wxTextEntryDialog dialog(this, "The publisher's public key (the line that begins with \"RW\"):",
                             "Trust a Publisher Key");
    if (dialog.ShowModal() == wxID_OK) add_key(dialog.GetValue().utf8_string());
}

void TrustedKeysDialog::on_remove() { remove_key(list_->GetSelection()); }

}  // namespace gui
