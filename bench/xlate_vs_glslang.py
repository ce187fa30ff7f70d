#!/usr/bin/env python3
"""Whole zyq_xlate jobs beside glslangValidator on the same program, at 100, 1,000 and 10,000
instructions, with the module check on, in each way the translator program runs them.

    bench/xlate_vs_glslang.py [BUILD]     (BUILD: a build folder, default build/main)

The guest program is the one of the translation benchmark (bench/translation_bench.cpp): units of
ten Maxwell instructions, an if-else behind SSY and SYNC with arithmetic on both sides and after
the join, on registers and a predicate loaded from a storage buffer first and stored back to it at
the end. The GLSL compute shader does the same, unit for unit, on values read from and written
back to a storage buffer. Each figure is the median of 10 runs:

  batch_ms        a job of a batch run (zyq_xlate JOBFILE FOLDER) of 10 jobs of the program:
                  the run's time divided by 10, the program's start-up shared among the jobs;
  process_ms      a batch run of one job: a process per job, start-up included;
  serve_ms        a job in a zyq_xlate serve session as the runtime sends it;
  glslang_ms      glslangValidator as it is used, one process per shader compiled to SPIR-V.

Every job reads its code file, translates it (debug mode, the default), checks the module with
the SPIR-V validator and writes the result files. The x_glslang columns are the first three as
fractions of glslangValidator's time (the goal at 10,000 instructions: at most 0.25 for batch
and process). Run it inside the development root (tools/dev sh -c ...), where glslangValidator
is installed.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

UNIT_INSTRUCTIONS = 10
SIZES = (100, 1000, 10000)
RUNS = 10
BATCH_JOBS = 10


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


def median_of(runs, run):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def batch(xlate, job_file, folder):
    subprocess.run([xlate, job_file, folder], check=True, stdout=subprocess.DEVNULL)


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
    glslang = shutil.which("glslangValidator")
    for program in (xlate, assembler):
        if not os.access(program, os.X_OK):
            sys.exit(f"xlate_vs_glslang: {program} is not built")
    if glslang is None:
        sys.exit("xlate_vs_glslang: glslangValidator is not installed (run inside tools/dev sh)")
    folder = tempfile.mkdtemp(prefix="zyq-xlate-vs-glslang.")
    out = os.path.join(folder, "out")
    session = ServeSession(xlate)
    print(f"{'instructions':>12} {'batch_ms':>9} {'process_ms':>11} {'serve_ms':>9} "
          f"{'glslang_ms':>11} {'batch_x_glslang':>16} {'process_x_glslang':>18} "
          f"{'serve_x_glslang':>16}")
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
            jobs = [{"key": f"p{size}-{n}", "stage": "cs", "code": code}
                    for n in range(BATCH_JOBS)]
            batch_file = os.path.join(folder, f"batch{size}.json")
            one_file = os.path.join(folder, f"one{size}.json")
            with open(batch_file, "w") as file:
                json.dump(jobs, file)
            with open(one_file, "w") as file:
                json.dump(jobs[:1], file)
            batch_seconds = median_of(RUNS, lambda: batch(xlate, batch_file, out)) / BATCH_JOBS
            process_seconds = median_of(RUNS, lambda: batch(xlate, one_file, out))
            request = (json.dumps({"job": jobs[0], "out": out}) + "\n").encode()
            serve_seconds = median_of(RUNS, lambda: session.job(request))
            glslang_command = [glslang, "-V", "--target-env", "vulkan1.1", "-o",
                               os.path.join(folder, f"p{size}.spv"), shader]
            glslang_seconds = median_of(
                RUNS, lambda: subprocess.run(glslang_command, check=True, stdout=subprocess.DEVNULL))
            print(f"{size:>12} {batch_seconds * 1e3:>9.3f} {process_seconds * 1e3:>11.3f} "
                  f"{serve_seconds * 1e3:>9.3f} {glslang_seconds * 1e3:>11.3f} "
                  f"{batch_seconds / glslang_seconds:>16.3f} "
                  f"{process_seconds / glslang_seconds:>18.3f} "
                  f"{serve_seconds / glslang_seconds:>16.3f}")
    finally:
        session.close()
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
