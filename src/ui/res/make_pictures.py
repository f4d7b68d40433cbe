#!/usr/bin/env python3
"""Draws the button pictures: 16x16 icons in the 16 standard colours, with a transparency mask.

Run from this folder after changing a drawing; the .ico files it writes are committed.
"""
import math
import struct

# The standard 16-colour palette, keyed by the letters the drawings use; "." is transparent.
PALETTE = [
    ("k", (0x00, 0x00, 0x00)), ("m", (0x80, 0x00, 0x00)), ("g", (0x00, 0x80, 0x00)),
    ("o", (0x80, 0x80, 0x00)), ("n", (0x00, 0x00, 0x80)), ("p", (0x80, 0x00, 0x80)),
    ("t", (0x00, 0x80, 0x80)), ("s", (0xC0, 0xC0, 0xC0)), ("d", (0x80, 0x80, 0x80)),
    ("r", (0xFF, 0x00, 0x00)), ("l", (0x00, 0xFF, 0x00)), ("y", (0xFF, 0xFF, 0x00)),
    ("b", (0x00, 0x00, 0xFF)), ("f", (0xFF, 0x00, 0xFF)), ("c", (0x00, 0xFF, 0xFF)),
    ("w", (0xFF, 0xFF, 0xFF)),
]
INDEX = {letter: i for i, (letter, _) in enumerate(PALETTE)}
SIZE = 16


def refresh():
    """A green ring, open at the top right, whose upper end carries the arrow head."""
    rows = [["."] * SIZE for _ in range(SIZE)]
    cx, cy = 7.5, 9.0
    for y in range(SIZE):
        for x in range(SIZE):
            distance = math.hypot(x - cx, y - cy)
            angle = math.degrees(math.atan2(cy - y, x - cx)) % 360
            if 3.6 <= distance <= 6.4 and not 10 <= angle <= 80:
                rows[y][x] = "l" if distance < 5.0 else "g"
    # The head points clockwise, to the right, into the opening.
    for y in range(SIZE):
        for x in range(8, SIZE):
            if abs(y - 4.0) <= 3.5 - (x - 8) * 0.9:
                rows[y][x] = "g"
    return ["".join(r) for r in rows]


CONNECT = [
    "................",
    "................",
    "..............g.",
    ".............gg.",
    "............ggg.",
    "...........ggg..",
    "..........ggg...",
    "..g......ggg....",
    "..gg....ggg.....",
    "..ggg..ggg......",
    "...gggggg.......",
    "....gggg........",
    ".....gg.........",
    "................",
    "................",
    "................",
]

ID_CARD = [
    "................",
    "................",
    "kkkkkkkkkkkkkkkk",
    "kbbbbbbbbbbbbbbk",
    "kwwwwwwwwwwwwwwk",
    "kwddddwwwwwwwwwk",
    "kwdyydwkkkkkkwwk",
    "kwdyydwwwwwwwwwk",
    "kwdmmdwkkkkkwwwk",
    "kwdmmdwwwwwwwwwk",
    "kwddddwkkkkwwwwk",
    "kwwwwwwwwwwwwwwk",
    "kkkkkkkkkkkkkkkk",
    "................",
    "................",
    "................",
]

EXIT = [
    "................",
    ".kkkkkkkkk......",
    ".kmmmmmmmk......",
    ".kmoooooomk.....",
    ".kmoooooomk.....",
    ".kmoooooomk..r..",
    ".kmoooooomk..rr.",
    ".kmooooyomrrrrrr",
    ".kmooooyomrrrrrr",
    ".kmoooooomk..rr.",
    ".kmoooooomk..r..",
    ".kmoooooomk.....",
    ".kmoooooomk.....",
    ".kmmmmmmmk......",
    ".kkkkkkkkk......",
    "................",
]

STOP = [
    "................",
    "................",
    "..mr.......rm...",
    "..rrr.....rrr...",
    "...rrr...rrr....",
    "....rrr.rrr.....",
    ".....rrrrr......",
    "......rrr.......",
    ".....rrrrr......",
    "....rrr.rrr.....",
    "...rrr...rrr....",
    "..rrr.....rrr...",
    "..mr.......rm...",
    "................",
    "................",
    "................",
]


def icon(drawing):
    assert len(drawing) == SIZE and all(len(row) == SIZE for row in drawing), drawing
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(bytes((b, g, r, 0)) for _, (r, g, b) in PALETTE)
    colours, mask = b"", b""
    for row in reversed(drawing):  # bitmaps are stored bottom-up
        for x in range(0, SIZE, 2):
            pair = [INDEX.get(c, 0) for c in row[x:x + 2]]
            colours += bytes(((pair[0] << 4) | pair[1],))
        bits = 0
        for x, c in enumerate(row):
            if c == ".":
                bits |= 1 << (15 - x)
        mask += struct.pack(">H", bits) + b"\0\0"  # rows pad to 32 bits
    image = header + palette + colours + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    for name, drawing in [("refresh", refresh()), ("connect", CONNECT), ("id_card", ID_CARD),
                          ("exit", EXIT), ("stop", STOP)]:
        with open(name + ".ico", "wb") as f:
            f.write(icon(drawing))
