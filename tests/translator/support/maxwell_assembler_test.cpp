/*
 * Tests the assembler in two ways. A sweep builds sample text for each entry of the encoding
 * table, once plain and once per named field, encodes it and looks the word up in the decoder's
 * table, so the two tables are checked against each other. The other tests assemble short programs
 * or single instructions and compare addresses, control words, header, constant buffer and errors
 * with values worked out by hand. The tests share no state.
 */
#include "tests/translator/support/maxwell_assembler.h"

#include "Corvane.Graphics.Shader/Decoders/InstTable.h"

#include <gtest/gtest.h>

namespace
{

using namespace Corvane::Graphics::Shader::Testing;
using Corvane::Graphics::Shader::Decoders::InstForm;
using Corvane::Graphics::Shader::Decoders::InstTable;

// The text has to be one the operand kind accepts, or Encode throws and the sweep reports it.
// Kinds are tested from special to general: anything starting with R becomes a register before the
// search for Pd, and what is left is taken as a number.
std::string OperandText(std::string_view kind)
{
    if (kind == "Cbuf") {
        return "c[1][4]";
    }
    if (kind == "Target") {
        return "0x100";
    }
    if (kind == "Ps") {
        return "!P2";
    }
    if (kind.starts_with('R')) {
        return "R1";
    }
    if (kind.find("Pd") != std::string_view::npos || kind == "Pdn") {
        return "P1";
    }
    return "1";
}

// "R1, P1, 1" for the operand kinds of an encoding.
std::string SampleOperands(const MaxwellEncoding &encoding)
{
    // When no comma is left, find gives npos and substr(0, npos) takes the whole rest, so the last
    // kind needs no case of its own. "Ps, Target" becomes "!P2, 0x100".
    std::string operands;
    std::string_view kinds = encoding.Operands;
    while (!kinds.empty()) {
        const auto comma = kinds.find(", ");
        operands += (operands.empty() ? "" : ", ") + OperandText(kinds.substr(0, comma));
        kinds = comma == std::string_view::npos ? std::string_view() : kinds.substr(comma + 2);
    }
    return operands;
}

std::vector<std::string_view> FieldNames(const MaxwellEncoding &encoding)
{
    std::vector<std::string_view> names;
    std::string_view fields = encoding.Fields;
    while (!fields.empty()) {
        const auto space = fields.find(' ');
        const std::string_view field = fields.substr(0, space);
        // The bits and the default behind the colon are dropped, because a modifier in the source
        // text is written with the name alone.
        names.push_back(field.substr(0, field.find(':')));
        fields = space == std::string_view::npos ? std::string_view() : fields.substr(space + 1);
    }
    return names;
}

// Every encoding takes its operands and each of its fields without touching the bits of its
// opcode or of another operand, and decodes back to its own form.
TEST(MaxwellAssembler, EveryEncodingAssemblesToItsForm)
{
    for (const MaxwellEncoding &encoding : MaxwellEncodings()) {
        const std::string operands = SampleOperands(encoding);
        // The first variant has no modifier and so covers the defaults. The others set one field
        // each, so a failure message names the field that caused it.
        std::vector<std::string> variants = {std::string(encoding.Mnemonic) + " " + operands};
        for (std::string_view field : FieldNames(encoding)) {
            variants.push_back(std::string(encoding.Mnemonic) + "." + std::string(field) + " " +
                               operands);
        }
        for (const std::string &text : variants) {
            try {
                // The guard P3 puts 3 into bits 16-19. The check of those bits below then shows
                // whether an operand or a field has spilled into the predicate.
                const uint64_t word = MaxwellAssembler::Encode("@P3 " + text);
                EXPECT_EQ(InstTable::GetOp(0, word).Form, encoding.Form) << text;
                EXPECT_EQ(word >> 16 & 0xF, 3u) << text;
            } catch (const std::invalid_argument &error) {
                // The exception is caught for each variant, so one bad encoding does not keep the
                // rest from being tried.
                ADD_FAILURE() << error.what();
            }
        }
    }
}

TEST(MaxwellAssembler, ControlWordInFrontOfEveryThreeInstructions)
{
    const AssembledShader shader = MaxwellAssembler::Assemble(R"(
        NOP
        NOP
        NOP
        .control 0x1234
        NOP
        EXIT
    )");
    // Five instructions need two control words, at word 0 (address 0) and word 4 (address 0x20).
    // The .control line comes after the first group, so word 0 keeps the default 0 and word 4
    // takes 0x1234.
    ASSERT_EQ(shader.Words.size(), 7u);
    const uint64_t nop = MaxwellAssembler::Encode("NOP");
    EXPECT_EQ(shader.Words[0], 0u);
    EXPECT_EQ(shader.Words[1], nop);
    EXPECT_EQ(shader.Words[3], nop);
    EXPECT_EQ(shader.Words[4], 0x1234u);
    EXPECT_EQ(shader.Words[5], nop);
    EXPECT_EQ(shader.Words[6], MaxwellAssembler::Encode("EXIT"));
    EXPECT_FALSE(shader.HasHeader);
    EXPECT_EQ(shader.Bytes().size(), 7u * 8);
}

TEST(MaxwellAssembler, LabelsAndBranches)
{
    const AssembledShader shader = MaxwellAssembler::Assemble(R"(
        start:  SSY done          // 0x08
        loop:   @P0 BRA loop      // 0x10
                BRA.CC=3 done     // 0x18
                SYNC              // 0x28, after the control word at 0x20
        done:
        tail:   EXIT              // 0x30
    )");
    // The first instruction is at 8 because address 0 holds a control word. Two labels may share
    // an address: "done" has no instruction on its line and so names the same EXIT as "tail".
    EXPECT_EQ(shader.Label("start"), 0x8u);
    EXPECT_EQ(shader.Label("loop"), 0x10u);
    EXPECT_EQ(shader.Label("done"), 0x30u);
    EXPECT_EQ(shader.Label("tail"), 0x30u);
    EXPECT_EQ(shader.Words[1], MaxwellAssembler::Encode("SSY 0x30", 0x8));
    EXPECT_EQ(shader.Words[2], MaxwellAssembler::Encode("@P0 BRA 0x10", 0x10));
    // The displacement counts from the end of the branch: 0x10 - (0x10 + 8) = -8, which is
    // 0xFFFFF8 in 24 bits.
    EXPECT_EQ(shader.Words[2] >> 20 & 0xFFFFFF, 0xFFFFF8u);
    // The low five bits hold the condition code. CC=3 replaces it here, while the SYNC below has
    // no modifier and shows the default 0xF.
    EXPECT_EQ(shader.Words[3] & 0x1F, 3u);
    EXPECT_EQ(shader.Words[5], MaxwellAssembler::Encode("SYNC"));
    EXPECT_EQ(shader.Words[5] & 0x1F, 0xFu);
    EXPECT_THROW(shader.Label("missing"), std::invalid_argument);
}

TEST(MaxwellAssembler, HeaderAndConstantBuffer1)
{
    const AssembledShader shader = MaxwellAssembler::Assemble(R"(
        .header fragment
        .headerword 18, 0xF
        .cb1 0x40, case0 - base, case1 - base
        .cb1 0x4C, 7
        base:  BRX R0, base
        case0: EXIT
        case1: .word 0x0123456789ABCDEF
    )");
    ASSERT_TRUE(shader.HasHeader);
    EXPECT_EQ(shader.Header[0], 5u << 10);
    EXPECT_EQ(shader.Header[18], 0xFu);
    EXPECT_EQ(shader.CodeStart(), 80u);

    const std::vector<uint8_t> cb1 = shader.ConstantBuffer1;
    // The buffer grows to the last word written, 0x4C + 4 = 0x50. With base at 0x8, case0 at 0x10
    // and case1 at 0x18, the first two words are 8 and 0x10, and the untouched word at 0x48 reads
    // 0.
    ASSERT_EQ(cb1.size(), 0x50u);
    EXPECT_EQ(cb1[0x40], 0x8);
    EXPECT_EQ(cb1[0x44], 0x10);
    EXPECT_EQ(cb1[0x48], 0);
    EXPECT_EQ(cb1[0x4C], 7);

    const std::vector<uint8_t> bytes = shader.Bytes();
    // The code is one control word and three instruction words. The raw word is the last of them,
    // so its lowest byte 0xEF comes first and 0x01 ends the program.
    ASSERT_EQ(bytes.size(), 80u + 4 * 8);
    EXPECT_EQ(bytes[1], 0x14); // 5 << 10, little-endian
    EXPECT_EQ(bytes[80 + 3 * 8], 0xEF);
    EXPECT_EQ(bytes[80 + 3 * 8 + 7], 0x01);
}

TEST(MaxwellAssembler, OperandsChooseTheForm)
{
    // A constant-buffer operand in third place selects FfmaC and in fourth place FfmaRc, so
    // position counts as well as kind. CCTLT has one form whether or not its register is written.
    const std::pair<const char *, InstForm> cases[] = {
        {"FFMA R0, R1, R2, R3", InstForm::FfmaR},
        {"FFMA R0, R1, 0.5, R3", InstForm::FfmaI},
        {"FFMA R0, R1, c[0][8], R3", InstForm::FfmaC},
        {"FFMA R0, R1, R3, c[0][8]", InstForm::FfmaRc},
        {"CCTLT", InstForm::Cctlt},
        {"CCTLT R5", InstForm::Cctlt},
        {"SHF.L R0, R1, R2, R3", InstForm::ShfLR},
        {"SHF.R R0, R1, 4, R3", InstForm::ShfRI},
        {"SULD.D.B R0, P0, R1, R2", InstForm::SuldDB},
        {"HFMA2_32I R0, R1, 0x3C003C00", InstForm::Hfma232i},
    };
    for (const auto &[text, form] : cases) {
        EXPECT_EQ(InstTable::GetOp(0, MaxwellAssembler::Encode(text)).Form, form) << text;
    }
}

TEST(MaxwellAssembler, RawBits)
{
    // Bits(8,4)=0xA places the value at bits 8-11, giving 0xA00. In the guard, PT is 7 and the
    // inversion adds 8, so !PT reads 0xF.
    EXPECT_EQ(MaxwellAssembler::Encode("NOP.Bits(8,4)=0xA") & 0xF00, 0xA00u);
    EXPECT_EQ(MaxwellAssembler::Encode("@!PT NOP") >> 16 & 0xF, 0xFu);
}

// Mistakes in the test's own code say what and where.
TEST(MaxwellAssembler, Errors)
{
    // Several entries sit just past a limit: R256, P9, header word 20, a constant-buffer offset
    // that is not a multiple of 4, and Bits(60,4), which would overwrite opcode bits. 0.1 differs
    // from the accepted 0.5 in having bits set down to the end of its pattern, 0x3DCCCCCD.
    const char *const mistakes[] = {
        "FOO R0",
        "FFMA R0, R1",
        "FFMA R0, R1, R2, R256",
        "IADD R0, R1, 0x100000",
        "FADD R0, R1, 0.1",
        "FADD R0, R1, c[0][2]",
        "BRA nowhere",
        "FFMA.Nothing R0, R1, R2, R3",
        "NOP.Bits(60,4)=1",
        "FFMA.Sat=2 R0, R1, R2, R3",
        "ISETP P0, P1, R1, R2, P9",
        ".frobnicate 1",
        ".headerword 20, 1",
        "x: NOP\nx: NOP",
    };
    for (const char *text : mistakes) {
        EXPECT_THROW(MaxwellAssembler::Assemble(text), std::invalid_argument) << text;
    }
    try {
        MaxwellAssembler::Assemble("NOP\n\n  FOO R0");
        FAIL();
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Line 3: The mnemonic \"FOO\" is unknown.");
    }
}

TEST(MaxwellAssembler, BranchOutOfRange)
{
    // From address 0 the displacement is the target minus 8. 0x800007 gives 0x7FFFFF, the largest
    // signed 24-bit value, and one more no longer fits.
    EXPECT_NO_THROW(MaxwellAssembler::Encode("BRA 0x800007", 0));
    EXPECT_THROW(MaxwellAssembler::Encode("BRA 0x800008", 0), std::invalid_argument);
}

} // namespace
