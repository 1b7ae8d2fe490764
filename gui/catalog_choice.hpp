// A choice list for catalog entries (platforms, releases) that stays quick with any number
// of entries: the open list draws only the rows in view and has a filter field, and the
// closed box shows the choice shortened to its width, the whole text in its tool-tip.
#pragma once

#include <wx/combo.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gui {

class CatalogPopup;

// `text` (UTF-8) with its Latin, Greek and Cyrillic capitals in lower case, for matching
// without regard to case; letters of other scripts, and malformed bytes, as they are.
std::string fold_case(std::string_view text);
void fold_case_into(std::string_view text, std::string& out);

class CatalogChoice : public wxComboCtrl {
public:
    using Items = std::vector<std::string>;  // UTF-8 texts

    CatalogChoice(wxWindow* parent, const wxString& filter_hint);

    // Replaces the entries and selects `selection` (no event). Constant time for any number
    // of entries: the list is shared, not copied.
    void set_items(std::shared_ptr<const Items> items, int selection = 0);
    void set_items(Items items, int selection = 0);

    const Items& items() const { return *items_; }
    unsigned GetCount() const { return static_cast<unsigned>(items_->size()); }
    wxString GetString(unsigned index) const;
    int GetSelection() const { return selection_; }
    // Selects `index` (wxNOT_FOUND for none) without an event.
    void SetSelection(int index);
    // Selects `index` as the user does: sends wxEVT_CHOICE when the choice changes.
    void choose(int index);

    // The entries the open list shows for `filter`: all of them for an empty filter, else
    // those containing it (case-insensitive); indexes into items().
    std::vector<int> matching(const wxString& filter) const;
    // Types `text` into the open list's filter field; the note under it ("" when the filter
    // matches something).
    void filter(const wxString& text);
    wxString filter_note() const;

protected:
    wxSize DoGetBestSize() const override;

private:
    std::shared_ptr<const Items> items_ = std::make_shared<const Items>();
    int selection_ = wxNOT_FOUND;
    CatalogPopup* popup_ = nullptr;
};

}  // namespace gui
