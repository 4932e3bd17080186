#!/usr/bin/env python3
"""Runs include_floors.py over small planted trees and checks its verdicts."""
import pathlib
import subprocess
import sys
import tempfile

LINT = pathlib.Path(__file__).with_name("include_floors.py")

README = """# floors
1. `low`: the bottom.
2. `state.hpp`: the state.
3. `high`, `top.cpp`: the top.
"""

# A clean tree: every include runs down or across.
BASE = {
    "src/base/b.hpp": "",
    "src/json/j.hpp": '#include "base/b.hpp"\n',
    "src/core/README.md": README,
    "src/core/low/l.hpp": '#include "json/j.hpp"\n',
    "src/core/low/l.cpp": '#include "core/low/l.hpp"\n',
    "src/core/state.hpp": '#include "core/low/l.hpp"\n',
    "src/core/high/h.hpp": '#include "core/state.hpp"\n',
    "src/core/high/h.cpp": '#include "core/high/h.hpp"\n#include "core/low/l.hpp"\n',
    "src/core/top.cpp": '#include "core/high/h.hpp"\n',
    "tests/peer/peer.hpp": "",
}

CASES = [
    # (what, files added or replaced, exit code, lines the output must hold)
    ("a clean tree", {}, 0, ["every include runs down or across"]),
    ("a room including the room above it", {"src/core/low/l.cpp": '#include "core/low/l.hpp"\n\n#include "core/high/h.hpp"\n'},
     1, ["src/core/low/l.cpp:3: includes core/high/h.hpp: `high` (floor 3) stands above `low` (floor 1)"]),
    ("the state including a room above it", {"src/core/state.hpp": '#include "core/high/h.hpp"\n'},
     1, ["src/core/state.hpp:1: includes core/high/h.hpp: `high` (floor 3) stands above `state.hpp` (floor 2)"]),
    ("a header of a lower room reached by a library source", {"src/core/low/l.hpp": '#include "core/top.cpp"\n'},
     1, ["src/core/low/l.hpp:1: includes core/top.cpp: `top.cpp` (floor 3) stands above `low` (floor 1)"]),
    ("a test including upward", {"src/core/low/l_test.cpp": '#include "core/high/h.hpp"\n#include "peer/peer.hpp"\n'},
     0, []),
    ("a rig only tests include", {"src/core/low/rig.hpp": '#include "core/high/h.hpp"\n',
                                  "src/core/low/l_test.cpp": '#include "core/low/rig.hpp"\n'}, 0, []),
    ("a rig a library source includes too", {"src/core/low/rig.hpp": '#include "core/high/h.hpp"\n',
                                             "src/core/low/l_test.cpp": '#include "core/low/rig.hpp"\n',
                                             "src/core/low/l.cpp": '#include "core/low/rig.hpp"\n'},
     1, ["src/core/low/rig.hpp:1: includes core/high/h.hpp"]),
    ("a library including the one above it", {"src/base/b.cpp": '#include "json/j.hpp"\n'},
     1, ["src/base/b.cpp:1: includes json/j.hpp: library json stands above base"]),
    ("a test including a library above its own", {"src/json/j_test.cpp": '#include "core/low/l.hpp"\n'},
     1, ["src/json/j_test.cpp:1: includes core/low/l.hpp: library core stands above json"]),
    ("a room without a floor", {"src/core/lost/x.cpp": ""}, 2, ["the room `lost` has no floor"]),
    ("a library without a place", {"src/extra/x.cpp": ""}, 2, ["the library `extra` has no place"]),
]


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in {**BASE, **files}.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        got = subprocess.run([sys.executable, str(LINT), str(root)], capture_output=True, text=True)
        return got.returncode, got.stdout.replace(str(root) + "/", "")


failures = []
for what, files, want_code, want_lines in CASES:
    code, out = run(files)
    if code != want_code:
        failures.append(f"{what}: exit {code}, wanted {want_code}\n{out}")
    for line in want_lines:
        if line not in out:
            failures.append(f"{what}: no line `{line}` in\n{out}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
