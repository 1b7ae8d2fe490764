// The 24 x 24 reload picture of both reload buttons (resources/reload.png, built in).
#pragma once

#include <wx/bitmap.h>

namespace gui {

wxBitmap reload_bitmap();

}  // namespace gui
