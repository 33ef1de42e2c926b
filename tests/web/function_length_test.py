#!/usr/bin/env python3
"""No function of kelto_web's C++ sources is longer than 40 lines.

A function's length counts from the first line of its signature to its
closing brace, both included. The sources are read as clang-format leaves
them: comments, strings, character literals and preprocessor lines are set
aside, then every brace is matched. A brace at namespace or class scope opens
a function body when the text before it (since the last ';', '{' or '}')
holds a parameter list and no '=' before it; anything else there (a
namespace, a class, an enum, an initialiser) is a scope or data.

    function_length_test.py web/             -> exit 0, or one line per long function and exit 1
    function_length_test.py --most 30 web/   -> the same with another bound
    function_length_test.py --self-test web/ -> the scanner's own cases first
"""
import argparse
import os
import re
import sys
import unittest

MOST_LINES = 40
ACCESS_LABEL = re.compile(r"\s*((public|private|protected)\s*:(?!:))?\s*")
SCOPE_WORDS = re.compile(r"^(template\s*<.*>\s*)?(namespace|class|struct|union|enum)\b")


def code_only(text):
    """The text with comments, string and character literals and preprocessor
    lines blanked (newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif text.startswith('R"', i):
            delim_end = text.find("(", i)
            closing = ")" + text[i + 2:delim_end] + '"'
            end = text.find(closing, delim_end)
            end = n if end < 0 else end + len(closing)
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def long_functions(text, most=MOST_LINES):
    """[(first line, last line, signature)] of each function longer than `most` lines."""
    code = code_only(text)
    found = []
    stack = []  # per open brace: "scope", "data" or ("function", first line, signature)
    head_at = 0  # where the text before the next brace begins
    line = 1
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
        if c not in "{};":
            continue
        inside = any(isinstance(s, tuple) or s == "data" for s in stack)
        if c == "{":
            if inside:
                stack.append("data")
            else:
                head = code[head_at:i]
                stack.append(classify(head, code, head_at, line))
        elif c == "}" and stack:
            opened = stack.pop()
            if isinstance(opened, tuple) and line - opened[1] + 1 > most:
                found.append((opened[1], line, opened[2]))
        if not any(isinstance(s, tuple) or s == "data" for s in stack):
            head_at = i + 1
    return found


def classify(head, code, head_at, line):
    text = " ".join(head.split())
    text = re.sub(r"^(public|private|protected)\s*:\s*", "", text)
    if not text or SCOPE_WORDS.match(text) or text.startswith('extern "C"'):
        return "scope"
    paren = text.find("(")
    if paren < 0 or "=" in text[:paren].replace("operator=", "").replace("==", ""):
        return "data"
    skipped = ACCESS_LABEL.match(head).end()
    first = line - code.count("\n", head_at + skipped, head_at + len(head))
    return ("function", first, text[:80])


def sources(root):
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(folder, name)


class LongFunctionsFound(unittest.TestCase):
    """The scanner itself, on cases of the shapes the sources hold."""

    def lengths(self, text, most=3):
        return [(a, b) for a, b, _ in long_functions(text, most)]

    def test_cases(self):
        cases = [
            # source, functions longer than 3 lines as (first, last)
            ("int f() {\n  return 1;\n}\n", []),
            ("int f() {\n  a();\n  b();\n}\n", [(1, 4)]),
            ("int f(int a,\n      int b) {\n  a();\n}\n", [(1, 4)]),
            ("namespace x {\nstruct S {\n  int f() {\n    a();\n    b();\n  }\n};\n}\n", [(3, 6)]),
            ("const int T[] = {\n  1,\n  2,\n  3,\n};\n", []),
            ("void f() {\n  auto g = [] {\n    a();\n  };\n}\n", [(1, 5)]),
            ("void f() {\n  // }\n  const char* s = \"}\";\n}\n", [(1, 4)]),
            ("class A {\n  public:\n  A(int x)\n    : x_(x) {\n    a();\n  }\n};\n", [(3, 6)]),
            ("#define M {\nint f() {\n  return 1;\n}\n", []),
            ("enum class K { A, B };\nstd::atomic<int> n{0};\nvoid f() {}\n", []),
        ]
        for source, want in cases:
            with self.subTest(source=source):
                self.assertEqual(self.lengths(source), want)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--most", type=int, default=MOST_LINES)
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("root", nargs="?")
    args = parser.parse_args()
    failed = 0
    if args.self_test or not args.root:
        run = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2)
        failed += 0 if run.result.wasSuccessful() else 1
        if not args.root:
            return 1 if failed else 0
    for path in sources(args.root):
        with open(path, encoding="utf-8") as f:
            for first, last, signature in long_functions(f.read(), args.most):
                print("%s:%d-%d: %d lines: %s" % (path, first, last, last - first + 1, signature))
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
