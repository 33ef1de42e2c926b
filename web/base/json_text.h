// JSON as text, for every document kelto_web writes: an answer to a client
// and the files of an update's job. nlohmann's plain dump() throws on a
// string that is not valid UTF-8 (type_error 316), and an exception that
// escapes a request's thread ends the whole server; such text comes from
// outside: a file name as uploaded, a tool's output, a device's name, a
// header quoted in an error.
//
//   jsonText({{"file", "a\xff.hex"}})        -> {"file":"a\uFFFD.hex"} (U+FFFD as UTF-8 bytes)
//   exactJsonText({{"argv", {"/opt/\xff/kelto_lumabar"}}}) -> nullopt
//   isUtf8("R\xc3\xb6ntgen") -> true;  isUtf8("a\xff.hex") -> false
#ifndef KELTO_WEB_BASE_JSON_TEXT_H
#define KELTO_WEB_BASE_JSON_TEXT_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelto::web {

// `doc` serialised compactly, each byte sequence of its strings that is not
// UTF-8 written as U+FFFD: for documents that people and the page read.
std::string jsonText(const nlohmann::json& doc);

// `doc` serialised compactly with every string exactly as it is, or nothing
// when one is not UTF-8: for documents whose strings are used as they are
// (paths a process runs).
std::optional<std::string> exactJsonText(const nlohmann::json& doc);

// Whether `text` is valid UTF-8, the only text a JSON document carries.
bool isUtf8(const std::string& text);

}  // namespace kelto::web

#endif
