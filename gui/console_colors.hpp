// The console's colours for the style names.
#pragma once

#include <wx/colour.h>

#include <map>
#include <optional>
#include <string>

namespace gui {

// Colour name -> colour, for the names of COLOR_NAMES.
const std::map<std::string, wxColour>& COLORS();
// Text colour for a name; stock white when absent.
wxColour FORE_COLORS(const std::optional<std::string>& name);
// Background colour for a name; stock black when absent.
wxColour BACK_COLORS(const std::optional<std::string>& name);

}  // namespace gui
