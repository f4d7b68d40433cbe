#!/usr/bin/env python3
"""Sets the creation and last-saved times of an MSI's summary information to a fixed moment.

wixl stamps both with the wall clock. They are VT_FILETIME values (type 0x40) inside the summary
information stream, which is small enough to sit unfragmented in the compound file, so they are
rewritten in place: the two values close to now are replaced by SOURCE_DATE_EPOCH.

Usage: pin-msi-times.py MSI EPOCH
"""
import struct
import sys
import time

VT_FILETIME = b"\x40\x00\x00\x00"
EPOCH_AS_FILETIME = 116444736000000000  # 1970-01-01 in 100 ns steps since 1601-01-01
TICKS_PER_SECOND = 10_000_000


def filetime(seconds: float) -> int:
    return EPOCH_AS_FILETIME + int(seconds * TICKS_PER_SECOND)


def main() -> int:
    path, epoch = sys.argv[1], int(sys.argv[2])
    data = bytearray(open(path, "rb").read())
    now = filetime(time.time())
    window = 2 * 86400 * TICKS_PER_SECOND
    fixed = struct.pack("<Q", filetime(epoch))
    found = []
    start = 0
    while (at := data.find(VT_FILETIME, start)) >= 0:
        start = at + 1
        if at + 12 > len(data):
            break
        (value,) = struct.unpack_from("<Q", data, at + 4)
        if abs(value - now) <= window:
            found.append(at + 4)
    if len(found) != 2:
        print(f"pin-msi-times: expected 2 time stamps in {path}, found {len(found)}",
              file=sys.stderr)
        return 1
    for offset in found:
        data[offset:offset + 8] = fixed
    open(path, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
