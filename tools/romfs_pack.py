#!/usr/bin/env python3
"""Packs a folder into a RomFS image "romfs.bin" of the runtime's own format.

    python3 tools/romfs_pack.py OUT DIR

Every regular file below DIR becomes a file of the image under its path relative to DIR.
The format is described in core/romfs.h: a 32-byte header, the files' bytes at 16-byte
boundaries, then the index sorted by path and the name table. Links and other special
entries are refused, so that the image holds exactly what the folder shows.
"""

import os
import shutil
import stat
import struct
import sys

MAGIC = b"ZYQROMFS"
VERSION = 1
HEADER = struct.Struct("<8sIIQQ")
ROW = struct.Struct("<QQII")
ALIGN = 16


def fail(message):
    print(f"romfs_pack: {message}", file=sys.stderr)
    sys.exit(1)


def collect(root):
    """The (path bytes, host path) of every file below root, sorted by path bytes."""
    found = []
    for folder, dirs, files in os.walk(root, onerror=lambda e: fail(f"cannot list {e.filename}")):
        for name in dirs + files:
            host = os.path.join(folder, name)
            mode = os.lstat(host).st_mode
            if stat.S_ISLNK(mode) or not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                fail(f"{host} is neither a folder nor a regular file")
            if "\\" in name:
                fail(f"{host}: a path of the image cannot hold a backslash")
            if stat.S_ISREG(mode):
                rel = os.path.relpath(host, root).replace(os.sep, "/")
                found.append((os.fsencode(rel), host))
    found.sort()
    return found


def pack(out_path, root):
    if not os.path.isdir(root):
        fail(f"{root} is not a folder")
    files = collect(root)
    if len(files) >= 1 << 32:
        fail("too many files")
    rows = []
    names = bytearray()
    with open(out_path, "wb") as out:
        out.write(b"\0" * HEADER.size)
        for rel, host in files:
            offset = out.tell()
            pad = -offset % ALIGN
            out.write(b"\0" * pad)
            offset += pad
            with open(host, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)
            rows.append(ROW.pack(offset, out.tell() - offset, len(names), len(rel)))
            names += rel
        index = out.tell()
        for row in rows:
            out.write(row)
        out.write(names)
        out.seek(0)
        out.write(HEADER.pack(MAGIC, VERSION, len(rows), index, len(names)))


def main(argv):
    if len(argv) != 3:
        print("usage: romfs_pack.py OUT DIR", file=sys.stderr)
        return 2
    pack(argv[1], argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
