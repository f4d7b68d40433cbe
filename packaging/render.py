#!/usr/bin/env python3
"""Turns a text template of this folder into the file a Windows user opens: every @NAME@
replaced by its value, CRLF line ends, and, with --bom, a UTF-8 byte order mark (Notepad on
older Windows reads UTF-8 only with one). A placeholder left without a value is an error.

Usage: render.py [--bom] TEMPLATE OUTPUT NAME=VALUE...
"""
import re
import sys


def main() -> int:
    args = sys.argv[1:]
    bom = args[:1] == ["--bom"]
    if bom:
        args = args[1:]
    template, output, pairs = args[0], args[1], args[2:]
    text = open(template, encoding="utf-8").read()
    for pair in pairs:
        name, _, value = pair.partition("=")
        text = text.replace(f"@{name}@", value)
    left = sorted(set(re.findall(r"@[A-Z_]+@", text)))
    if left:
        print(f"render.py: no value for {', '.join(left)} in {template}", file=sys.stderr)
        return 1
    data = text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
    with open(output, "wb") as f:
        f.write((b"\xef\xbb\xbf" if bom else b"") + data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
