"""Reads src/frame/option_table.inc: the rows (key, kind, default, default
from, meaning), for the man page and the tests. Standard library only."""

import re

ROW = re.compile(r'^ZF_OPTION(_FROM)?\("((?:[^"\\]|\\.)*)",\s*(\w+),\s*(nullptr|"((?:[^"\\]|\\.)*)"),\s*'
                 r'"((?:[^"\\]|\\.)*)"\)\s*$')


def unescape(text):
    return text.replace('\\"', '"').replace("\\\\", "\\")


def rows(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("ZF_OPTION"):
                continue
            m = ROW.match(line)
            if not m:
                raise ValueError("option table line not understood: " + line)
            from_row, key, kind, third, third_text, meaning = m.groups()
            default = None if third == "nullptr" else unescape(third_text)
            out.append({"key": unescape(key), "kind": kind,
                        "default": None if from_row else default,
                        "default_from": default if from_row else None,
                        "meaning": unescape(meaning)})
    return out


def syntax(row):
    k = "--" + row["key"]
    return {"YesNo": k + "=yes|no", "FlagValue": k + "[=VALUE]", "Flag": k}.get(row["kind"], k + "=VALUE")


def default_text(row):
    if row["kind"] == "Flag":
        return "command line only"
    if row["default_from"]:
        return "default: the value of " + row["default_from"]
    if row["default"] is None:
        return "no default"
    if row["default"] == "":
        return "default: empty"
    return "default: " + row["default"]
