// File > Trust a Publisher Key...: the publisher keys a package must be signed with, the
// user's own (kept in the user's configuration directory, added and removed here) and the
// machine's (installed in /etc/quorvinflasher/trusted-keys/, listed only).
#pragma once

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxListBox;
class wxButton;
class wxStaticText;

namespace gui {

class TrustedKeysDialog : public wxDialog {
public:
    TrustedKeysDialog(wxWindow* parent, std::string user_dir, std::string system_dir);

    // Adds the key of a key file's path, a key file's text or the key line; false with the
    // reason shown when it is no key or cannot be kept.
    bool add_key(const std::string& file_or_text);
    // Removes the user's key of list row `row`; the machine's keys stay.
    bool remove_key(int row);
    // The rows as listed.
    std::vector<std::string> rows() const;
    // The note under the list: what was done, or why not.
    std::string note() const;

private:
    void refill();
    void on_add_file();
    void on_paste();
    void on_remove();

    std::string user_dir_;
    std::string system_dir_;
    std::vector<std::string> removable_;  // per row: the user's key file, or "" for the machine's
    wxListBox* list_ = nullptr;
    wxButton* remove_btn_ = nullptr;
    wxStaticText* note_ = nullptr;
};

}  // namespace gui
