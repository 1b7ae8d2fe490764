#include "gui/catalog_choice.hpp"

#include <wx/dc.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/vlbox.h>

#include <algorithm>
#include <cctype>

namespace gui {
namespace {

std::string folded(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The rows of the open list: only the rows in view are drawn.
class CatalogListBox : public wxVListBox {
public:
    CatalogListBox(wxWindow* parent, const CatalogChoice* owner)
        : wxVListBox(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), owner_(owner) {}

    std::vector<int> rows;  // indexes into the owner's items

    int item_at_current() const {
        const int current = GetSelection();
        return current >= 0 && current < static_cast<int>(rows.size()) ? rows[static_cast<size_t>(current)]
                                                                         : wxNOT_FOUND;
    }

protected:
    void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override {
        if (n >= rows.size()) return;
        const wxString text = owner_->GetString(static_cast<unsigned>(rows[n]));
        dc.SetTextForeground(IsSelected(n) ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT)
                                           : GetForegroundColour());
        const int margin = FromDIP(4);
        const wxString shown = wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, rect.width - 2 * margin);
        dc.DrawText(shown, rect.x + margin, rect.y + (rect.height - dc.GetCharHeight()) / 2);
    }
    wxCoord OnMeasureItem(size_t) const override { return GetCharHeight() + FromDIP(6); }

private:
    const CatalogChoice* owner_;
};

}  // namespace

// The open list: a filter field above the rows.
class CatalogPopup : public wxPanel, public wxComboPopup {
public:
    CatalogPopup(CatalogChoice* owner, wxString hint) : owner_(owner), hint_(std::move(hint)) {}

    bool Create(wxWindow* parent) override {
        if (!wxPanel::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE)) return false;
        filter_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
        filter_->SetHint(hint_);
        list_ = new CatalogListBox(this, owner_);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(filter_, 0, wxEXPAND | wxALL, FromDIP(2));
        sizer->Add(list_, 1, wxEXPAND);
        SetSizer(sizer);
        filter_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { refill(); });
        filter_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { pick(list_->item_at_current()); });
        filter_->Bind(wxEVT_KEY_DOWN, &CatalogPopup::on_filter_key, this);
        list_->Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& event) {
            const int row = list_->VirtualHitTest(event.GetPosition().y);
            if (row >= 0 && row < static_cast<int>(list_->rows.size())) pick(list_->rows[static_cast<size_t>(row)]);
        });
        list_->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
            if (event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER) {
                pick(list_->item_at_current());
            } else if (event.GetKeyCode() == WXK_ESCAPE) {
                Dismiss();
            } else {
                event.Skip();
            }
        });
        return true;
    }
    wxWindow* GetControl() override { return this; }
    wxString GetStringValue() const override { return owner_->GetValue(); }

    void OnPopup() override {
        filter_->ChangeValue("");
        refill();
        CallAfter([this] {
            if (IsShownOnScreen()) filter_->SetFocus();
        });
    }

    wxSize GetAdjustedSize(int min_width, int, int max_height) override {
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
        if (count > 0) owner_->choose(index);
    }

private:
    void refill() {
        list_->rows = owner_->matching(filter_->GetValue());
        list_->SetItemCount(list_->rows.size());
        const auto at = std::find(list_->rows.begin(), list_->rows.end(), owner_->GetSelection());
        const int current = at != list_->rows.end() ? static_cast<int>(at - list_->rows.begin())
                                                    : (list_->rows.empty() ? wxNOT_FOUND : 0);
        list_->SetSelection(current);
        if (current >= 0) list_->ScrollToRow(static_cast<size_t>(current));
        list_->Refresh();
    }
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
        if (count == 0) return;
        list_->SetSelection(current);
        list_->ScrollToRow(static_cast<size_t>(current));
    }
    void pick(int index) {
        Dismiss();
        if (index >= 0) owner_->choose(index);
    }

    CatalogChoice* owner_;
    wxString hint_;
    wxTextCtrl* filter_ = nullptr;
    CatalogListBox* list_ = nullptr;
};

CatalogChoice::CatalogChoice(wxWindow* parent, const wxString& filter_hint)
    : wxComboCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxCB_READONLY) {
    popup_ = new CatalogPopup(this, filter_hint);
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
    if (IsPopupShown()) Dismiss();
    items_ = items ? std::move(items) : std::make_shared<const Items>();
    selection_ = wxNOT_FOUND;
    SetSelection(selection);
}

void CatalogChoice::set_items(Items items, int selection) {
    set_items(std::make_shared<const Items>(std::move(items)), selection);
}

void CatalogChoice::SetSelection(int index) {
    selection_ = index >= 0 && index < static_cast<int>(items_->size()) ? index : wxNOT_FOUND;
    const wxString text = selection_ == wxNOT_FOUND ? wxString() : GetString(static_cast<unsigned>(selection_));
    SetText(text);
    if (text.empty()) {
        UnsetToolTip();
    } else {
        SetToolTip(text);
    }
    Refresh();
}

void CatalogChoice::choose(int index) {
    if (index == selection_ || index < 0 || index >= static_cast<int>(items_->size())) return;
    SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, GetId());
    event.SetEventObject(this);
    event.SetInt(index);
    event.SetString(GetValue());
    ProcessWindowEvent(event);
}

std::vector<int> CatalogChoice::matching(const wxString& filter) const {
    std::vector<int> rows;
    const std::string needle = folded(filter.utf8_string());
    rows.reserve(needle.empty() ? items_->size() : 64);
    const auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
    for (size_t i = 0; i < items_->size(); ++i) {
        const std::string& item = (*items_)[i];
        if (needle.empty() || std::search(item.begin(), item.end(), needle.begin(), needle.end(), same) != item.end())
            rows.push_back(static_cast<int>(i));
    }
    return rows;
}

}  // namespace gui
