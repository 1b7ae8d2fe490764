// The URL resolver: splitting any text, putting it back together, resolving references.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "catalog/url.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto cut = text.find('\n');
    std::string base = text.substr(0, cut);
    std::string reference = cut == std::string::npos ? "" : text.substr(cut + 1);

    // Appendix B's split is exact: its parts put back together are the text itself.
    for (const std::string& part : {base, reference}) {
        if (catalog::join_url(catalog::split_url(part)) != part) std::abort();
    }
    catalog::remove_dot_segments(reference);
    catalog::url_scheme(base);
    try {
        std::string target = catalog::resolve_url(base, reference);
        // A resolved target always has the scheme of the reference or of the base.
        if (catalog::url_scheme(target).empty()) std::abort();
    } catch (const catalog::UrlError&) {
        if (!catalog::url_scheme(base).empty()) std::abort();
    }
    return 0;
}
