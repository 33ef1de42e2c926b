/*
 * Checks a request body's size first, then its nesting depth, and only then hands it to
 * nlohmann::json's parser. The two cheap scans come first so that an oversized or deeply nested
 * body never reaches the recursive parse.
 */
#include "http/json_body.h"

namespace kelto::web {

int jsonDepth(const std::string& text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    // One pass over the bytes. Inside a string, a backslash marks the next character as escaped,
    // so the '"' in "a\"[" does not end the string and the '[' after it is not counted.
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
            // Stops at the first bracket past the limit: with limit 32, the 33rd '[' returns 33
            // and the rest of the text is not scanned.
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
    // With allow_exceptions set to false, invalid text gives a discarded value instead of
    // throwing.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        error = "the request body is not valid JSON";
        return std::nullopt;
    }
    return doc;
}

}  // namespace kelto::web
