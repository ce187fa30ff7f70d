/*
 * Turns instruction text into 64-bit words with the test assembler, wraps each word in a record
 * type and compares the fields the record reads back with the operands in the text. Where the
 * exact bit positions matter, the words are built from shifts instead, so that the assembler plays
 * no part in the result. Compile-time assertions then pin which accessors the record types offer,
 * and a last test checks which code addresses hold control words.
 */
#include "Corvane.Graphics.Shader/Decoders/InstTable.h"
#include "Corvane.Graphics.Shader/Instructions/CodeLayout.h"
#include "Corvane.Graphics.Shader/Instructions/InstOperandValues.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "tests/translator/support/maxwell_assembler.h"

#include <gtest/gtest.h>

namespace
{

using namespace Corvane::Graphics::Shader::Instructions;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

// Gives no address, so relative branch targets are encoded from the assembler's default one; the
// BRA test calls the assembler directly to choose its own.
uint64_t Encode(std::string_view instruction)
{
    return MaxwellAssembler::Encode(instruction);
}

TEST(InstRecords, RegisterOperandsAndFlagsOfTheRegisterForm)
{
    // Each operand has a different register number, so a field read from another operand's bits
    // gives a wrong value instead of passing by chance.
    const InstFfmaR op(Encode("@!P3 FFMA.Sat.NegC.WriteCC R10, R11, R12, R13"));
    EXPECT_EQ(op.Dest(), 10);
    EXPECT_EQ(op.SrcA(), 11);
    EXPECT_EQ(op.SrcB(), 12);
    EXPECT_EQ(op.SrcC(), 13);
    EXPECT_EQ(op.Pred(), 3);
    EXPECT_TRUE(op.PredInv());
    EXPECT_TRUE(op.Sat());
    EXPECT_TRUE(op.NegC());
    EXPECT_TRUE(op.WriteCC());
    // A modifier left out of the text must read as false, even with other flags set in the same
    // word.
    EXPECT_FALSE(op.NegA());
}

TEST(InstRecords, UnguardedInstructionsHavePredicateTrue)
{
    const InstFaddR op(Encode("FADD RZ, R1, R2"));
    // With no guard written, the predicate field holds 7, the index of the always-true PT, and is
    // not inverted.
    EXPECT_EQ(op.Pred(), 7);
    EXPECT_FALSE(op.PredInv());
    EXPECT_EQ(op.Dest(), 255);
}

TEST(InstRecords, ImmediateForms)
{
    const InstFaddI fadd(Encode("FADD.NegA.AbsB R0, R1, -2.5"));
    // The 20 bits are the top of a 32-bit float: -2.5 is 0xC0200000, stored as 0xC0200 and shifted
    // left by 12 again.
    EXPECT_EQ(InstOperandValues::FloatImm20(fadd.Imm20()), 0xC0200000u);
    EXPECT_TRUE(fadd.NegA());
    EXPECT_TRUE(fadd.AbsB());
    EXPECT_FALSE(fadd.AbsA());

    const InstIaddI iadd(Encode("IADD.X R0, R1, -3"));
    // The accessor returns the raw field, in which -3 is 0xFFFFD; the sign is extended by the
    // helper on the next line.
    EXPECT_EQ(iadd.Imm20(), 0xFFFFDu);
    EXPECT_EQ(InstOperandValues::IntegerImm20(iadd.Imm20()), -3);
    EXPECT_TRUE(iadd.X());

    const InstFadd32i fadd32(Encode("FADD32I.WriteCC R2, R3, 1.5"));
    EXPECT_EQ(fadd32.Imm32(), 0x3FC00000u);
    EXPECT_TRUE(fadd32.WriteCC());

    const InstMov32i mov(Encode("MOV32I R7, 0xDEADBEEF"));
    EXPECT_EQ(mov.Dest(), 7);
    EXPECT_EQ(mov.Imm32(), 0xDEADBEEFu);
}

// One raw instruction word with the three readings expected of its immediate: the plain 20 bits,
// the sign-extended integer and the float bits.
struct Imm20Case {
    uint64_t Word;
    uint32_t Imm20;
    int32_t Integer;
    uint32_t Float;
};

// Bits 20-38 carry the low 19 bits of the immediate and bit 56 its bit 19.
const Imm20Case Imm20Cases[] = {
    {uint64_t{0x7FFFF} << 20 | uint64_t{1} << 56, 0xFFFFF, -1, 0xFFFFF000},
    {uint64_t{1} << 20, 0x00001, 1, 0x00001000},
    {uint64_t{1} << 56, 0x80000, -0x80000, 0x80000000},
    {uint64_t{0x7FFFF} << 20, 0x7FFFF, 0x7FFFF, 0x7FFFF000},
};

TEST(InstRecords, Imm20AsIntegerAndFloat)
{
    for (const Imm20Case &test : Imm20Cases) {
        // An integer record serves for the float reading too, because both helpers take the plain
        // 20-bit value and not the record.
        const InstIaddI op(test.Word);
        EXPECT_EQ(op.Imm20(), test.Imm20) << std::hex << test.Word;
        EXPECT_EQ(InstOperandValues::IntegerImm20(op.Imm20()), test.Integer);
        EXPECT_EQ(InstOperandValues::FloatImm20(op.Imm20()), test.Float);
    }
}

TEST(InstRecords, ConstantBufferForms)
{
    const InstFaddC c(Encode("FADD R0, R1, c[3][0x40]"));
    EXPECT_EQ(c.CbufSlot(), 3);
    // The text gives a byte offset and the field counts 32-bit words: 0x40 / 4 = 0x10.
    EXPECT_EQ(c.CbufOffset(), 0x10);
    // The slot is packed from bit 27 up, above the word offset: 3 << 27 is 0x18000000, plus 0x10.
    EXPECT_EQ(InstOperandValues::ConstantBuffer(c.CbufSlot(), c.CbufOffset()), 0x18000010u);

    // In this form the constant takes the place of B, so the register written before it, R9, is
    // read as C. Slot 31 and word offset 0x3FFF set every bit of a 5-bit and a 14-bit value.
    const InstFfmaRc rc(Encode("FFMA R0, R1, R9, c[31][0xFFFC]"));
    EXPECT_EQ(rc.SrcC(), 9);
    EXPECT_EQ(rc.CbufSlot(), 31);
    EXPECT_EQ(rc.CbufOffset(), 0x3FFF);
}

TEST(InstRecords, PredicateOperands)
{
    const InstIsetpR isetp(Encode("ISETP.Signed P1, P2, R3, R4, !P5"));
    EXPECT_EQ(isetp.DestPred(), 1);
    EXPECT_EQ(isetp.DestPredInv(), 2);
    EXPECT_EQ(isetp.SrcA(), 3);
    EXPECT_EQ(isetp.SrcB(), 4);
    EXPECT_EQ(isetp.SrcPred(), 5);
    EXPECT_TRUE(isetp.SrcPredInv());
    EXPECT_TRUE(isetp.Signed());

    EXPECT_EQ(InstLeaR(Encode("LEA R0, P3, R1, R2")).DestPred(), 3);
    EXPECT_EQ(InstSuld(Encode("SULD R0, P4, R1")).DestPred(), 4);
    EXPECT_EQ(InstTex(Encode("TEX R0, P5, R1, R2")).DestPred(), 5);
    EXPECT_EQ(InstVote(Encode("VOTE R0, P6, PT")).DestPred(), 6);
}

TEST(InstRecords, SecondDestinationAndDataRegister)
{
    const InstTexs texs(Encode("TEXS R1, R2, R3, R4"));
    EXPECT_EQ(texs.Dest(), 1);
    EXPECT_EQ(texs.Dest2(), 2);

    const InstAst ast(Encode("AST.Offset=0x2C4.Size=3 R5, R6, R7"));
    // The first register of AST is read as data and not as a destination, hence SrcData.
    EXPECT_EQ(ast.SrcData(), 5);
    EXPECT_EQ(ast.SrcA(), 6);
    EXPECT_EQ(ast.SrcC(), 7);
    EXPECT_EQ(ast.Offset(), 0x2C4u);
    EXPECT_EQ(ast.Size(), 3u);
}

// Fields of two pieces: the low piece first, the high piece above it.
TEST(InstRecords, FieldsOfTwoPieces)
{
    const InstF2fR f2f(Encode("F2F.RoundMode=5 R0, R1"));
    EXPECT_EQ(f2f.RoundMode(), 5u);
    // 5 is binary 101: its low two bits, 01, lie at bit 39 and its high bit, 1, at bit 42.
    EXPECT_EQ(f2f.Word() >> 39 & 0x3, 1u);
    EXPECT_EQ(f2f.Word() >> 42 & 0x1, 1u);

    const InstI2iR i2i(Encode("I2I.IDstFmt=6.ISrcFmt=5 R0, R1"));
    EXPECT_EQ(i2i.IDstFmt(), 6u);
    EXPECT_EQ(i2i.ISrcFmt(), 5u);

    const InstHadd2I hadd(Encode("HADD2 R0, R1, 0xABCDE"));
    // The field gives the upper ten bits of the 20-bit immediate: 0xABCDE >> 10 = 0x2AF.
    EXPECT_EQ(hadd.BimmH1(), 0x2AFu);

    const InstVsetp vsetp(Encode("VSETP.ASelect=9.BSelect=14.VComp=5 P0, P1, R2, R3, PT"));
    EXPECT_EQ(vsetp.ASelect(), 9u);
    EXPECT_EQ(vsetp.BSelect(), 14u);
    EXPECT_EQ(vsetp.VComp(), 5u);
}

// One field name, at the bits of each form.
TEST(InstRecords, SameNameAtTheBitsOfEachForm)
{
    EXPECT_TRUE(InstHadd2R(uint64_t{1} << 32).Sat());
    EXPECT_TRUE(InstHadd2I(uint64_t{1} << 52).Sat());
    // Bit 32 is the flag in the register form, so the immediate form must not take it for one.
    EXPECT_FALSE(InstHadd2I(uint64_t{1} << 32).Sat());
    EXPECT_TRUE(InstXmadR(uint64_t{1} << 38).X());
    EXPECT_TRUE(InstXmadC(uint64_t{1} << 54).X());
    EXPECT_TRUE(InstFadd32i(Encode("FADD32I.WriteCC R0, R1, 0")).WriteCC());
    EXPECT_TRUE(InstFaddR(Encode("FADD.WriteCC R0, R1, R2")).WriteCC());
}

TEST(InstRecords, BranchFields)
{
    const InstBra bra(MaxwellAssembler::Encode("BRA 0x8", 0x28));
    // Offsets count from the following instruction: 0x8 - (0x28 + 8) = -0x28.
    EXPECT_EQ(bra.BranchOffset(), -0x28);
    // A branch written without a condition code carries 0xF.
    EXPECT_EQ(bra.ConditionCode(), 0xFu);
    EXPECT_EQ(InstBra(Encode("BRA.CC=2 0x10")).ConditionCode(), 2u);

    const InstBrx brx(Encode("BRX R4, 0x1000"));
    EXPECT_EQ(brx.SrcA(), 4);
    EXPECT_EQ(brx.BranchOffset(), 0x1000 - 0x10);
}

// The fields the jump-table search reads.
TEST(InstRecords, ConstantLoadShiftAndClamp)
{
    const InstLdc ldc(Encode("LDC.Slot=1.Offset=0x8040.LsSize=4 R1, R2"));
    EXPECT_EQ(ldc.Dest(), 1);
    EXPECT_EQ(ldc.SrcA(), 2);
    EXPECT_EQ(ldc.Slot(), 1u);
    // Bit 15 is set here, which shows that the offset is read without sign extension.
    EXPECT_EQ(ldc.Offset(), 0x8040u);
    EXPECT_EQ(ldc.AddressMode(), 0u);
    EXPECT_EQ(ldc.LsSize(), 4u);

    const InstShlI shl(Encode("SHL R2, R3, 2"));
    EXPECT_EQ(shl.Imm20(), 2u);
    EXPECT_EQ(shl.SrcA(), 3);

    const InstImnmxI imnmx(Encode("IMNMX R3, R4, 7, PT"));
    EXPECT_EQ(imnmx.Imm20(), 7u);
    EXPECT_FALSE(imnmx.Signed());
    EXPECT_EQ(imnmx.SrcPred(), 7);
    EXPECT_FALSE(imnmx.SrcPredInv());
}

// Satisfied when the call compiles for the record, so a missing or surplus accessor breaks the
// build rather than a test run.
template <class Record>
concept HasSrcB = requires(Record op) { op.SrcB(); };
template <class Record>
concept HasImm20 = requires(Record op) { op.Imm20(); };
template <class Record>
concept HasConstantBuffer = requires(Record op) { op.CbufSlot(); };
template <class Record>
concept HasDest = requires(Record op) { op.Dest(); };
template <class Record>
concept HasDestPred = requires(Record op) { op.DestPred(); };
template <class Record>
concept HasSrcC = requires(Record op) { op.SrcC(); };

// A record offers the operand fields its form has, and no others.
static_assert(HasSrcB<InstFaddR> && !HasSrcB<InstFaddI> && !HasSrcB<InstFaddC>);
// FADD32I has a full 32-bit immediate, read through Imm32, and so must not offer the 20-bit one.
static_assert(HasImm20<InstFaddI> && !HasImm20<InstFaddR> && !HasImm20<InstFadd32i>);
static_assert(HasConstantBuffer<InstFaddC> && HasConstantBuffer<InstFfmaRc>);
static_assert(!HasConstantBuffer<InstFaddI> && !HasConstantBuffer<InstFaddR>);
// The register forms of MOV and HADD2 read register B although their properties name none.
static_assert(HasSrcB<InstMovR> && HasSrcB<InstHadd2R>);
// These immediate forms keep narrower immediates of their own.
static_assert(!HasImm20<InstXmadI> && !HasImm20<InstHadd2I> && !HasImm20<InstShfLI>);
// ISETP writes predicates and no general register, while FFMA does the reverse.
static_assert(!HasDest<InstIsetpR> && HasDestPred<InstIsetpR> && !HasDestPred<InstFfmaR>);
static_assert(HasSrcC<InstCctlt> && !HasSrcC<InstFaddR>);

TEST(CodeLayout, EveryFourthWordIsAControlWord)
{
    // Words are 8 bytes, so the control word of each group of four lies at a multiple of 0x20.
    for (uint64_t address : {0x0, 0x20, 0x40, 0x1000}) {
        EXPECT_TRUE(CodeLayout::IsControlWord(address)) << address;
    }
    for (uint64_t address : {0x8, 0x10, 0x18, 0x28, 0x1018}) {
        EXPECT_FALSE(CodeLayout::IsControlWord(address)) << address;
    }
}

} // namespace
