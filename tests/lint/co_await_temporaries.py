#!/usr/bin/env python3
"""Flags aggregate temporaries built inside a co_await operand.

GCC 12 destroys such a temporary (a lambda closure, a struct built with braces)
twice, which is a double free as soon as it owns memory. Build the value in a
named local first and await with the name. Closures that capture nothing, or
only by reference, are let through.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
lambda_re = re.compile(r"(?<![\w\]\)])\[([^\[\]]*)\]\s*(\(|\{|mutable|->)")
brace_re = re.compile(r"(?<![\w>\]\)])([A-Za-z_][\w:]*(?:<[^;{}]*>)?)\s*\{(?!\s*\})")
comment_re = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
string_re = re.compile(r'"(?:\\.|[^"\\])*"')
# a bracket in a character literal opens nothing
char_re = re.compile(r"'(?:\\.|[^'\\])'")


def operand(text, start):
    """The text of the statement from co_await up to its ';' at depth 0."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        i += 1
    return text[start:i]


KEYWORDS = {"co_await", "return", "co_return", "mutable", "try", "else", "do", "noexcept"}


def matching(text, open_at):
    """Index just past the brace that closes the one at open_at."""
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def harmless_capture(cap):
    parts = [p.strip() for p in cap.split(",") if p.strip()]
    return all(p == "&" or p == "this" or p.startswith("&") for p in parts)


bad = []
for path in sorted(root.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or "build" in path.parts:
        continue
    text = path.read_text(errors="replace")
    clean = char_re.sub("' '", string_re.sub('""', comment_re.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)))
    for m in re.finditer(r"\bco_await\b", clean):
        op = operand(clean, m.end())
        line = clean.count("\n", 0, m.start()) + 1
        # Lambdas: judge the capture list, then blank the body (code, not braces to judge).
        while True:
            lm = lambda_re.search(op)
            if not lm:
                break
            if not harmless_capture(lm.group(1)):
                bad.append(f"{path}:{line}: lambda with captures [{lm.group(1)}] built inside co_await")
            body = op.find("{", lm.end() - 1)
            end = matching(op, body) if body >= 0 else lm.end()
            op = op[:lm.start()] + " " * (end - lm.start()) + op[end:]
        for bm in brace_re.finditer(op):
            name = bm.group(1)
            if name in KEYWORDS:
                continue
            bad.append(f"{path}:{line}: '{name}{{...}}' built inside co_await")

for b in bad:
    print(b)
if bad:
    print(f"{len(bad)} aggregate temporaries inside co_await; GCC 12 destroys them twice. "
          "Name the value first, then await with the name.")
    sys.exit(1)
print("no aggregate temporaries inside co_await")
