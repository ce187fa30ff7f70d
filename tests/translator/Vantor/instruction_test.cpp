/*
 * Checks how SPIR-V instructions and literals become words, and how they compare and hash when
 * used as lookup keys. The tests write through a WordWriter and compare bytes with expected words:
 * the first holds the word count in its upper half and the opcode in its lower, then come result
 * type id, result id and operands. Instructions refer to their operands by pointer, so the
 * literals and types must stay alive and in place while an instruction uses them. Set comes before
 * AddOperand, because it empties the record.
 */
#include "Vantor/DictionaryKeys.h"
#include "Vantor/Instruction.h"
#include "Vantor/InvalidOperationException.h"
#include "Vantor/LiteralInteger.h"
#include "Vantor/LiteralString.h"
#include "Vantor/WordWriter.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

// The names of this file, apart from those of the other test files of its batch.
namespace instruction_test
{

namespace
{

using namespace Vantor;

// Writes the argument the way it appears inside another instruction. An Instruction reaches this
// overload only through a cast to IOperand.
std::vector<uint8_t> BytesOf(const IOperand &operand)
{
    WordWriter writer(0);
    operand.WriteOperand(writer);
    return writer.TakeBytes();
}

// Chosen for an Instruction argument as the exact match; it gives the whole instruction, first
// word included.
std::vector<uint8_t> BytesOf(const Instruction &instruction)
{
    WordWriter writer(0);
    instruction.Write(writer);
    return writer.TakeBytes();
}

// Shifting makes the result independent of the host's byte order: 0x3F800000 becomes 00 00 80 3F.
std::vector<uint8_t> LittleEndian(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t word : words)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(word >> shift));
    return bytes;
}

// The C++ type of the argument picks the overload of Set, so the spelling of a number matters: 5
// is Int32, 5u is UInt32, 1.0f is Float32 and 1.0 is Float64.
template <typename Value>
LiteralInteger LiteralOf(Value value)
{
    LiteralInteger literal;
    literal.Set(value);
    return literal;
}

TEST(VantorInstruction, OperandsComeOutInInsertionOrderInlineAndInTheirOwnArray)
{
    // From no operands up to 21, so that the operand storage has to grow while the earlier entries
    // keep their order.
    for (uint32_t count : {0u, 1u, 5u, 6u, 10u, 11u, 21u}) {
        SCOPED_TRACE(count);
        // A deque leaves its elements in place on push_back. A vector could move them and leave
        // the instruction with dangling pointers.
        std::deque<LiteralInteger> literals;
        Instruction instruction;
        instruction.Set(Op::OpTypeStruct);
        // The count includes the first word itself: 5 operands give 6 << 16 | 30. No id was set,
        // so none is written or counted.
        std::vector<uint32_t> expected = {(count + 1) << 16 | 30};
        for (uint32_t i = 0; i < count; ++i) {
            literals.push_back(LiteralOf(100 + i));
            instruction.AddOperand(&literals.back());
            expected.push_back(100 + i);
        }

        ASSERT_EQ(instruction.GetOperands().size(), count);
        // Compares addresses: the instruction must return the very operands it was given, not
        // equal copies.
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(instruction.GetOperands()[i], &literals[i]);
        EXPECT_EQ(BytesOf(instruction), LittleEndian(expected));
    }
}

TEST(VantorInstruction, SetStartsAReusedRecordOver)
{
    // Seven operands, an id and a result type give the record something in each part that the
    // second Set has to clear.
    std::deque<LiteralInteger> literals(7);
    Instruction type;
    type.Set(Op::OpTypeInt, 3);
    Instruction instruction;
    instruction.Set(Op::OpTypeStruct, 9, &type);
    for (LiteralInteger &literal : literals)
        instruction.AddOperand(&literal);

    instruction.Set(Op::OpTypeBool, 4);
    EXPECT_EQ(instruction.GetOpcode(), Op::OpTypeBool);
    EXPECT_EQ(instruction.GetId(), 4);
    EXPECT_EQ(instruction.GetResultType(), nullptr);
    EXPECT_TRUE(instruction.GetOperands().empty());
    // Two words, opcode 20 and id 4: the old result type and the seven operands leave no trace in
    // the output.
    EXPECT_EQ(BytesOf(instruction), LittleEndian({2 << 16 | 20, 4}));
}

TEST(VantorInstruction, WordCountHasResultTypeIdAndEveryOperandsWords)
{
    Instruction type;
    type.Set(Op::OpTypeFloat, 1);
    LiteralInteger wide = LiteralOf(2.5);
    LiteralString name("main");
    Instruction instruction;
    instruction.Set(Op::OpConstant, 2, &type);
    instruction.AddOperand(&wide);
    // First word, result type and id take one word each and the double takes two, which makes 5.
    EXPECT_EQ(instruction.GetTotalWordCount(), 5);
    // "main" and its terminator need 5 bytes, padded to 2 words, so the count goes from 5 to 7.
    // The total follows operands added after it was first asked for.
    instruction.AddOperand(&name);
    EXPECT_EQ(instruction.GetTotalWordCount(), 7);

    // With neither result type nor id, only the first word remains.
    Instruction noResult;
    noResult.Set(Op::OpReturn);
    EXPECT_EQ(noResult.GetTotalWordCount(), 1);
    EXPECT_EQ(BytesOf(noResult), LittleEndian({1 << 16 | 253}));
}

TEST(VantorInstruction, WritesResultTypeIdThenIdThenOperands)
{
    Instruction type;
    type.Set(Op::OpTypeInt, 7);
    LiteralInteger value = LiteralOf(-2);
    Instruction constant;
    constant.Set(Op::OpConstant, 8, &type);
    constant.AddOperand(&value);
    // The result type appears as its id, 7, and not as its declaration. The literal -2 is written
    // in two's complement as one word.
    EXPECT_EQ(BytesOf(constant), LittleEndian({4 << 16 | 43, 7, 8, 0xFFFFFFFE}));
    // As an operand an instruction is its id.
    EXPECT_EQ(BytesOf(static_cast<const IOperand &>(constant)), LittleEndian({8}));
}

TEST(VantorInstruction, RefusesToWriteMoreWordsThanTheFirstWordCanCount)
{
    LiteralInteger literal = LiteralOf(1);
    Instruction longest;
    longest.Set(Op::OpTypeStruct);
    // The same literal may be added many times; each occurrence takes its own word. 65534 of them
    // and the first word make 65535, the most that 16 bits can count.
    for (int i = 0; i < 65534; ++i)
        longest.AddOperand(&literal);
    EXPECT_EQ(BytesOf(longest).size(), 65535u * 4);
    // Bytes 0 and 1 hold the opcode, so byte 2 is the low byte of the word count 0xFFFF.
    EXPECT_EQ(BytesOf(longest)[2], 0xFF);

    // With one more operand the count is 65536, whose lower 16 bits are zero. Written unchecked,
    // the first word would claim a length of 0, so Write has to throw.
    longest.AddOperand(&literal);
    WordWriter writer(0);
    try {
        longest.Write(writer);
        ADD_FAILURE() << "an instruction of 65536 words was written";
    } catch (const Vantor::InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "An instruction of opcode \"30\" needs 65536 words, more "
                                   "than the 65535 one instruction can hold.");
    }
}

TEST(VantorLiteralString, IsNulTerminatedAndPaddedToWholeWords)
{
    struct Case {
        std::string text;
        std::vector<uint8_t> bytes;
    };
    // The terminator is part of the text: "abc" fills one word exactly, while "main" needs a
    // second word just for its zero byte and padding.
    const Case cases[] = {
        {"main", {'m', 'a', 'i', 'n', 0, 0, 0, 0}},
        {"gl_in", {'g', 'l', '_', 'i', 'n', 0, 0, 0}},
        {"abc", {'a', 'b', 'c', 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const LiteralString literal(c.text);
        EXPECT_EQ(BytesOf(literal), c.bytes);
        EXPECT_EQ(literal.GetWordCount(), c.bytes.size() / 4);
    }
}

TEST(VantorLiteralInteger, ConversionsSetTypeDataAndWords)
{
    struct Case {
        const char *what;
        LiteralInteger literal;
        IntegerType type;
        // The stored value is 64 bits wide even where a single word is written, so it can differ
        // from the bytes: int -1 is sign-extended to all ones, uint max is zero-extended to
        // 0xFFFFFFFF.
        uint64_t data;
        std::vector<uint8_t> bytes;
    };
    // Booleans become Int32 with 0 or 1. Floating-point values are kept as their bit patterns, so
    // -0 keeps its sign bit, and a double is written low word first.
    const Case cases[] = {
        {"int -1", LiteralOf(-1), IntegerType::Int32, ~0ull, LittleEndian({0xFFFFFFFF})},
        {"uint max", LiteralOf(4294967295u), IntegerType::UInt32, 0xFFFFFFFF,
         LittleEndian({0xFFFFFFFF})},
        {"true", LiteralOf(true), IntegerType::Int32, 1, LittleEndian({1})},
        {"false", LiteralOf(false), IntegerType::Int32, 0, LittleEndian({0})},
        {"float 1", LiteralOf(1.0f), IntegerType::Float32, 0x3F800000, LittleEndian({0x3F800000})},
        {"float -0", LiteralOf(-0.0f), IntegerType::Float32, 0x80000000,
         LittleEndian({0x80000000})},
        {"double 1", LiteralOf(1.0), IntegerType::Float64, 0x3FF0000000000000,
         LittleEndian({0x00000000, 0x3FF00000})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.literal.GetIntegerType(), c.type);
        EXPECT_EQ(c.literal.GetData(), c.data);
        EXPECT_EQ(c.literal.GetWordCount(), c.bytes.size() / 4);
        EXPECT_EQ(BytesOf(c.literal), c.bytes);
    }
}

TEST(VantorLiteralInteger, EqualWhenTypeAndDataAre)
{
    // A bool is stored as Int32, so true and 1 are the same literal and must hash alike to be
    // found as one key.
    EXPECT_TRUE(LiteralOf(true).Equals(LiteralOf(1)));
    EXPECT_EQ(LiteralOf(true).GetHashCode(), LiteralOf(1).GetHashCode());
    EXPECT_FALSE(LiteralOf(5).Equals(LiteralOf(5u)));
    // The same word, but sign-extended against zero-extended data and of two types.
    EXPECT_FALSE(LiteralOf(-1).Equals(LiteralOf(4294967295u)));
    // Both hold data 0, so only the type tells them apart.
    EXPECT_FALSE(LiteralOf(0.0f).Equals(LiteralOf(0)));
    EXPECT_FALSE(LiteralOf(1.0f).Equals(LiteralOf(1.0)));
    EXPECT_FALSE(LiteralOf(0).Equals(LiteralString("")));
    EXPECT_TRUE(LiteralString("gl_in").Equals(LiteralString("gl_in")));
    EXPECT_FALSE(LiteralString("gl_in").Equals(LiteralString("gl_In")));
}

TEST(VantorInstruction, EqualByIdResultTypeAndOperandsButNotOpcode)
{
    LiteralInteger width = LiteralOf(32);
    LiteralInteger otherWidth = LiteralOf(64);
    Instruction type;
    type.Set(Op::OpTypeFloat, 1);
    type.AddOperand(&width);
    // Differs from the first record in opcode alone, with the same id and operand, and still has
    // to compare equal.
    Instruction sameType;
    sameType.Set(Op::OpTypeInt, 1);
    sameType.AddOperand(&width);
    Instruction otherId;
    otherId.Set(Op::OpTypeFloat, 2);
    otherId.AddOperand(&width);
    Instruction otherOperand;
    otherOperand.Set(Op::OpTypeFloat, 1);
    otherOperand.AddOperand(&otherWidth);
    EXPECT_TRUE(type.Equals(sameType));
    EXPECT_FALSE(type.Equals(otherId));
    EXPECT_FALSE(type.Equals(otherOperand));
    // An operand of another kind is unequal, even the very literal that the instruction holds.
    EXPECT_FALSE(type.Equals(width));

    Instruction typed;
    typed.Set(Op::OpLoad, 5, &type);
    // Its result type is another record with equal content, which shows that result types are
    // compared by content and not by address.
    Instruction typedByEqual;
    typedByEqual.Set(Op::OpLoad, 5, &sameType);
    Instruction typedByOther;
    typedByOther.Set(Op::OpLoad, 5, &otherId);
    Instruction untyped;
    untyped.Set(Op::OpLoad, 5);
    EXPECT_TRUE(typed.Equals(typedByEqual));
    EXPECT_FALSE(typed.Equals(typedByOther));
    // A missing result type is unequal to a present one from either side, so both orders are
    // checked and neither may follow the null pointer.
    EXPECT_FALSE(typed.Equals(untyped));
    EXPECT_FALSE(untyped.Equals(typed));
}

TEST(VantorInstruction, HashAndEqualityFunctorsTreatTwoRecordsOfOneDeclarationAsOne)
{
    LiteralInteger width = LiteralOf(32);
    Instruction first;
    first.Set(Op::OpTypeFloat, 3);
    first.AddOperand(&width);
    Instruction second;
    second.Set(Op::OpTypeFloat, 3);
    second.AddOperand(&width);
    Instruction other;
    other.Set(Op::OpTypeFloat, 4);
    other.AddOperand(&width);

    // The set holds pointers. The default functors would compare addresses and take in the second
    // record as new; these look at the instructions behind them. The id still counts here, so the
    // third record, with id 4, is inserted.
    std::unordered_set<const Instruction *, InstructionHash, InstructionEqual> set;
    EXPECT_TRUE(set.insert(&first).second);
    EXPECT_FALSE(set.insert(&second).second);
    EXPECT_TRUE(set.insert(&other).second);
}

TEST(VantorInstruction, WritingAnOperandWithoutIdNamesTheOperationThatGivesIt)
{
    struct Case {
        Op opcode;
        const char *message;
    };
    // The message depends on the opcode of the instruction that lacks the id, not on the one that
    // uses it.
    const Case cases[] = {
        {Op::OpVariable, "Id wasn't bound to the module, please make sure to call "
                         "AddLocalVariable or AddGlobalVariable"},
        {Op::OpLabel, "Id wasn't bound to the module, please make sure to call AddLabel"},
        {Op::OpStore, "Internal error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Set without an id leaves the instruction unbound, and the error comes only when
        // something refers to it.
        Instruction unbound;
        unbound.Set(c.opcode);
        Instruction branch;
        branch.Set(Op::OpBranch);
        branch.AddOperand(&unbound);
        // Uses the unbound instruction as result type, where the branch uses it as operand. Both
        // places write its id, so both must fail with the same message.
        Instruction typed;
        typed.Set(Op::OpLoad, 2, &unbound);
        for (const Instruction *user : {&branch, &typed}) {
            WordWriter writer(0);
            try {
                user->Write(writer);
                // Records the failure without leaving the test, so the other user and the
                // remaining cases still run.
                ADD_FAILURE() << "the write went through";
            } catch (const Vantor::InvalidOperationException &error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
}

TEST(VantorDictionaryKeys, TypesCompareByOpcodeAndOperandsNotId)
{
    LiteralInteger width = LiteralOf(32);
    LiteralInteger unsignedness = LiteralOf(0);
    LiteralInteger signedness = LiteralOf(1);
    Instruction unsignedInt;
    unsignedInt.Set(Op::OpTypeInt, 1);
    unsignedInt.AddOperand(&width);
    unsignedInt.AddOperand(&unsignedness);
    // The same type as above but without an id, as it stands before it is declared. It has to
    // match the declared one, or a lookup could not find the existing type.
    Instruction request;
    request.Set(Op::OpTypeInt);
    request.AddOperand(&width);
    request.AddOperand(&unsignedness);
    Instruction signedInt;
    signedInt.Set(Op::OpTypeInt);
    signedInt.AddOperand(&width);
    signedInt.AddOperand(&signedness);
    Instruction floatType;
    floatType.Set(Op::OpTypeFloat);
    floatType.AddOperand(&width);
    // The extra operand gives the float record the same operands as the unsigned integer, so that
    // the opcode is the only difference.
    floatType.AddOperand(&unsignedness);

    const TypeDeclarationKey::Hash hash;
    EXPECT_EQ(TypeDeclarationKey{&unsignedInt}, TypeDeclarationKey{&request});
    EXPECT_EQ(hash({&unsignedInt}), hash({&request}));
    EXPECT_NE(TypeDeclarationKey{&unsignedInt}, TypeDeclarationKey{&signedInt});
    EXPECT_NE(TypeDeclarationKey{&unsignedInt}, TypeDeclarationKey{&floatType});
}

TEST(VantorDictionaryKeys, ConstantsCompareResultTypesByContent)
{
    LiteralInteger width = LiteralOf(32);
    LiteralInteger zero = LiteralOf(0);
    LiteralInteger one = LiteralOf(1);
    // Two declarations of the signed type (the second one forced) and the unsigned type.
    Instruction signedType;
    signedType.Set(Op::OpTypeInt, 1);
    signedType.AddOperand(&width);
    signedType.AddOperand(&one);
    Instruction forcedSignedType;
    forcedSignedType.Set(Op::OpTypeInt, 2);
    forcedSignedType.AddOperand(&width);
    forcedSignedType.AddOperand(&one);
    Instruction unsignedType;
    unsignedType.Set(Op::OpTypeInt, 3);
    unsignedType.AddOperand(&width);
    unsignedType.AddOperand(&zero);
    // Fills a record as a constant without an id, since the result type can only be passed after
    // the id. All three constants share one literal, so they differ in nothing but their type.
    auto constant = [&](Instruction &record, Instruction &type) -> Instruction & {
        record.Set(Op::OpConstant, Instruction::InvalidId, &type);
        record.AddOperand(&zero);
        return record;
    };
    // The keys hold pointers to these records, which therefore must outlive them.
    Instruction records[3];
    const ConstantKey ofSigned{&constant(records[0], signedType)};
    const ConstantKey ofForced{&constant(records[1], forcedSignedType)};
    const ConstantKey ofUnsigned{&constant(records[2], unsignedType)};

    const ConstantKey::Hash hash;
    // The types have ids 1 and 2 but equal opcode and operands, so both constants make one key.
    // Comparing the type ids would keep them apart.
    EXPECT_EQ(ofSigned, ofForced);
    EXPECT_EQ(hash(ofSigned), hash(ofForced));
    EXPECT_NE(ofSigned, ofUnsigned);

    // String keys compare the whole text, so a mere prefix does not match.
    EXPECT_EQ(DeterministicStringKey{"GLSL.std.450"}, DeterministicStringKey{"GLSL.std.450"});
    EXPECT_NE(DeterministicStringKey{"GLSL.std.450"}, DeterministicStringKey{"GLSL.std.45"});
}

} // namespace

} // namespace instruction_test
