// Values read from JSON that kelto_web does not trust: a request's members,
// and the job files another process wrote. Wrong types and ranges are
// refused in words that never quote the value, or read as a given default.
//
//   std::string err;  int n;
//   integerIn(json(300), "brake", 0, 255, n, err)
//     -> false; err "brake: an integer from 0 to 255 is needed, got a number outside that range"
//   integerIn(json(1.5), "brake", 0, 255, n, err) -> false; err "... got a fraction"
//   valueWords(json("x"))                         -> "a string"
//   intMember({"limit_ms": "many"}, "limit_ms", 0) -> 0
//   textMember({"file": "a.hex"}, "file", "FILE")  -> "a.hex"
//   boolMember({"batch": 1}, "batch")              -> false (not a boolean)
#ifndef KELTO_WEB_BASE_JSON_VALUES_H
#define KELTO_WEB_BASE_JSON_VALUES_H

#include <nlohmann/json.hpp>
#include <string>

namespace kelto::web {

// What a refused value is, in words ("a string", "a list", ...); the value
// itself is never quoted back.
std::string valueWords(const nlohmann::json& value);

// An integer from lo to hi into `out`; JSON fractions, strings and booleans
// are refused with `error` "WHAT: an integer from LO to HI is needed, got ...".
bool integerIn(const nlohmann::json& value, const std::string& what, int lo, int hi, int& out,
               std::string& error);

// Members of an object (`doc` must be one), read without trusting their types: `otherwise`
// (false for booleans) when missing or of another type.
int intMember(const nlohmann::json& doc, const char* key, int otherwise);
bool boolMember(const nlohmann::json& doc, const char* key);
std::string textMember(const nlohmann::json& doc, const char* key, const std::string& otherwise);

}  // namespace kelto::web

#endif
