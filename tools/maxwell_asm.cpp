// zyq_maxwell_asm: the tests' Maxwell assembler as a program, for scripts that make guest shader
// code (tools/shader_census.py).
//
//   zyq_maxwell_asm SOURCE CODE
//
// Assembles the program text in the file SOURCE and writes its bytes (the 80-byte header when
// the program has one, then the code) to the file CODE. Standard output receives one line: the
// program's constant buffer 1 in hexadecimal, two lower-case digits per byte (an empty line when
// it has none). Errors go to standard error with status 1; a wrong command line gives status 2.
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/translator/support/maxwell_assembler.h"

using Corvane::Graphics::Shader::Testing::AssembledShader;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

static bool WriteFile(const char *path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: zyq_maxwell_asm SOURCE CODE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "zyq_maxwell_asm: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string source((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    AssembledShader shader;
    try {
        shader = MaxwellAssembler::Assemble(source);
    } catch (const std::exception &error) {
        fprintf(stderr, "zyq_maxwell_asm: %s: %s\n", argv[1], error.what());
        return 1;
    }
    if (!WriteFile(argv[2], shader.Bytes())) {
        fprintf(stderr, "zyq_maxwell_asm: cannot write %s\n", argv[2]);
        return 1;
    }
    for (uint8_t byte : shader.ConstantBuffer1)
        printf("%02x", byte);
    putchar('\n');
    return 0;
}
