#!/usr/bin/env python3
"""Checks that every include between the folders of src/ points down.

The folders stand in levels, and a file may include its own folder and the
folders of lower levels only:

    0  common                      basics
    1  wire                        wire formats several subsystems share
    2  decoder                     the aircraft table
    3  receivers outputs feed timesync web mlat stats wizard
                                   the subsystems
    4  frame                       start-up, options, monitor: wires them up

Subsystems of one level do not include each other, but for the pairs in
SIDEWAYS, whose first consumes what the second produces. A folder not in
LEVELS is an error too: a new folder gets its level here first.

    tools/check_layering.py [src-dir]
    tools/check_layering.py --self-test

Prints each include against the direction with its file and line and exits
1; prints the folder graph and exits 0 when there is none. --self-test runs
the check on small trees of its own and exits 1 if a verdict is wrong.
Standard library only.
"""

import os
import re
import sys
import tempfile

LEVELS = {
    "common": 0,
    "wire": 1,
    "decoder": 2,
    "receivers": 3,
    "outputs": 3,
    "feed": 3,
    "timesync": 3,
    "web": 3,
    "mlat": 3,
    "stats": 3,
    "wizard": 3,
    "frame": 4,
}

# (includer, included) of the same level that are allowed: multilateration,
# statistics and the web interface consume the service link and the local
# feeds.
SIDEWAYS = {
    ("mlat", "feed"),
    ("mlat", "outputs"),
    ("stats", "feed"),
    ("stats", "outputs"),
    ("web", "feed"),
    ("web", "outputs"),
}

SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp", ".inc")
# Quoted includes only: <...> names system and library headers.
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path, src):
    """The first folder below src that holds path."""
    rel = os.path.relpath(path, src)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def includes(path):
    """(line number, included name) of every quoted include in a file."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                out.append((number, m.group(1)))
    return out


def check(src):
    """(problems, edges): the includes against the direction as text, and
    the folder graph as {(from, to): count}."""
    problems, edges = [], {}
    for folder in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, folder)) and folder not in LEVELS:
            problems.append("src/%s: a folder without a level (add it to LEVELS in %s)"
                            % (folder, os.path.relpath(__file__)))
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            here = folder_of(path, src)
            if here is None or here not in LEVELS:
                continue
            shown = os.path.join("src", os.path.relpath(path, src))
            for number, target in includes(path):
                if "/" not in target:
                    continue  # beside the file, or generated into the build tree
                there = target.split("/", 1)[0]
                if there == here:
                    continue
                if there not in LEVELS:
                    if os.path.isdir(os.path.join(src, there)):
                        continue  # reported above as a folder without a level
                    problems.append("%s:%d: includes %s: no folder src/%s" % (shown, number, target, there))
                    continue
                edges[(here, there)] = edges.get((here, there), 0) + 1
                if LEVELS[there] < LEVELS[here] or (here, there) in SIDEWAYS:
                    continue
                why = "a higher level" if LEVELS[there] > LEVELS[here] else "the same level"
                problems.append("%s:%d: includes %s: %s (level %d) may not include %s (level %d, %s)"
                                % (shown, number, target, here, LEVELS[here], there, LEVELS[there], why))
    return problems, edges


def self_test():
    """The check on small trees: (files, expected number of problems)."""
    cases = [
        ("downward and within a folder", {"decoder/a.cpp": '#include "common/x.h"\n#include "decoder/a.h"\n',
                                          "frame/m.cpp": '#include "decoder/a.h"\n#include "feed/f.h"\n',
                                          "common/x.h": '#include <vector>\n#include "x_detail.h"\n'}, 0),
        ("a subsystem includes frame/", {"receivers/r.cpp": '#include "frame/options.h"\n'}, 1),
        ("basics include a wire format", {"common/c.cpp": '  #  include "wire/avr_line.h"\n'}, 1),
        ("sideways without an entry", {"feed/f.cpp": '#include "outputs/o.h"\n',
                                       "receivers/r.h": '#include "timesync/t.h"\n'}, 2),
        ("sideways with an entry", {"mlat/m.cpp": '#include "feed/f.h"\n#include "outputs/o.h"\n'}, 0),
        ("a folder without a level", {"extra/e.cpp": '#include "common/x.h"\n'}, 1),
        ("an include of no folder", {"decoder/d.cpp": '#include "nowhere/n.h"\n'}, 1),
    ]
    wrong = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory(prefix="zf-layering-") as src:
            for rel, text in files.items():
                os.makedirs(os.path.join(src, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(src, rel), "w") as f:
                    f.write(text)
            problems, _ = check(src)
        ok = len(problems) == expected
        wrong += not ok
        print("%s: %s (%d problem(s), expected %d)%s" % ("ok" if ok else "FAIL", name, len(problems), expected,
                                                         "".join("\n    " + p for p in problems)))
    return 1 if wrong else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(here), "src")
    if not os.path.isdir(src):
        print("FAIL: no source folder %s" % src)
        return 1
    problems, edges = check(src)
    if problems:
        print("FAIL: %d include(s) against the direction of the layers:" % len(problems))
        for p in problems:
            print("  " + p)
        return 1
    for (a, b), n in sorted(edges.items(), key=lambda e: (-LEVELS[e[0][0]], e[0])):
        print("%-10s -> %-10s %3d" % (a, b, n))
    print("ok: every include between the folders of %s points down" % src)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
