#!/usr/bin/env python3
"""The check that a change leaves the translation's output as it was.

    tools/module_digests.py record FILE [PRESET]
    tools/module_digests.py compare FILE [PRESET]

Runs, through tools/dev check on PRESET (main unless given), every test of the translator's test
program and the runtime's shader-manager and pipeline tests (GfxShader*, VkPipeline*) with
TULQ_TEST_MODULE_COPIES set: the generators then keep a copy of every SPIR-V module and GLSL text
made in the tests' processes and in the translator processes they start (the translator's
CodeGen::ModuleCopies), each named after the test that made it. The copies become one line each,
"NAME SHA256", NAME being the test's name and the module's kind ("VkPipeline.Keys.spv"); the
lines are sorted, so that the list is the same however the tests' processes and threads
interleave.

record writes the list to FILE; compare makes it again and compares it with FILE, printing the
lines that are in one list only. Record on the commit before a change, compare on the change:
the status is 0 when the lists are equal and every test passed, 1 otherwise. ZYQ_DEV_JOBS caps
the build jobs and the tests run at once (3 when unset); run the script pinned to the cores you
may use (taskset -c ...), as every tools/dev command.
"""

import collections
import hashlib
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A test chosen by ctest label (the test program) or by name.
RUNS = [["-L", "^zyq_translator_tests$"], ["-R", r"^(GfxShader|VkPipeline)[A-Za-z]*\."]]
# A copy's file name: the test, the process id, the count in the process, the kind.
COPY_NAME = re.compile(r"^(?P<test>.+)\.\d+\.\d+\.(?P<kind>spv|glsl)$")


def build_dir(preset):
    return os.path.join(os.environ.get("ZYQ_DEV_BUILD", os.path.join(ROOT, "build")), preset)


def run_tests(preset, copies):
    """Runs the tests with the copies going to the folder copies; whether all passed."""
    shutil.rmtree(copies, ignore_errors=True)
    os.makedirs(copies)
    jobs = os.environ.get("ZYQ_DEV_JOBS", "3")
    env = dict(os.environ, ZYQ_DEV_JOBS=jobs, TULQ_TEST_MODULE_COPIES=copies)
    passed = True
    for choice in RUNS:
        command = [os.path.join(ROOT, "tools", "dev"), "check", preset, *choice, "-j", jobs]
        passed = subprocess.run(command, cwd=ROOT, env=env).returncode == 0 and passed
    return passed


def digest_lines(copies):
    """The sorted "NAME SHA256" lines of the copies in the folder copies."""
    lines = []
    for file in os.listdir(copies):
        match = COPY_NAME.match(file)
        if match is None:
            sys.exit(f"module_digests: {file} in {copies} is not a module copy")
        with open(os.path.join(copies, file), "rb") as module:
            digest = hashlib.sha256(module.read()).hexdigest()
        lines.append(f"{match['test']}.{match['kind']} {digest}\n")
    return sorted(lines)


def compare(recorded, made):
    """Prints the lines that only one of the lists holds; whether there were none."""
    before, after = collections.Counter(recorded), collections.Counter(made)
    for line in sorted((before - after).elements()):
        print("only before: " + line, end="")
    for line in sorted((after - before).elements()):
        print("only after:  " + line, end="")
    return before == after


def main(arguments):
    if len(arguments) not in (2, 3) or arguments[0] not in ("record", "compare"):
        sys.exit(__doc__)
    mode, file = arguments[0], os.path.abspath(arguments[1])
    preset = arguments[2] if len(arguments) == 3 else "main"
    copies = os.path.join(build_dir(preset), "module-copies")
    passed = run_tests(preset, copies)
    lines = digest_lines(copies)
    shutil.rmtree(copies)
    modules = len(lines)
    distinct = len(set(line.split()[1] for line in lines))
    print(f"module_digests: {modules} modules ({distinct} distinct)")
    if not passed:
        print("module_digests: some tests failed (above)")
    if mode == "record":
        with open(file, "w") as out:
            out.writelines(lines)
        return 0 if passed else 1
    with open(file) as recorded:
        same = compare(recorded.readlines(), lines)
    print("module_digests: " + ("the same modules as recorded" if same else "modules differ"))
    return 0 if same and passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
