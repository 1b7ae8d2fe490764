/*
 * Builds a read-only combo box whose open list has a filter field and draws its rows on demand,
 * together with the case folding that the filter relies on. CatalogChoice holds the entries and
 * the selected index; the popup and its list box point back to it and keep just the indexes of the
 * entries that match. Typing runs refill(), which asks matching() for those indexes, and Enter or
 * a click hands one of them to choose(), which selects it and sends wxEVT_CHOICE. Replacing the
 * entries closes an open list first, because its indexes belong to the old ones.
 */
#include "gui/catalog_choice.hpp"

#include <wx/dc.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/vlbox.h>

#include <algorithm>
#include <cctype>

namespace gui {
namespace {

// The lower-case letter of a Latin, Greek or Cyrillic capital; any other code point as it is.
char32_t lower_letter(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    // U+00D7 is the multiplication sign in the middle of the capitals, so it must not be shifted.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;  // Latin-1: À..Þ
    // This test has to come before the pair rule below, which would turn 0x130 into 0x131, the
    // dotless i.
    if (c == 0x130) return 'i';                                 // İ
    if (c == 0x178) return 0xFF;                                // Ÿ
    // Setting the lowest bit maps a capital to its partner and leaves the small letter alone:
    // 0x100 and 0x101 both give 0x101.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;  // pairs, capital even
    // Here the capital is the odd one of the pair, so 0x139 becomes 0x13A and 0x13A stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c & 1 ? c + 1 : c;  // capital odd
    if (c >= 0x180 && c <= 0x24F) {
        // Latin Extended-B: the regular pairs (capital even) of its later part.
        if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
            (c >= 0x246 && c <= 0x24F))
            return c | 1;
        return c;
    }
    // U+03A2 is an unassigned gap in the row of Greek capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek Α..Ϋ
    if (c == 0x386) return 0x3AC;
    // The accented capitals lie at other distances from their small letters than the plain ones,
    // hence the separate offsets: 0x388 + 37 is 0x3AD.
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c == 0x3C2) return 0x3C3;  // final sigma matches sigma
    if (c >= 0x410 && c <= 0x42F) return c + 32;  // Cyrillic А..Я
    if (c >= 0x400 && c <= 0x40F) return c + 80;  // Ѐ..Џ
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return c | 1;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return c & 1 ? c + 1 : c;
    if (c >= 0x1E00 && c <= 0x1EFF && c != 0x1E9E) return (c >= 0x1E96 && c <= 0x1E9F) ? c : c | 1;  // Latin Extended Additional
    return c;
}

// Encodes one code point in one to four bytes, six bits in each byte after the first. For example
// 0x3B1 gives 0xC0 | 0x0E and 0x80 | 0x31, the bytes CE B1.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// The rows of the open list: only the rows in view are drawn. (Outside the file-local
// namespace: the popup below, which the header names, holds one.)
class CatalogListBox : public wxVListBox {
public:
    CatalogListBox(wxWindow* parent, const CatalogChoice* owner)
        : wxVListBox(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), owner_(owner) {}

    // refill() replaces this before it calls SetItemCount(), so for a moment the size can differ
    // from the item count of the list box.
    std::vector<int> rows;  // indexes into the owner's items

    // Translates the highlighted row into an entry index. With a filter the two differ: if rows is
    // {4, 9}, row 1 stands for entry 9.
    int item_at_current() const {
        const int current = GetSelection();
        return current >= 0 && current < static_cast<int>(rows.size()) ? rows[static_cast<size_t>(current)]
                                                                         : wxNOT_FOUND;
    }

protected:
    void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override {
        // Guards against a paint that still uses an item count larger than the current rows.
        if (n >= rows.size()) return;
        const wxString text = owner_->GetString(static_cast<unsigned>(rows[n]));
        dc.SetTextForeground(IsSelected(n) ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT)
                                           : GetForegroundColour());
        const int margin = FromDIP(4);
        const wxString shown = wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, rect.width - 2 * margin);
        dc.DrawText(shown, rect.x + margin, rect.y + (rect.height - dc.GetCharHeight()) / 2);
    }
    // GetAdjustedSize() computes the same row height for the popup; change both together, or the
    // popup no longer fits a whole number of rows.
    wxCoord OnMeasureItem(size_t) const override { return GetCharHeight() + FromDIP(6); }

private:
    const CatalogChoice* owner_;
};

// Decodes, folds and re-encodes one character at a time into the caller's buffer, whose capacity
// can be reused from call to call. `text` must not point into `out`, which is cleared first. The
// result may differ in length from the input: İ takes two bytes and its replacement i takes one,
// so offsets in the folded text do not apply to the original.
void fold_case_into(std::string_view text, std::string& out) {
    out.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
            ++i;
            continue;
        }
        // A well-formed sequence of two to four bytes; anything else is kept byte for byte.
        const size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
        // The length check comes before the loop below, so a sequence cut off by the end of the
        // text is not read past its end.
        bool valid = length > 0 && i + length <= size;
        // Keeps the payload bits of the lead byte; the loop adds six more per following byte. CE
        // 91 gives 0x0E, then (0x0E << 6) | 0x11 = 0x391, which folds to 0x3B1.
        char32_t c = valid ? (length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07) : 0;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (bytes[i + k] & 0x3F);
        }
        if (!valid) {
            // Advances by one byte, so the bytes after a broken lead are examined afresh: C3 41
            // keeps C3 and still folds the A.
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        append_utf8(out, lower_letter(c));
        i += length;
    }
}

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    fold_case_into(text, out);
    return out;
}

// The open list: a filter field above the rows.
class CatalogPopup : public wxPanel, public wxComboPopup {
public:
    // Stores the arguments without making a window; the child controls stay null until Create()
    // has run.
    CatalogPopup(CatalogChoice* owner, wxString hint) : owner_(owner), hint_(std::move(hint)) {}

    bool Create(wxWindow* parent) override {
        if (!wxPanel::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE)) return false;
        filter_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
        filter_->SetHint(hint_);
        list_ = new CatalogListBox(this, owner_);
        note_ = new wxStaticText(this, wxID_ANY, "");
        note_->Hide();
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(filter_, 0, wxEXPAND | wxALL, FromDIP(2));
        sizer->Add(note_, 0, wxEXPAND | wxALL, FromDIP(4));
        sizer->Add(list_, 1, wxEXPAND);
        SetSizer(sizer);
        // SetValue() sends this event and ChangeValue() does not, which is why set_filter()
        // refreshes the list by itself while OnPopup() has to call refill().
        filter_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { refill(); });
        filter_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { pick(list_->item_at_current()); });
        filter_->Bind(wxEVT_KEY_DOWN, &CatalogPopup::on_filter_key, this);
        list_->Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& event) {
            // A click below the last row hits nothing and leaves the list open.
            const int row = list_->VirtualHitTest(event.GetPosition().y);
            if (row >= 0 && row < static_cast<int>(list_->rows.size())) pick(list_->rows[static_cast<size_t>(row)]);
        });
        list_->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
            if (event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER) {
                pick(list_->item_at_current());
            } else if (event.GetKeyCode() == WXK_ESCAPE) {
                Dismiss();
            } else {
                // Other keys go on to the list box, which moves its own highlight with the arrow
                // keys.
                event.Skip();
            }
        });
        return true;
    }
    wxWindow* GetControl() override { return this; }
    wxString GetStringValue() const override { return owner_->GetValue(); }

    void OnPopup() override {
        // Each opening starts without a filter, whatever was typed the last time.
        filter_->ChangeValue("");
        refill();
        // The focus is set after the current event is handled, when the popup is on screen; the
        // test covers a popup that was closed again in the meantime.
        CallAfter([this] {
            if (IsShownOnScreen()) filter_->SetFocus();
        });
    }

    wxSize GetAdjustedSize(int min_width, int, int max_height) override {
        // Makes room for 1 to 12 rows by the unfiltered count: an empty catalog gets 1, five
        // entries get 5 and 300 entries get 12. The height therefore does not follow the filter.
        const int rows = static_cast<int>(std::min<size_t>(std::max<size_t>(owner_->GetCount(), 1), 12));
        const int row_height = GetCharHeight() + FromDIP(6);
        const int height = filter_->GetBestSize().GetHeight() + FromDIP(8) + rows * row_height;
        return wxSize(std::max(min_width, FromDIP(240)), std::min(height, max_height));
    }

    // The closed box: the choice, shortened to fit.
    void PaintComboControl(wxDC& dc, const wxRect& rect) override {
        owner_->PrepareBackground(dc, rect, 0);
        const int margin = owner_->GetMargins().x > 0 ? owner_->GetMargins().x : FromDIP(4);
        dc.SetTextForeground(owner_->IsEnabled() ? owner_->GetForegroundColour()
                                                 : wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        const wxString shown = wxControl::Ellipsize(owner_->GetValue(), dc, wxELLIPSIZE_END, rect.width - 2 * margin);
        dc.DrawText(shown, rect.x + margin, rect.y + (rect.height - dc.GetCharHeight()) / 2);
    }

    // Up, down, home, end and page keys on the closed box move the choice, as in a choice list.
    void OnComboKeyEvent(wxKeyEvent& event) override {
        // With no entries, count - 1 is -1, so the index computed below may be invalid; the test
        // before choose() handles that. With entries but no selection, index starts at -1 and both
        // Up and Down lead to entry 0.
        const int count = static_cast<int>(owner_->GetCount());
        int index = owner_->GetSelection();
        switch (event.GetKeyCode()) {
            case WXK_UP: case WXK_NUMPAD_UP: index = std::max(0, index - 1); break;
            case WXK_DOWN: case WXK_NUMPAD_DOWN: index = std::min(count - 1, index + 1); break;
            case WXK_HOME: case WXK_NUMPAD_HOME: index = 0; break;
            case WXK_END: case WXK_NUMPAD_END: index = count - 1; break;
            case WXK_PAGEUP: case WXK_NUMPAD_PAGEUP: index = std::max(0, index - 10); break;
            case WXK_PAGEDOWN: case WXK_NUMPAD_PAGEDOWN: index = std::min(count - 1, index + 10); break;
            default: event.Skip(); return;
        }
        // choose() ignores an unchanged index, so Up on the first entry sends no event.
        if (count > 0) owner_->choose(index);
    }

    void set_filter(const wxString& text) { filter_->SetValue(text); }  // as typed: the list follows
    wxString note() const { return note_->IsShown() ? note_->GetLabel() : wxString(); }

private:
    // Rebuilds the list from the filter text. The rows are replaced first, then the note, the item
    // count and the highlight, since each highlight position is a position in the new rows.
    void refill() {
        list_->rows = owner_->matching(filter_->GetValue());
        // A filter that matches nothing says so, instead of an empty list.
        const bool none = list_->rows.empty() && !filter_->GetValue().empty();
        wxString shown = filter_->GetValue();
        // A text of 41 characters or more is cut to 39 plus the ellipsis, 40 in all, to keep the
        // note short.
        if (shown.length() > 40) shown = shown.Left(39) + wxString::FromUTF8("\u2026");
        note_->SetLabel(none ? wxString::FromUTF8("Nothing matches \u201c") + shown +
                                   wxString::FromUTF8("\u201d. Clear the filter to see every entry.")
                             : wxString());
        // The note takes space above the list, so a new layout is needed just when it appears or
        // disappears.
        if (note_->IsShown() != none) {
            note_->Show(none);
            Layout();
        }
        list_->SetItemCount(list_->rows.size());
        // Highlights the chosen entry if it passes the filter, otherwise the first match, so that
        // Enter has something to pick as soon as one entry matches.
        const auto at = std::find(list_->rows.begin(), list_->rows.end(), owner_->GetSelection());
        const int current = at != list_->rows.end() ? static_cast<int>(at - list_->rows.begin())
                                                    : (list_->rows.empty() ? wxNOT_FOUND : 0);
        list_->SetSelection(current);
        if (current >= 0) list_->ScrollToRow(static_cast<size_t>(current));
        list_->Refresh();
    }
    // Moves the list's highlight while the focus stays in the filter field. The owner's selection
    // does not change until pick(). Enter is passed on by the default case and arrives as
    // wxEVT_TEXT_ENTER.
    void on_filter_key(wxKeyEvent& event) {
        const int count = static_cast<int>(list_->rows.size());
        int current = list_->GetSelection();
        switch (event.GetKeyCode()) {
            case WXK_DOWN: case WXK_NUMPAD_DOWN: current = std::min(count - 1, current + 1); break;
            case WXK_UP: case WXK_NUMPAD_UP: current = std::max(0, current - 1); break;
            case WXK_PAGEDOWN: case WXK_NUMPAD_PAGEDOWN: current = std::min(count - 1, current + 10); break;
            case WXK_PAGEUP: case WXK_NUMPAD_PAGEUP: current = std::max(0, current - 10); break;
            case WXK_ESCAPE: Dismiss(); return;
            default: event.Skip(); return;
        }
        // With no rows, current may be -1 here, which the cast for ScrollToRow() would turn into a
        // huge row number.
        if (count == 0) return;
        list_->SetSelection(current);
        list_->ScrollToRow(static_cast<size_t>(current));
    }
    // Closes the list before choosing, so handlers of wxEVT_CHOICE run with the popup gone and may
    // replace the entries. wxNOT_FOUND just closes it.
    void pick(int index) {
        Dismiss();
        if (index >= 0) owner_->choose(index);
    }

    CatalogChoice* owner_;
    wxString hint_;
    wxTextCtrl* filter_ = nullptr;
    wxStaticText* note_ = nullptr;
    CatalogListBox* list_ = nullptr;
};

CatalogChoice::CatalogChoice(wxWindow* parent, const wxString& filter_hint)
    : wxComboCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxCB_READONLY) {
    popup_ = new CatalogPopup(this, filter_hint);
    // The combo control takes ownership of the popup here; popup_ remains a plain pointer for
    // filter() and filter_note().
    SetPopupControl(popup_);
}

wxSize CatalogChoice::DoGetBestSize() const {
    // Independent of the entries: long names are shortened, never widen the window.
    const wxSize best = wxComboCtrl::DoGetBestSize();
    return wxSize(FromDIP(120), best.GetHeight());
}

wxString CatalogChoice::GetString(unsigned index) const {
    return index < items_->size() ? wxString::FromUTF8((*items_)[index]) : wxString();
}

void CatalogChoice::set_items(std::shared_ptr<const Items> items, int selection) {
    // The rows of an open list are indexes into the old entries, so it must close before they are
    // exchanged.
    if (IsPopupShown()) Dismiss();
    // A null pointer becomes an empty list, which keeps items_ non-null for the methods that
    // dereference it unchecked.
    items_ = items ? std::move(items) : std::make_shared<const Items>();
    selection_ = wxNOT_FOUND;
    SetSelection(selection);
}

void CatalogChoice::set_items(Items items, int selection) {
    set_items(std::make_shared<const Items>(std::move(items)), selection);
}

void CatalogChoice::SetSelection(int index) {
    // An index out of range means no selection, so the default of 0 also works for an empty list.
    selection_ = index >= 0 && index < static_cast<int>(items_->size()) ? index : wxNOT_FOUND;
    const wxString text = selection_ == wxNOT_FOUND ? wxString() : GetString(static_cast<unsigned>(selection_));
    // SetText() changes the shown text even though the control is read-only.
    SetText(text);
    if (text.empty()) {
        UnsetToolTip();
    } else {
        SetToolTip(text);
    }
    Refresh();
}

void CatalogChoice::filter(const wxString& text) { popup_->set_filter(text); }

wxString CatalogChoice::filter_note() const { return popup_->note(); }

void CatalogChoice::choose(int index) {
    // Sends nothing for an invalid index or for the entry already chosen, so handlers see real
    // changes.
    if (index == selection_ || index < 0 || index >= static_cast<int>(items_->size())) return;
    // The selection is updated before the event goes out, because handlers run inside
    // ProcessWindowEvent() and may read GetSelection() or GetValue().
    SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, GetId());
    event.SetEventObject(this);
    event.SetInt(index);
    event.SetString(GetValue());
    ProcessWindowEvent(event);
}

// Folds both sides and compares bytes, so "esp" finds "ESP32". The indexes come out in ascending
// order, the order of the entries.
std::vector<int> CatalogChoice::matching(const wxString& filter) const {
    std::vector<int> rows;
    const std::string needle = fold_case(filter.utf8_string());
    // 64 is a starting capacity, not a limit on the matches.
    rows.reserve(needle.empty() ? items_->size() : 64);
    std::string item;  // one buffer for every entry's folded text
    for (size_t i = 0; i < items_->size(); ++i) {
        if (!needle.empty()) {
            fold_case_into((*items_)[i], item);
            if (item.find(needle) == std::string::npos) continue;
        }
        rows.push_back(static_cast<int>(i));
    }
    return rows;
}

}  // namespace gui
