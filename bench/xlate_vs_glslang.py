#!/usr/bin/env python3
"""A whole zyq_xlate job beside glslangValidator on the same program, at 100, 1,000 and 10,000
instructions.

    bench/xlate_vs_glslang.py [BUILD]     (BUILD: a build folder, default build/main)

The guest program is the one of the translation benchmark (bench/translation_bench.cpp): units of
ten Maxwell instructions, an if-else behind SSY and SYNC with arithmetic on both sides and after
the join, on registers and a predicate loaded from a storage buffer first and stored back to it at
the end. The GLSL compute shader does the same, unit for unit, on values read from and written
back to a storage buffer. Each program is translated again and again and the best time counts:

  translation_ms  the whole job of the translation benchmark (BM_TranslationWholeJob of
                  zyq_bench): decoding to the SPIR-V module, in the benchmark's process;
  serve_ms        the job in a zyq_xlate serve session as the runtime sends it (debug mode, the
                  default): reading the code file, translating, checking the module with the
                  SPIR-V validator and writing the result files;
  glslang_ms      glslangValidator as it is used, one process per shader compiled to SPIR-V.

x_glslang and serve_x_glslang are the first two as fractions of glslangValidator's time. Run it
inside the development root (tools/dev sh -c ...), where glslangValidator is installed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

UNIT_INSTRUCTIONS = 10
SIZES = (100, 1000, 10000)
XLATE_PASSES = 30
GLSLANG_PASSES = 5


def maxwell_unit(n):
    return (f"SSY join{n}\n@P0 BRA else{n}\nFFMA R0, R1, R2, R3\nIADD R4, R4, R5\nSYNC\n"
            f"else{n}: FMUL R6, R6, R7\nSHL R10, R11, 2\nSYNC\n"
            f"join{n}: MOV R6, R7\nFADD R0, R0, R1\n")


def maxwell_transfer(operation, reg, word):
    return f"{operation}.E.Bits(48,3)=4.Bits(20,24)={4 * word} R{reg}, R20\n"


def maxwell_program(units):
    """The units between the loads of the registers and predicate they read from the storage
    buffer whose address the constant buffer holds and the stores of the registers they write."""
    prologue = "MOV R20, c[0][0x110]\nMOV R21, c[0][0x114]\n" + "".join(
        maxwell_transfer("LDG", reg, word)
        for word, reg in enumerate((0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12)))
    prologue += "ISETP.Bits(49,3)=5 P0, PT, R12, RZ, PT\n"
    epilogue = "".join(maxwell_transfer("STG", reg, reg) for reg in (0, 4, 6, 10))
    return prologue + "".join(maxwell_unit(n) for n in range(units)) + epilogue + "EXIT\n"


def glsl_unit():
    return ("  if (p0) { r0 = fma(r1, r2, r3); r4 = r4 + r5; }\n"
            "  else { r6 = r6 * r7; r10 = r11 << 2; }\n"
            "  r6 = r7;\n  r0 = r0 + r1;\n")


def glsl_program(units):
    return ("#version 450\nlayout(local_size_x = 1) in;\n"
            "layout(std430, binding = 0) buffer Data { float f[16]; int i[16]; } data;\n"
            "void main() {\n  bool p0 = data.i[0] != 0;\n"
            "  float r0 = data.f[0], r1 = data.f[1], r2 = data.f[2], r3 = data.f[3];\n"
            "  float r6 = data.f[6], r7 = data.f[7];\n"
            "  int r4 = data.i[4], r5 = data.i[5], r10 = data.i[10], r11 = data.i[11];\n" +
            glsl_unit() * units +
            "  data.f[0] = r0; data.i[4] = r4; data.f[6] = r6; data.i[10] = r10;\n}\n")


def translation_seconds(bench):
    """The best pass of BM_TranslationWholeJob at each size, in seconds."""
    output = subprocess.run(
        [bench, "--benchmark_filter=^BM_TranslationWholeJob/", "--benchmark_format=json",
         "--benchmark_repetitions=5"], check=True, capture_output=True, text=True).stdout
    best = {}
    for run in json.loads(output)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        size = int(run["name"].split("/")[1])
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
        best[size] = min(best.get(size, float("inf")), run["real_time"] * scale)
    return best


def best_of(passes, run):
    best = float("inf")
    for _ in range(passes):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


class ServeSession:
    def __init__(self, xlate):
        self.process = subprocess.Popen([xlate, "--serve"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def job(self, request):
        self.process.stdin.write(request)
        self.process.stdin.flush()
        reply = self.process.stdout.readline()
        if not reply.startswith(b"ok "):
            sys.exit(f"xlate_vs_glslang: zyq_xlate failed the job: {reply.decode().strip()}")

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/main"
    xlate = os.path.join(build, "translator", "zyq_xlate")
    assembler = os.path.join(build, "tests", "zyq_maxwell_asm")
    bench = os.path.join(build, "bench", "zyq_bench")
    glslang = shutil.which("glslangValidator")
    for program in (xlate, assembler, bench):
        if not os.access(program, os.X_OK):
            sys.exit(f"xlate_vs_glslang: {program} is not built")
    if glslang is None:
        sys.exit("xlate_vs_glslang: glslangValidator is not installed (run inside tools/dev sh)")
    translation = translation_seconds(bench)
    folder = tempfile.mkdtemp(prefix="zyq-xlate-vs-glslang.")
    session = ServeSession(xlate)
    print(f"{'instructions':>12} {'translation_ms':>15} {'serve_ms':>9} {'glslang_ms':>11} "
          f"{'x_glslang':>10} {'serve_x_glslang':>16}")
    try:
        for size in SIZES:
            units = size // UNIT_INSTRUCTIONS
            source = os.path.join(folder, f"p{size}.asm")
            code = os.path.join(folder, f"p{size}.bin")
            shader = os.path.join(folder, f"p{size}.comp")
            with open(source, "w") as file:
                file.write(maxwell_program(units))
            subprocess.run([assembler, source, code], check=True)
            with open(shader, "w") as file:
                file.write(glsl_program(units))
            request = (json.dumps({"job": {"key": f"p{size}", "stage": "cs", "code": code},
                                   "out": os.path.join(folder, "out")}) + "\n").encode()
            serve_seconds = best_of(XLATE_PASSES, lambda: session.job(request))
            glslang_command = [glslang, "-V", "--target-env", "vulkan1.1", "-o",
                               os.path.join(folder, f"p{size}.spv"), shader]
            glslang_seconds = best_of(
                GLSLANG_PASSES,
                lambda: subprocess.run(glslang_command, check=True, stdout=subprocess.DEVNULL))
            print(f"{size:>12} {translation[size] * 1e3:>15.3f} {serve_seconds * 1e3:>9.3f} "
                  f"{glslang_seconds * 1e3:>11.3f} {translation[size] / glslang_seconds:>10.3f} "
                  f"{serve_seconds / glslang_seconds:>16.3f}")
    finally:
        session.close()
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
