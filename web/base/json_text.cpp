#include "base/json_text.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr int COMPACT = -1;  // dump()'s indent for one line without spaces

}  // namespace

std::string jsonText(const json& doc) {
    return doc.dump(COMPACT, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> exactJsonText(const json& doc) {
    try {
        return doc.dump(COMPACT, ' ', false, json::error_handler_t::strict);
    } catch (const json::type_error&) {  // 316: a string that is not UTF-8
        return std::nullopt;
    }
}

bool isUtf8(const std::string& text) {
    return exactJsonText(json(text)).has_value();
}

}  // namespace kelto::web
