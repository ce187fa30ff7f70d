#!/usr/bin/env python3
"""Assembles the stand-in game's shader programs into the header its code includes.

    tools/standin_shaders.py ASSEMBLER HEADER SOURCE...

ASSEMBLER is the zyq_maxwell_asm program of a build; each SOURCE (NAME.asm) becomes the array
standin_NAME of its bytes (the 80-byte program header, when it has one, then the code) in
HEADER. The stand-in lays out no constant buffer 1, so a program that has one is refused.
"""

import os
import subprocess
import sys
import tempfile


def assembled(assembler, source):
    with tempfile.TemporaryDirectory() as tmp:
        code = os.path.join(tmp, "code.bin")
        cb1 = subprocess.run([assembler, source, code], check=True, capture_output=True,
                             text=True).stdout.strip()
        if cb1:
            sys.exit("%s: the stand-in lays out no constant buffer 1" % source)
        with open(code, "rb") as f:
            return f.read()


def array(name, data):
    rows = [", ".join("0x%02x" % b for b in data[i:i + 12]) for i in range(0, len(data), 12)]
    return "static const uint8_t standin_%s[] = {\n    %s,\n};\n" % (name, ",\n    ".join(rows))


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: standin_shaders.py ASSEMBLER HEADER SOURCE...")
    assembler, header, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = "// Made by tools/standin_shaders.py from core/standin_shaders at build time.\n"
    text += "#pragma once\n\n#include <stdint.h>\n\n"
    for source in sources:
        name = os.path.splitext(os.path.basename(source))[0]
        text += array(name, assembled(assembler, source)) + "\n"
    with open(header + ".tmp", "w") as f:
        f.write(text)
    os.replace(header + ".tmp", header)


if __name__ == "__main__":
    main()
