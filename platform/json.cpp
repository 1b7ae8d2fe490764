#include "platform/json.hpp"

#include <string>

namespace platform {
namespace {

using nlohmann::json;

// The library's document builder with a count of open arrays and objects. The parser calls
// these members through the builder's own type, so hiding the base's members is enough.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    DepthLimitedBuilder(json& root, std::size_t max_depth)
        : json_sax_dom_parser(root, true), max_depth_(max_depth) {}

    bool start_object(std::size_t elements) {
        open();
        return json_sax_dom_parser::start_object(elements);
    }
    bool start_array(std::size_t elements) {
        open();
        return json_sax_dom_parser::start_array(elements);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    void open() {
        if (++depth_ > max_depth_) {
            throw JsonDepthError("nesting deeper than " + std::to_string(max_depth_) + " levels");
        }
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
};

}  // namespace

json parse_json(std::string_view text, std::size_t max_depth) {
    json root;
    DepthLimitedBuilder builder(root, max_depth);
    json::sax_parse(text.begin(), text.end(), &builder);
    return root;
}

}  // namespace platform
