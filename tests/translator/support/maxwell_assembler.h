// A Maxwell assembler for the translator's tests: guest shader code from readable text.
//
// One statement per line; "//" starts a comment.
//
//   label:                        names the address of the next instruction
//   [@[!]Pn] MNEMONIC[.Field[=value]...] operand, operand ...
//   .word VALUE                   a raw 64-bit instruction word
//   .control VALUE                the value of the control words from here on (default 0)
//   .header STAGE                 an 80-byte program header in front of the code, with the
//                                 stage (vertex, tessellation_control, tessellation_evaluation,
//                                 geometry, fragment) in bits 10-13 of its word 0
//   .headerword INDEX, VALUE      sets word INDEX (0-19) of the header
//   .cb1 OFFSET, EXPR, ...        32-bit words of constant buffer 1 from byte OFFSET on
//
// A control word goes in front of every three instructions, at each address that is a
// multiple of 32. Addresses are relative to the first word after the header. Operands are
// registers (R0-R254, RZ), predicates (P0-P6, PT, !Pn where a source predicate may be
// inverted), integers, floats (1.5, 2.0f), constant-buffer words (c[1][0x40], the offset in
// bytes) and expressions of labels and numbers joined by + and - (branch targets, .cb1 words).
// A field modifier sets a named field of the form, or any bits with Bits(shift,width)=value.
// The operand kinds choose among the forms of a mnemonic: FFMA R0, R1, R2, R3 is the register
// form, FFMA R0, R1, 1.0, R3 the immediate one.
#pragma once

#include "Corvane.Graphics.Shader/Decoders/InstForm.h"
#include "Corvane.Graphics.Shader/Decoders/InstName.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane::Graphics::Shader::Testing
{

// How the assembler encodes one instruction form (maxwell_encodings.cpp).
struct MaxwellEncoding {
    std::string_view Mnemonic;
    uint16_t Opcode;           // bits 63-48 of the word
    uint16_t Mask;             // the bits of Opcode that decide the form
    std::string_view Operands; // operand kinds, in order, joined by ", "
    std::string_view Fields;   // named fields, "Name:bits[=default]" joined by spaces
    Decoders::InstName Name;   // what the word decodes to
    Decoders::InstForm Form;
};

const std::vector<MaxwellEncoding> &MaxwellEncodings();

// The bits of the word that each named field of an encoding takes, by field name.
std::map<std::string, uint64_t, std::less<>> FieldMasks(const MaxwellEncoding &encoding);

struct AssembledShader {
    static constexpr uint64_t HeaderSize = 80;

    bool HasHeader = false;
    std::array<uint32_t, 20> Header{};
    std::vector<uint64_t> Words; // the code, control words included; word i is at address 8i
    std::vector<uint8_t> ConstantBuffer1;
    std::map<std::string, uint64_t, std::less<>> Labels;

    // The address of a label; fails the test program with an exception when it is not defined.
    uint64_t Label(std::string_view name) const;
    // The header, when there is one, and the code as little-endian bytes.
    std::vector<uint8_t> Bytes() const;
    // Where the code starts in Bytes(): 80 with a header, else 0.
    uint64_t CodeStart() const { return HasHeader ? HeaderSize : 0; }
};

class MaxwellAssembler
{
  public:
    // Assembles a whole program. Errors throw std::invalid_argument naming the line.
    static AssembledShader Assemble(std::string_view source);

    // Encodes one instruction placed at address; branch targets are numbers then.
    static uint64_t Encode(std::string_view instruction, uint64_t address = 8);
};

} // namespace Corvane::Graphics::Shader::Testing
