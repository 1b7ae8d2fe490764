/*
 * Maps console colour names to wxWidgets colours through one shared table, with white text and a
 * black background for absent or unknown names.
 */
#include "gui/console_colors.hpp"

#include <wx/gdicmn.h>

namespace gui {

const std::map<std::string, wxColour>& COLORS() {
    // Built on the first call, so the stock colours are not touched during static initialisation.
    static const std::map<std::string, wxColour> colors = {
        {"black", *wxBLACK}, {"red", *wxRED},   {"green", *wxGREEN},         {"yellow", *wxYELLOW},
        {"blue", *wxBLUE},   {"cyan", *wxCYAN}, {"magenta", wxColour(255, 0, 255)}, {"white", *wxWHITE},
    };
    return colors;
}

namespace {
wxColour lookup(const std::optional<std::string>& name, const wxColour& fallback) {
    if (!name) return fallback;
    auto it = COLORS().find(*name);
    return it == COLORS().end() ? fallback : it->second;
}
}  // namespace

wxColour FORE_COLORS(const std::optional<std::string>& name) { return lookup(name, *wxWHITE); }
wxColour BACK_COLORS(const std::optional<std::string>& name) { return lookup(name, *wxBLACK); }

}  // namespace gui
