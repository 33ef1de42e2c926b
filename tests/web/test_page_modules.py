"""The page's scripts as ES modules, read from web/page: index.html loads
them only as modules, every module it reaches is one the server embeds and
every script there is reached; each import names what its module exports;
the imports form no cycle; no function is longer than 40 lines; and no
module reaches for `window` or `globalThis`, where names would be shared
behind the imports' back.

The scripts are read with a small tokenizer of this file (strings, template
literals, comments and regular expressions are skipped, so the braces in
them do not count), which the last cases try on made-up sources."""

import os
import re
import unittest

from test_page_markup import PAGE, Markup, embedded_files, vendor_files

MAX_FUNCTION_LINES = 40
KEYWORDS_BEFORE_REGEX = {"return", "typeof", "case", "do", "else", "in", "of", "new", "delete",
                         "void", "throw", "yield", "await", "instanceof"}
NOT_METHODS = {"if", "for", "while", "switch", "catch", "with", "function", "return"}
PUNCTUATORS = ["=>", "...", "${", "?.", "??", "&&", "||", "===", "!==", "==", "!=", "<=", ">=",
               "+=", "-=", "*=", "/=", "++", "--"]


class Token:
    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return "%s %r (line %d)" % (self.kind, self.text, self.line)


def tokenize(source):
    """The tokens of a script: names, numbers, strings (quotes and template
    literals, whose ${...} parts are tokenized too), regular expressions and
    punctuators, each with its line; comments and white space dropped."""
    out, braces, i, line = [], [], 0, 1

    def emit(kind, start, end):
        out.append(Token(kind, source[start:end], line))
        return end

    def skip_string(j, quote):
        # From after the opening quote to after the closing one, or to "${".
        while j < len(source):
            c = source[j]
            if c == "\\":
                j += 2
                continue
            if c == quote:
                return j + 1, False
            if quote == "`" and source.startswith("${", j):
                return j + 2, True
            j += 1
        raise ValueError("unterminated string")

    def regex_allowed():
        if not out:
            return True
        last = out[-1]
        if last.kind == "name":
            return last.text in KEYWORDS_BEFORE_REGEX
        return last.kind == "punct" and last.text not in (")", "]", "}", "++", "--")

    while i < len(source):
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif source.startswith("//", i):
            end = source.find("\n", i)
            i = len(source) if end < 0 else end
        elif source.startswith("/*", i):
            end = source.index("*/", i) + 2
            line += source.count("\n", i, end)
            i = end
        elif c in "'\"`" or (c == "}" and braces and braces[-1] == "`"):
            start = i
            if c == "}":
                braces.pop()
                quote = "`"
            else:
                quote = c
            i, opened = skip_string(i + 1, quote)
            out.append(Token("string", source[start:i], line))
            line += source.count("\n", start, i)
            if opened:
                braces.append("`")
        elif c == "/" and regex_allowed():
            j, in_class = i + 1, False
            while source[j] != "/" or in_class:
                if source[j] == "\\":
                    j += 1
                elif source[j] == "[":
                    in_class = True
                elif source[j] == "]":
                    in_class = False
                j += 1
            j += 1
            while j < len(source) and (source[j].isalnum()):
                j += 1
            i = emit("regex", i, j)
        elif c.isalpha() or c in "_$":
            j = i
            while j < len(source) and (source[j].isalnum() or source[j] in "_$"):
                j += 1
            i = emit("name", i, j)
        elif c.isdigit():
            j = i
            while j < len(source) and (source[j].isalnum() or source[j] == "."):
                j += 1
            i = emit("number", i, j)
        else:
            text = next((p for p in PUNCTUATORS if source.startswith(p, i)), c)
            if text == "{":
                braces.append("{")
            elif text == "}" and braces:
                braces.pop()
            i = emit("punct", i, i + len(text))
    return out


def matching(tokens, k):
    """The index of the bracket that closes tokens[k]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opening, closing, depth = tokens[k].text, pairs[tokens[k].text], 0
    for j in range(k, len(tokens)):
        if tokens[j].kind != "punct":
            continue
        if tokens[j].text == opening:
            depth += 1
        elif tokens[j].text == closing:
            depth -= 1
            if depth == 0:
                return j
    raise ValueError("%r is never closed" % tokens[k])


def functions(tokens):
    """[(name, first line, last line)] of every function with a body in
    braces: declarations and expressions, arrow functions and methods."""
    found = []
    for k, t in enumerate(tokens):
        start = None
        if t.kind == "name" and t.text == "function":
            paren = next(j for j in range(k, len(tokens)) if tokens[j].text == "(")
            name = tokens[paren - 1].text if paren - 1 > k else "(anonymous)"
            start, body = t.line, matching(tokens, paren) + 1
        elif t.kind == "punct" and t.text == "=>" and tokens[k + 1].text == "{":
            name, start, body = "arrow function", t.line, k + 1
        elif (t.kind == "name" and t.text not in NOT_METHODS and k + 1 < len(tokens)
              and tokens[k + 1].text == "(" and (k == 0 or tokens[k - 1].text != "function")):
            body = matching(tokens, k + 1) + 1
            if body < len(tokens) and tokens[body].text == "{":
                name, start = t.text, t.line
        if start is not None:
            found.append((name, start, tokens[matching(tokens, body)].line))
    return found


def groups(tokens, k):
    """The names of each comma-separated part of the braces at tokens[k]."""
    parts = [[]]
    for t in tokens[k + 1:matching(tokens, k)]:
        if t.text == ",":
            parts.append([])
        elif t.kind == "name" and t.text != "as":
            parts[-1].append(t.text)
    return [p for p in parts if p]


def imports(tokens):
    """{module specifier: [names it is asked for]} of a module's import (and
    export ... from) statements and import() calls; a default import asks
    for "default", a namespace import for no name in particular."""
    found = {}
    for k, t in enumerate(tokens):
        if (t.kind == "name" and t.text == "from" and tokens[k + 1].kind == "string"
                and tokens[k - 1].text != "."):
            start = max(j for j in range(k) if tokens[j].text in ("import", "export"))
            clause = tokens[start + 1:k]
            names = [g[0] for j, x in enumerate(clause) if x.text == "{"
                     for g in groups(tokens, start + 1 + j)]
            if clause and clause[0].kind == "name" and tokens[start].text == "import":
                names.insert(0, "default")
            found.setdefault(tokens[k + 1].text[1:-1], []).extend(names)
        elif t.text == "import" and tokens[k + 1].kind == "string":
            found.setdefault(tokens[k + 1].text[1:-1], [])
        elif (t.text == "import" and tokens[k + 1].text == "("
              and tokens[k + 2].kind == "string"):
            found.setdefault(tokens[k + 2].text[1:-1], [])
    return found


def exports(tokens):
    """The names a module exports."""
    found = set()
    for k, t in enumerate(tokens):
        if t.text != "export" or t.kind != "name":
            continue
        j = k + 1
        while tokens[j].text in ("async", "function", "*", "const", "let", "var", "class"):
            j += 1
        if tokens[j].text == "{":
            found.update(g[-1] for g in groups(tokens, j))
        elif tokens[j].text == "default":
            found.add("default")
        elif j > k + 1:
            found.add(tokens[j].text)
    return found


def cycle(graph):
    """A list of modules that import each other round in a circle, or None."""
    state, path = {}, []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def read_page():
    """{file name: tokens} of every script in web/page."""
    modules = {}
    for name in sorted(os.listdir(PAGE)):
        if name.endswith(".js"):
            with open(os.path.join(PAGE, name), encoding="utf-8") as f:
                modules[name] = tokenize(f.read())
    return modules


def target(specifier):
    """"./api.js" -> "api.js"; None for anything but a file of the page's own folder."""
    match = re.fullmatch(r"\./([\w.-]+\.js)", specifier)
    return match.group(1) if match else None


class PageModules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modules = read_page()
        cls.imports = {name: imports(tokens) for name, tokens in cls.modules.items()}
        cls.graph = {name: {target(s) for s in found} for name, found in cls.imports.items()}
        markup = Markup()
        with open(os.path.join(PAGE, "index.html"), encoding="utf-8") as f:
            source = f.read()
        markup.feed(source)
        cls.entries = [s for s in markup.scripts if s not in vendor_files()]
        cls.script_tags = re.findall(r"<script\b[^>]*>", source)

    def test_the_page_loads_its_scripts_as_modules_only(self):
        # but for the libraries from Debian, which are classic scripts
        self.assertTrue(self.script_tags)
        for tag in self.script_tags:
            source = re.search(r'\bsrc="([^"]*)"', tag).group(1)
            if source not in vendor_files():
                self.assertRegex(tag, r'\btype="module"', tag)
        self.assertEqual(self.entries, ["main.js"])

    def test_every_module_is_embedded_and_reached_from_the_page(self):
        for name, found in self.imports.items():
            for specifier in found:
                self.assertIsNotNone(target(specifier), "%s imports %r: not a file of web/page"
                                     % (name, specifier))
        reached, todo = set(), list(self.entries)
        while todo:
            name = todo.pop()
            if name not in reached:
                reached.add(name)
                todo.extend(self.graph.get(name, ()))
        self.assertLessEqual(reached, embedded_files(), "imported but not embedded")
        self.assertEqual(reached, set(self.modules), "scripts the page never loads")

    def test_each_import_names_what_its_module_exports(self):
        offered = {name: exports(tokens) for name, tokens in self.modules.items()}
        missing = ["%s imports %s from %s" % (name, wanted, target(source))
                   for name, found in self.imports.items() for source, names in found.items()
                   for wanted in names if wanted not in offered.get(target(source), ())]
        self.assertEqual(missing, [])

    def test_the_imports_form_no_cycle(self):
        circle = cycle(self.graph)
        self.assertIsNone(circle, "a cycle of imports: " + " -> ".join(circle or []))

    def test_no_function_is_longer_than_40_lines(self):
        long = ["%s:%d %s has %d lines" % (name, first, fn, last - first + 1)
                for name, tokens in self.modules.items()
                for fn, first, last in functions(tokens)
                if last - first + 1 > MAX_FUNCTION_LINES]
        self.assertEqual(long, [])
        self.assertGreater(sum(len(functions(t)) for t in self.modules.values()), 50)

    def test_no_module_reaches_for_the_global_object(self):
        used = ["%s:%d %s" % (name, t.line, t.text) for name, tokens in self.modules.items()
                for t in tokens if t.kind == "name" and t.text in ("window", "globalThis")]
        self.assertEqual(used, [])


def body(lines):
    """A function whose first to last line are `lines` lines."""
    return "function f() {\n" + "  x();\n" * (lines - 2) + "}\n"


class TheChecks(unittest.TestCase):
    """The checks above on made-up sources: they see what they look for,
    and the braces of strings, template literals, comments and regular
    expressions do not mislead them."""

    def test_function_lengths(self):
        cases = [
            # source, [(name, first line, last line)]
            (body(40), [("f", 1, 40)]),
            (body(41), [("f", 1, 41)]),
            ("const g = async (a) => {\n  return a;\n};\n", [("arrow function", 1, 3)]),
            ("x.then((d) => d.ok);\n", []),
            ("const o = { m(a) {\n  return 1;\n} };\n", [("m", 1, 3)]),
            ("async function h() {\n  const s = \"}\";\n  const r = /[}]{2}/g;\n"
             "  const t = `${ {a: 1}.a }}`;\n  // }\n  /* } */\n  return s + r + t;\n}\n",
             [("h", 1, 8)]),
            ("function a() {\n  function b() {\n  }\n  return b;\n}\n",
             [("a", 1, 5), ("b", 2, 3)]),
            ("if (a) {\n  b = c / d / e;\n}\n", []),
        ]
        for source, want in cases:
            with self.subTest(source=source[:40]):
                self.assertEqual(functions(tokenize(source)), want)

    def test_imports_and_exports(self):
        source = ('import { a, b as c } from "./x.js";\nimport "./side.js";\n'
                  'import dflt, { o } from "./w.js";\nimport * as all from "./v.js";\n'
                  'export { d, e as f } from "./y.js";\nconst m = import("./lazy.js");\n'
                  'export function g() {}\nexport async function h() {}\n'
                  'export const i = 1;\nexport let k;\nexport { l as n, p };\n'
                  'const s = "import { z } from \'./no.js\'";\nArray.from("q");\n')
        tokens = tokenize(source)
        self.assertEqual(imports(tokens), {"./x.js": ["a", "b"], "./side.js": [],
                                           "./w.js": ["default", "o"], "./v.js": [],
                                           "./y.js": ["d", "e"], "./lazy.js": []})
        self.assertEqual(exports(tokens), {"g", "h", "i", "k", "n", "p", "d", "f"})

    def test_cycles(self):
        cases = [
            ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
            ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
            ({"main": {"x", "y"}, "x": {"y"}, "y": {"y"}}, ["y", "y"]),
            ({"a": {"b", "c"}, "b": {"d"}, "c": {"d"}, "d": set()}, None),
        ]
        for graph, want in cases:
            with self.subTest(graph=graph):
                self.assertEqual(cycle(graph), want)


if __name__ == "__main__":
    unittest.main()
