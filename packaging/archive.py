#!/usr/bin/env python3
"""Packs files into a zip or a .tar.gz whose bytes depend only on the files' contents and names.

Entries are sorted, every time is SOURCE_DATE_EPOCH (default: 1980-01-01, the earliest a zip
can hold), owner and group are 0 without names, modes are 0644 or 0755 (executables).

Usage: archive.py OUTPUT.zip|OUTPUT.tar.gz ARCHIVE_PATH=FILE...
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z


def main() -> int:
    output, pairs = sys.argv[1], sys.argv[2:]
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", ZIP_EPOCH)), ZIP_EPOCH)
    entries = []
    for pair in pairs:
        name, _, source = pair.partition("=")
        with open(source, "rb") as f:
            data = f.read()
        executable = os.access(source, os.X_OK) or name.endswith(".exe")
        entries.append((name, data, 0o755 if executable else 0o644))
    entries.sort()

    if output.endswith(".zip"):
        stamp = time.gmtime(epoch)[:6]
        with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
            for name, data, mode in entries:
                info = zipfile.ZipInfo(name, stamp)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.create_system = 3  # Unix, so the modes below are kept
                info.external_attr = (0o100000 | mode) << 16
                z.writestr(info, data)
    elif output.endswith(".tar.gz"):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as t:
            directories = sorted({os.path.dirname(n) for n, _, _ in entries} - {""})
            for directory in directories:
                info = tarfile.TarInfo(directory)
                info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, epoch
                t.addfile(info)
            for name, data, mode in entries:
                info = tarfile.TarInfo(name)
                info.size, info.mode, info.mtime = len(data), mode, epoch
                t.addfile(info, io.BytesIO(data))
        with open(output, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f,
                                                    mtime=epoch, compresslevel=9) as g:
            g.write(buffer.getvalue())
    else:
        print(f"archive.py: unknown archive type {output}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
