/*
 * Reads values from untrusted JSON. integerIn checks type and range and, on refusal, names the
 * value only by its type through valueWords; the *Member readers never refuse and fall back to a
 * default instead.
 */
#include "base/json_values.h"

#include <climits>
#include <cstdint>

namespace kelto::web {

using nlohmann::json;

std::string valueWords(const json& value) {
    if (value.is_number_integer()) return "a number outside that range";
    if (value.is_number()) return "a fraction";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "true or false";
    if (value.is_array()) return "a list";
    if (value.is_object()) return "an object";
    return "null";
}

bool integerIn(const json& value, const std::string& what, int lo, int hi, int& out,
               std::string& error) {
    // Unsigned JSON numbers may exceed int64_t; every range here is within it.
    const bool integer = value.is_number_integer();
    // An unsigned number above `hi` is refused before get<int64_t>, which would wrap one above
    // INT64_MAX: 2^64-1 is refused and `v` stays 0.
    const bool huge =
        value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(hi);
    const int64_t v = integer && !huge ? value.get<int64_t>() : 0;
    // A negative below `lo` and an in-range fraction both fail here; `out` is left untouched on
    // refusal.
    if (!integer || huge || v < lo || v > hi) {
        error = what + ": an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                " is needed, got " + valueWords(value);
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

int intMember(const json& doc, const char* key, int otherwise) {
    json v = doc.value(key, json());
    // Read as int64_t first, so 3000000000 does not fit an int and gives `otherwise`.
    bool fits = v.is_number_integer() && v.get<int64_t>() >= INT_MIN && v.get<int64_t>() <= INT_MAX;
    return fits ? static_cast<int>(v.get<int64_t>()) : otherwise;
}

bool boolMember(const json& doc, const char* key) {
    json v = doc.value(key, json());
    // Only a real true is true: 1 or "true" read as false.
    return v.is_boolean() && v.get<bool>();
}

std::string textMember(const json& doc, const char* key, const std::string& otherwise) {
    json v = doc.value(key, json());
    return v.is_string() ? v.get<std::string>() : otherwise;
}

}  // namespace kelto::web
