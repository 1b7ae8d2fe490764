// Temporary: lets the catalog link until the libcurl client is merged.
#include "platform/http.hpp"

namespace platform {
__attribute__((weak)) bool http_get(const std::string&, const std::function<bool(std::span<const uint8_t>)>&,
                                    const HttpOptions&) {
    throw HttpError("no HTTP client in this build");
}
}  // namespace platform
