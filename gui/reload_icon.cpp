#include "gui/reload_icon.hpp"

#include <wx/image.h>

#include "reload_png.hpp"  // generated from resources/reload.png: RELOAD_PNG, RELOAD_PNG_SIZE

namespace gui {

wxBitmap reload_bitmap() {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler());
    return wxBitmap::NewFromPNGData(RELOAD_PNG, RELOAD_PNG_SIZE);
}

}  // namespace gui
