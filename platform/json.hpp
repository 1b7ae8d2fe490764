// JSON from outside the program (manifests, catalog documents), parsed with a bound on how
// deeply arrays and objects nest, so that nothing that reads or prints a value recurses
// without limit.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace platform {

inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Arrays and objects nested deeper than the limit.
class JsonDepthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses `text` as one JSON value. Fails with nlohmann::json::exception when it is not
// JSON and with JsonDepthError when more than `max_depth` arrays and objects are open at
// once. Linear in the length of the text, from any thread.
nlohmann::json parse_json(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);

}  // namespace platform
