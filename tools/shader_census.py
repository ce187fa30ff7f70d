#!/usr/bin/env python3
"""Writes the shader census: translation jobs of guest shaders and their code, for the probes
and self-tests that translate and draw with real Maxwell programs.

    tools/shader_census.py ASSEMBLER ROOT

ASSEMBLER is the zyq_maxwell_asm program of a build. The census goes to ROOT/build/v301/shaders:
"jobs.json" lists one job per shader, and "code/KEY.code" holds each shader's code with its
constant buffer 1 after it (the layout of a program's code section). Vertex and fragment
programs come in pairs that share their "source"; compute programs stand alone.

The readers scan "jobs.json" as text, so its layout is fixed: two-blank indentation, one field
per line, and within each job "key", "stage", "c1" and, for compute jobs, "local" before
"source", which is the job's last field; "origin" follows the job.
"""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PAIRS = 16
COMPUTE = 12
WORKGROUPS = [(8, 8, 1), (64, 1, 1), (16, 16, 1), (32, 1, 1), (4, 4, 4), (128, 1, 1),
              (8, 4, 2), (256, 1, 1), (16, 8, 1), (1, 1, 1), (32, 2, 1), (2, 2, 16)]


def f32(value):
    """The bits of a float, as the assembler's immediates take them."""
    return "0x%08X" % struct.unpack("<I", struct.pack("<f", value))[0]


def vertex_program(i):
    """Position from attribute 0 scaled and moved by constant buffer 1; varyings from attribute
    0, attribute 1 and the vertex index, their number growing with i."""
    varyings = 1 + i % 4
    lines = [
        ".header vertex",
        ".cb1 0, %s, %s, %s, %s" % (f32(1.0 + i / 8), f32(1.0 - i / 32), f32(i / 16), f32(1.0)),
        "ALD.Offset=0x80.Size=3 R0, RZ",
        "FMUL R0, R0, c[1][0x0]",
        "FMUL R1, R1, c[1][0x4]",
        "FADD R2, R2, c[1][0x8]",
        "MOV R3, c[1][0xC]",
        "AST.Offset=0x70.Size=3 R0, RZ, RZ",
    ]
    if i % 2:
        lines.append("ALD.Offset=0x90.Size=3 R8, RZ")
    else:
        lines += ["MOV32I R8, %s" % f32(0.25 * i), "MOV32I R9, %s" % f32(1.0 / (i + 1)),
                  "MOV32I R10, %s" % f32(0.5), "MOV32I R11, %s" % f32(1.0)]
    if i % 5 == 0:
        lines += ["ALD.Offset=0x2FC.Vertex=255 R12, RZ", "I2F.ISrcFmt=2.Bits(8,2)=2 R12, R12",
                  "FADD R8, R8, R12"]
    for v in range(varyings):
        source = "R8" if v % 2 else "R0"
        lines.append("AST.Offset=0x%X.Size=3 %s, RZ, RZ" % (0x80 + 16 * v, source))
    lines.append("EXIT")
    return "\n".join(lines) + "\n"


def fragment_program(i):
    """The pair's varyings, perspective-correct, weighted by constant buffer 1 into colour target
    0 (and target 1 for every fourth pair); every third pair also samples texture slot 0."""
    varyings = 1 + i % 4
    targets = 2 if i % 4 == 3 else 1
    imap = 0
    for v in range(varyings):
        imap |= 0xAA << (8 * v)
    lines = [
        ".header fragment",
        ".headerword 6, 0x%X" % (imap & 0xFFFFFFFF),
        ".headerword 18, 0x%X" % (0xF if targets == 1 else 0xFF),
        ".cb1 0, %s, %s" % (f32(0.5 + i / 16), f32(1.0 / (i + 2))),
        "IPA.Offset=0x7C R20, RZ, RZ, RZ",
        "MUFU.Bits(20,4)=4 R20, R20",
    ]
    for v in range(varyings):
        for c in range(4):
            lines.append("IPA.Offset=0x%X.Mode=1 R%d, RZ, R20, RZ" % (0x80 + 16 * v + 4 * c,
                                                                      24 + 4 * v + c))
    for c in range(4):
        lines.append("FMUL R%d, R%d, c[1][0x0]" % (c, 24 + c))
        for v in range(1, varyings):
            lines.append("FFMA R%d, R%d, c[1][0x4], R%d" % (c, 24 + 4 * v + c, c))
    if i % 3 == 1:
        lines += ["TEXS.Bits(36,13)=90 R4, R6, R24, R25", "FMUL R0, R0, R4", "FMUL R1, R1, R5",
                  "FMUL R2, R2, R6"]
    if targets == 2:
        lines += ["FADD32I R4, R0, %s" % f32(0.125 * i), "MOV R5, R1", "MOV R6, R2",
                  "MOV32I R7, %s" % f32(1.0)]
    lines.append("EXIT")
    return "\n".join(lines) + "\n"


def compute_program(j):
    """Each invocation scales and moves one word of the storage buffer whose address lies in
    constant buffer 0, by the thread's index and two words of constant buffer 1."""
    lines = [
        ".cb1 0, %s, %s" % (f32(2.0 + j), f32(0.5 * j)),
        "S2R.Bits(20,8)=0x21 R0",
        "SHL R1, R0, 2",
        "MOV R20, c[0][0x110]",
        "MOV R21, c[0][0x114]",
        "IADD.WriteCC R22, R20, R1",
        "IADD.X R23, R21, RZ",
        "LDG.E.Bits(48,3)=4 R4, R22",
        "I2F.ISrcFmt=2.Bits(8,2)=2 R5, R0",
        "FFMA R4, R4, c[1][0x0], R5",
        "FADD R4, R4, c[1][0x4]",
        "FADD32I R4, R4, %s" % f32(j / 4),
    ]
    if j % 3 == 2:
        lines += ["MUFU.Bits(20,4)=4 R6, R4", "FMUL R4, R4, R6"]
    lines += ["STG.E.Bits(48,3)=4 R4, R22", "EXIT"]
    return "\n".join(lines) + "\n"


# The transform-feedback probe looks this vertex shader up by the start of its key.
XFB_KEY_PREFIX = "a2f7735bb66a8479"


def feedback_program():
    """Two three-component outputs for transform feedback records: v = (a0.x * a1.x, a0.y * a1.y, a0.z) from
    attributes 0 and 1, output 0 (generic 0) the 3 x 3 matrix of uniform buffer 0's rows at 0xB0,
    0xC0 and 0xD0 times v, output 1 (generic 1) the matrix of its rows at 0xE0, 0xF0 and 0x100
    times v."""
    lines = [
        ".header vertex",
        "ALD.Offset=0x80.Size=3 R0, RZ",
        "ALD.Offset=0x90.Size=3 R4, RZ",
        "FMUL R8, R0, R4",
        "FMUL R9, R1, R5",
        "MOV R10, R2",
    ]
    for out, rows in ((12, 0xB0), (16, 0xE0)):
        for r in range(3):
            row = rows + 16 * r
            lines += ["FMUL R%d, R8, c[3][0x%X]" % (out + r, row),
                      "FFMA R%d, R9, c[3][0x%X], R%d" % (out + r, row + 4, out + r),
                      "FFMA R%d, R10, c[3][0x%X], R%d" % (out + r, row + 8, out + r)]
    lines += [
        "MOV32I R20, %s" % f32(0.0),
        "MOV32I R21, %s" % f32(0.0),
        "MOV32I R22, %s" % f32(0.0),
        "MOV32I R23, %s" % f32(1.0),
        "AST.Offset=0x70.Size=3 R20, RZ, RZ",
        "AST.Offset=0x80.Size=2 R12, RZ, RZ",
        "AST.Offset=0x90.Size=2 R16, RZ, RZ",
        "EXIT",
    ]
    return "\n".join(lines) + "\n"


def assemble(assembler, source, scratch, name):
    """The program's code followed by its constant buffer 1, and that constant buffer in
    hexadecimal."""
    src = os.path.join(scratch, name + ".asm")
    out = os.path.join(scratch, name + ".bin")
    with open(src, "w") as f:
        f.write(source)
    done = subprocess.run([assembler, src, out], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("shader_census: %s does not assemble: %s" % (name, done.stderr.strip()))
    c1 = done.stdout.strip()
    with open(out, "rb") as f:
        return f.read() + bytes.fromhex(c1), c1


def job(key, stage, c1, source, local=None):
    fields = {"key": key, "stage": stage, "debug": False, "c1": c1}
    if local:
        fields["local"] = list(local)
    fields["code"] = "code/%s.code" % key
    fields["source"] = source
    return {"job": fields, "origin": "tools/shader_census.py"}


def shaders():
    """(stage, program, source, workgroup, key prefix) of every census shader, pairs first; a
    shader with a key prefix is stored under that prefix and the rest of its own key."""
    for i in range(PAIRS):
        source = "census pair %02d" % i
        yield "vs", vertex_program(i), source, None, ""
        yield "ps", fragment_program(i), source, None, ""
    for j in range(COMPUTE):
        yield "cs", compute_program(j), "census compute %02d" % j, WORKGROUPS[j], ""
    yield "vs", feedback_program(), "census transform feedback", None, XFB_KEY_PREFIX


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: shader_census.py ASSEMBLER ROOT")
    assembler, root = sys.argv[1], sys.argv[2]
    folder = os.path.join(root, "build", "v301", "shaders")
    code = os.path.join(folder, "code")
    shutil.rmtree(code, ignore_errors=True)
    os.makedirs(code)
    jobs = []
    with tempfile.TemporaryDirectory() as scratch:
        for n, (stage, program, source, local, prefix) in enumerate(shaders()):
            data, c1 = assemble(assembler, program, scratch, "shader%d" % n)
            key = hashlib.sha256(stage.encode() + b":" + data).hexdigest()
            key = prefix + key[len(prefix):]
            with open(os.path.join(code, key + ".code"), "wb") as f:
                f.write(data)
            jobs.append(job(key, stage, c1, source, local))
    with open(os.path.join(folder, "jobs.json"), "w") as f:
        json.dump(jobs, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
