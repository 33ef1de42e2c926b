// The JSON body of a request, read with limits a hostile client cannot get
// round: its size, and how deep it nests (a body of 80,000 nested arrays
// would otherwise exhaust the stack of whatever walks it).
//
//   std::string err;
//   parseJsonBody("{\"value\":1}", err)       -> {"value":1}
//   parseJsonBody(std::string(100, '['), err) -> nullopt;
//                                   err "the request body nests deeper than 32 levels"
//   parseJsonBody("{not json", err)           -> nullopt; err "the request body is not valid JSON"
// Its members are read with base/json_values.h.
#ifndef KELTO_WEB_HTTP_JSON_BODY_H
#define KELTO_WEB_HTTP_JSON_BODY_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelto::web {

// The most a JSON request body may hold and how deep it may nest; every
// body the page sends is a flat object of a few dozen bytes.
constexpr size_t MAX_JSON_BODY_BYTES = 16 * 1024;
constexpr int MAX_JSON_DEPTH = 32;

// The body as JSON, or nullopt with `error` saying what is wrong with it
// (never quoting it); a request that takes more than MAX_JSON_BODY_BYTES
// (POST /api/restore) gives its own `maxBytes`.
std::optional<nlohmann::json> parseJsonBody(const std::string& text, std::string& error,
                                            size_t maxBytes = MAX_JSON_BODY_BYTES);

// How deep the arrays and objects of `text` nest, outside strings; stops
// counting past `limit` (returns limit + 1).
int jsonDepth(const std::string& text, int limit);

}  // namespace kelto::web

#endif
