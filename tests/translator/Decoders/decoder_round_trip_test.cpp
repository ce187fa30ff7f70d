// Every form the assembler knows, decoded from a program, comes back as the instruction the
// table makes of its word.
#include "Corvane.Graphics.Shader/Decoders/InstTable.h"
#include "tests/translator/Decoders/decoded_shader.h"

#include <gtest/gtest.h>

namespace
{

using namespace Corvane::Graphics::Shader::Decoders;
using namespace Corvane::Graphics::Shader::Testing;

// A sample operand of each kind; branch targets go to the EXIT after the instruction.
std::string SampleOperand(std::string_view kind)
{
    // The exact names are tested before the looser matches, and a kind starting with R becomes a
    // register even if it contains Pd. Whatever is left is taken as an immediate.
    if (kind == "Cbuf") {
        return "c[1][8]";
    }
    if (kind == "Target") {
        return "0x10";
    }
    if (kind == "Ps") {
        return "P2";
    }
    if (kind.starts_with('R')) {
        return "R1";
    }
    if (kind.find("Pd") != std::string_view::npos) {
        return "P1";
    }
    return "1";
}

std::string SampleInstruction(const MaxwellEncoding &encoding)
{
    std::string text = "@P3 " + std::string(encoding.Mnemonic);
    std::string_view kinds = encoding.Operands;
    // Turns an operand list such as "Rd, Ra" into " R1, R1"; an empty list adds nothing. The last
    // operand has no comma, and npos + 2 would wrap around to 1, so the end is handled apart.
    for (bool first = true; !kinds.empty(); first = false) {
        const auto comma = kinds.find(", ");
        text += (first ? " " : ", ") + SampleOperand(kinds.substr(0, comma));
        kinds = comma == std::string_view::npos ? std::string_view() : kinds.substr(comma + 2);
    }
    return text;
}

TEST(DecoderRoundTrip, EveryEncodingDecodesAsItsForm)
{
    for (const MaxwellEncoding &encoding : MaxwellEncodings()) {
        const std::string instruction = SampleInstruction(encoding);
        // The guard P3 lets execution go on past the sample even when it is a branch or an exit,
        // so the EXIT is needed to end the block that follows.
        const DecodedShader decoded(instruction + "\nEXIT");
        const InstOp &op = decoded.Program.MainFunction().Blocks().at(0)->Ops.at(0);
        const InstOp expected = InstTable::GetOp(8, MaxwellAssembler::Encode(instruction));
        EXPECT_EQ(op.Address, 8u) << instruction;
        EXPECT_EQ(op.Word, expected.Word) << instruction;
        // Name and form are compared with the assembler's own table, because a wrong InstTable
        // entry would show up equally in op and expected.
        EXPECT_EQ(op.Name, encoding.Name) << instruction;
        EXPECT_EQ(op.Form, encoding.Form) << instruction;
        EXPECT_EQ(op.Props, expected.Props) << instruction;
        EXPECT_EQ(op.Emitter, expected.Emitter) << instruction;
    }
}

} // namespace
