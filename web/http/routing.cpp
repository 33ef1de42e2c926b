/*
 * Splits both the pattern and the path at '/', turns each pattern piece into a Segment, and walks
 * the two in step. An optional segment is taken only when more path segments remain than the
 * required segments still need. Captures are appended to PathMatch in order, and get() returns the
 * first one with the given name.
 */
#include "http/routing.h"

#include <algorithm>

namespace kelto::web {

namespace {

// One segment of a pattern.
struct Segment {
    enum Takes { Literal, Any, Letters, Word } takes = Literal;
    std::string text;  // a literal's word, or a capture's name
    bool optional = false;
};

// "/api/jobs/" -> {"api", "jobs", ""}; "/" -> {""}.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    // Starting at 1 skips the leading '/'. A trailing '/' gives a final empty part, which Any,
    // Letters and Word segments never accept.
    size_t at = 1;
    for (;;) {
        const size_t slash = path.find('/', at);
        // With npos as the length, substr takes the rest of the path.
        parts.push_back(path.substr(at, slash == std::string::npos ? slash : slash - at));
        if (slash == std::string::npos) return parts;
        at = slash + 1;
    }
}

// "{kind:letters}" -> a capture "kind" of letters; "firmware" -> a literal.
Segment parseSegment(const std::string& text) {
    Segment s;
    // Text not wrapped in braces, including a lone "{" or "}", is a literal.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
        s.text = text;
        return s;
    }
    std::string inner = text.substr(1, text.size() - 2);
    s.optional = !inner.empty() && inner.back() == '?';
    if (s.optional) inner.pop_back();
    const size_t colon = inner.find(':');
    const std::string kind = colon == std::string::npos ? "" : inner.substr(colon + 1);
    s.text = inner.substr(0, colon);
    // A kind other than letters or word, or no kind at all, becomes Any: "{x:digits}" matches any
    // segment that is not empty.
    s.takes = kind == "letters" ? Segment::Letters : kind == "word" ? Segment::Word : Segment::Any;
    return s;
}

bool takes(const Segment& s, const std::string& segment) {
    auto all = [&segment](auto allowed) {
        return !segment.empty() && std::all_of(segment.begin(), segment.end(), allowed);
    };
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    switch (s.takes) {
        case Segment::Literal:
            return segment == s.text;
        case Segment::Any:
            return !segment.empty();
        case Segment::Letters:
            return all(letter);
        case Segment::Word:
            return all([&letter](char c) { return letter(c) || c == '_'; });
    }
    return false;
}

}  // namespace

std::string PathMatch::get(const std::string& name) const {
    for (const auto& [key, segment] : captures_)
        if (key == name) return segment;
    return "";
}

void PathMatch::set(const std::string& name, const std::string& segment) {
    captures_.emplace_back(name, segment);
}

bool matchPath(const std::string& pattern, const std::string& path, PathMatch& match) {
    match.clear();
    if (path.empty() || path.front() != '/') return false;
    std::vector<Segment> want;
    for (const std::string& text : split(pattern)) want.push_back(parseSegment(text));
    const std::vector<std::string> got = split(path);
    size_t needed = std::count_if(want.begin(), want.end(), [](auto& s) { return !s.optional; });
    size_t at = 0;  // the path's next segment
    for (const Segment& s : want) {
        // For "/api/{kind:letters}/{id?}/{action:word}", 3 segments are required. On
        // "/api/lumabar/3/name" (4 segments), at the id segment at is 2 and needed is 1; 2 > 1, so
        // id takes "3". On "/api/lumabar/scan", 1 > 1 fails, so id is skipped.
        const bool take = !s.optional || got.size() - at > needed;
        if (!take) continue;
        if (at == got.size() || !takes(s, got[at])) return false;
        if (s.takes != Segment::Literal) match.set(s.text, got[at]);
        ++at;
        if (!s.optional) --needed;
    }
    // Leftover path segments fail the match: "/api/jobs/3/x" does not fit "/api/jobs/{job}".
    return at == got.size();
}

}  // namespace kelto::web
