#include "http/json_body.h"

namespace kelto::web {

std::string valueWords(const nlohmann::json& value) {
    if (value.is_number_integer()) return "a number outside that range";
    if (value.is_number()) return "a fraction";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "true or false";
    if (value.is_array()) return "a list";
    if (value.is_object()) return "an object";
    return "null";
}

bool integerIn(const nlohmann::json& value, const std::string& what, int lo, int hi, int& out,
               std::string& error) {
    // Unsigned JSON numbers may exceed int64_t; every range here is within it.
    const bool integer = value.is_number_integer();
    const bool huge =
        value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(hi);
    const int64_t v = integer && !huge ? value.get<int64_t>() : 0;
    if (!integer || huge || v < lo || v > hi) {
        error = what + ": an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                " is needed, got " + valueWords(value);
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

int jsonDepth(const std::string& text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return limit + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<nlohmann::json> parseJsonBody(const std::string& text, std::string& error,
                                            size_t maxBytes) {
    if (text.size() > maxBytes) {
        error = "the request body is larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    if (jsonDepth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
        error = "the request body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        return std::nullopt;
    }
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        error = "the request body is not valid JSON";
        return std::nullopt;
    }
    return doc;
}

}  // namespace kelto::web
