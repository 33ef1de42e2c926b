// A request's path matched against a route's pattern segment by segment,
// without regular expressions: linear in the path's length, however long a
// segment is. A pattern is the path's segments between '/', each a literal
// word or a capture:
//   {NAME}          any segment that is not empty
//   {NAME:letters}  one or more of a to z
//   {NAME:word}     one or more of a to z and '_'
//   {NAME?}         any segment, or none: at most one such per pattern; the
//                   path takes it when it has a segment more than the rest
//                   of the pattern needs
//
//   PathMatch m;
//   matchPath("/api/{kind:letters}/{id?}/{action:word}", "/api/lumabar/3/name", m)
//     -> true; m.get("kind") "lumabar", m.get("id") "3", m.get("action") "name"
//   matchPath(same pattern, "/api/lumabar/scan", m) -> true; m.get("id") ""
//   matchPath(same pattern, "/api/Lumabar/scan", m) -> false (letters are a to z)
//   matchPath("/api/jobs/{job}", "/api/jobs/", m)   -> false (an empty segment)
#ifndef KELTO_WEB_HTTP_ROUTING_H
#define KELTO_WEB_HTTP_ROUTING_H

#include <string>
#include <utility>
#include <vector>

namespace kelto::web {

// What a path's segments gave a pattern's captures.
class PathMatch {
  public:
    // The segment capture `name` took; "" when it took none.
    std::string get(const std::string& name) const;
    void set(const std::string& name, const std::string& segment);
    void clear() { captures_.clear(); }

  private:
    std::vector<std::pair<std::string, std::string>> captures_;
};

// Whether `path` ("/api/lumabar/3/name", without a query) has the shape of
// `pattern`; `match` then holds what the captures took.
bool matchPath(const std::string& pattern, const std::string& path, PathMatch& match);

}  // namespace kelto::web

#endif
