#!/usr/bin/env python3
"""Flags an include that runs upward between the libraries or the core's floors.

The libraries stand in the order of LIBRARIES; a library includes only itself
and those below it. Inside src/core each room stands on the floor that
src/core/README.md gives it; a file the libraries are built from includes only
its own floor and those below. Test code (the *_test.cpp files, the fuzz
targets and every header only they include) stands above every floor of the
core, but keeps to the library order.

Usage: include_floors.py ROOT (the repository: ROOT/src, ROOT/tests).
Exit 0 when clean, 1 for upward includes, 2 when the order cannot be read.
"""
import pathlib
import re
import sys

# Lowest first.
LIBRARIES = ["base", "json", "platform", "proto", "net", "keystore", "core", "app"]

include_re = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
floor_re = re.compile(r"^(\d+)\.\s+((?:`[^`]+`(?:,\s*)?)+):", re.M)
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".inc")


def fail(message):
    print(message)
    sys.exit(2)


def core_floors(core):
    readme = core / "README.md"
    if not readme.is_file():
        fail(f"{readme}: missing (the list of the core's floors)")
    floors = {}
    for m in floor_re.finditer(readme.read_text()):
        for name in re.findall(r"`([^`]+)`", m.group(2)):
            floors[name] = int(m.group(1))
    if not floors:
        fail(f"{readme}: no floors listed")
    return floors


def is_test_root(rel):
    return rel.name.endswith("_test.cpp") or "fuzz" in rel.parts


def resolve(root, inc):
    for base in (root / "src", root / "tests"):
        p = base / inc
        if p.is_file():
            return p
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    src = root / "src"
    files = sorted(p for p in src.rglob("*") if p.suffix in SOURCES and p.is_file())
    includes = {}
    for p in files:
        text = p.read_text(errors="replace")
        includes[p] = [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in include_re.finditer(text)]

    # What the libraries are built from: their sources and all they include.
    library = set()
    todo = [p for p in files if p.suffix in (".cpp", ".cc") and not is_test_root(p.relative_to(src))]
    while todo:
        p = todo.pop()
        if p in library:
            continue
        library.add(p)
        for _, inc in includes.get(p, []):
            target = resolve(root, inc)
            if target is not None and target in includes and target not in library:
                todo.append(target)

    floors = core_floors(src / "core")
    core = src / "core"

    def floor_of(path):
        rel = path.relative_to(core)
        name = rel.parts[0]
        if name not in floors:
            where = "room" if len(rel.parts) > 1 else "file"
            fail(f"{path}: the {where} `{name}` has no floor in {core / 'README.md'}")
        return floors[name], name

    for p in files:
        lib = p.relative_to(src).parts[0]
        if lib not in LIBRARIES:
            fail(f"{p}: the library `{lib}` has no place in the library order")
        if lib == "core" and p in library:
            floor_of(p)

    bad = []
    for p in files:
        lib = p.relative_to(src).parts[0]
        for line, inc in includes[p]:
            target = resolve(root, inc)
            if target is None or not target.is_relative_to(src):
                continue
            to_lib = target.relative_to(src).parts[0]
            if to_lib in LIBRARIES and LIBRARIES.index(to_lib) > LIBRARIES.index(lib):
                bad.append(f"{p}:{line}: includes {inc}: library {to_lib} stands above {lib}")
                continue
            if lib == "core" and to_lib == "core" and p in library:
                (f_from, n_from), (f_to, n_to) = floor_of(p), floor_of(target)
                if f_to > f_from:
                    bad.append(f"{p}:{line}: includes {inc}: `{n_to}` (floor {f_to}) stands above `{n_from}` (floor {f_from})")

    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} includes run upward; the order is in {core / 'README.md'} and {pathlib.Path(__file__).name}.")
        sys.exit(1)
    print("every include runs down or across")


main()
