/*
 * Checks how operands pack their values, how the arena holds what is made in it, and how enum
 * members are named. Operands come from factories that allocate in the current arena of the
 * thread, so an arena has to be open before the first one is made. The arena tests cover nesting,
 * objects of very different sizes, the order of destruction and the reuse of memory by later
 * arenas.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using Decoders::Register;
using Decoders::RegisterType;

class OperandTest : public ::testing::Test
{
  protected:
    // Opened before each test body and closed after it, which gives the operand factories a
    // current arena.
    IrArena arena;
};

// A register and the operand it should become, with Value holding the packed word for a register
// or the constant itself.
struct RegisterCase {
    Register Reg;
    OperandType Type;
    int32_t Value;
};

// RZ and PT are constants, never registers; every other register packs its type above a
// 24-bit index.
const RegisterCase RegisterCases[] = {
    {{255, RegisterType::GeneralPurpose}, OperandType::Constant, 0},
    {{7, RegisterType::Predicate}, OperandType::Constant, -1},
    {{0, RegisterType::GeneralPurpose}, OperandType::Register, 0x01000000},
    {{254, RegisterType::GeneralPurpose}, OperandType::Register, 0x010000FE},
    {{6, RegisterType::Predicate}, OperandType::Register, 0x02000006},
    {{3, RegisterType::ConditionFlag}, OperandType::Register, 0x00000003},
    {{255, RegisterType::Predicate}, OperandType::Register, 0x020000FF},
    {{7, RegisterType::GeneralPurpose}, OperandType::Register, 0x01000007},
};

// Index 254 of the general registers packs to 0x010000FE: type 1 above bit 24, index 0xFE below.
// The constant cases depend on the type as well as the index, so predicate 255 and general
// register 7 stay ordinary registers.
TEST_F(OperandTest, RegisterOperands)
{
    for (const RegisterCase &test : RegisterCases) {
        Operand *operand = OperandHelper::Register(test.Reg);
        EXPECT_EQ(operand->Type(), test.Type) << test.Reg.Index;
        EXPECT_EQ(operand->Value(), test.Value) << test.Reg.Index;
        // Only a register operand can be unpacked again; the constants no longer know which
        // register they came from.
        if (test.Type == OperandType::Register) {
            EXPECT_EQ(operand->GetRegister(), test.Reg);
        }
    }
}

TEST_F(OperandTest, RegisterIndexMustFitTwentyFourBits)
{
    // 1 << 24 is the first index that would spill into the type bits.
    EXPECT_THROW(OperandHelper::Register(1 << 24, RegisterType::GeneralPurpose),
                 ArgumentOutOfRangeException);
    EXPECT_THROW(OperandHelper::Register(-1, RegisterType::Predicate), ArgumentOutOfRangeException);
}

TEST_F(OperandTest, ConstantBufferWords)
{
    // The slot takes the top five bits and the offset the low 27, here at its largest. Slot 17
    // sets the sign bit, 17 << 27 being 0x88000000, so the value is compared as unsigned.
    Operand *word = OperandHelper::Cbuf(17, 0x7FFFFFF);
    EXPECT_EQ(word->Type(), OperandType::ConstantBuffer);
    EXPECT_EQ(static_cast<uint32_t>(word->Value()), 17u << 27 | 0x7FFFFFF);
    EXPECT_EQ(word->GetCbufSlot(), 17);
    EXPECT_EQ(word->GetCbufOffset(), 0x7FFFFFF);

    // The highest slot, 31, fills all five top bits; reading it back with a signed shift would
    // give -1.
    Operand *high = OperandHelper::Cbuf(31, 5);
    EXPECT_EQ(high->GetCbufSlot(), 31);
    EXPECT_EQ(high->GetCbufOffset(), 5);

    // The first values past each field, and a negative slot, are refused rather than wrapped into
    // the neighbouring bits.
    EXPECT_THROW(OperandHelper::Cbuf(32, 0), ArgumentOutOfRangeException);
    EXPECT_THROW(OperandHelper::Cbuf(-1, 0), ArgumentOutOfRangeException);
    EXPECT_THROW(OperandHelper::Cbuf(0, 1 << 27), ArgumentOutOfRangeException);
}

TEST_F(OperandTest, OtherFactories)
{
    EXPECT_EQ(OperandHelper::Const(-5)->Value(), -5);
    // A float constant is stored as its bit pattern, not converted to an integer.
    EXPECT_EQ(OperandHelper::ConstF(1.0f)->Value(), 0x3F800000);
    EXPECT_EQ(OperandHelper::ConstF(-1.0f)->Value(), static_cast<int32_t>(0xBF800000));
    EXPECT_EQ(OperandHelper::Argument(3)->Type(), OperandType::Argument);
    EXPECT_EQ(OperandHelper::Argument(3)->Value(), 3);
    EXPECT_EQ(OperandHelper::Label()->Type(), OperandType::Label);
    EXPECT_EQ(OperandHelper::Undefined()->Type(), OperandType::Undefined);

    Operand *local = OperandHelper::Local();
    EXPECT_EQ(local->Type(), OperandType::LocalVariable);
    EXPECT_EQ(local->Value(), 0);
    EXPECT_EQ(local->AssigningNode(), nullptr);
    EXPECT_TRUE(local->UsingNodes().empty());

    // Each call makes a new operand.
    EXPECT_NE(OperandHelper::Local(), local);
    // Equal constants are not shared either, so pointer comparison cannot stand in for comparing
    // values.
    EXPECT_NE(OperandHelper::Const(1), OperandHelper::Const(1));
}

TEST(IrArena, NothingIsMadeOutsideAnArena)
{
    EXPECT_THROW(OperandHelper::Local(), InvalidOperationException);
    {
        // Opening an arena makes it current and closing it brings back the one before, so arenas
        // must close in the reverse order of opening.
        IrArena outer;
        {
            IrArena inner;
            EXPECT_EQ(&IrArena::Current(), &inner);
        }
        EXPECT_EQ(&IrArena::Current(), &outer);
    }
    EXPECT_THROW(IrArena::Current(), InvalidOperationException);
}

// Objects of every size, past the end of a chunk and larger than one, are made where they
// stay; those that own memory are destroyed with the arena (ASan counts a leak otherwise).
TEST(IrArena, ObjectsOfEverySizeLiveUntilTheArenaGoes)
{
    struct Large {
        char Bytes[200 * 1024];
    };
    IrArena arena;
    std::vector<Operand *> locals;
    for (int index = 0; index < 10000; index++) {
        locals.push_back(OperandHelper::Local());
        // Ten large objects fall between the small ones, so allocation has to go on correctly
        // after each of them.
        if (index % 1000 == 0) {
            Large *large = arena.Make<Large>();
            // Touches the last byte, so that a block made too small is caught by ASan.
            large->Bytes[sizeof large->Bytes - 1] = 1;
        }
        if (index % 10 == 0)
            arena.Make<std::vector<int>>(100, index);
    }
    // Checked only after everything has been made: an allocation that moved or overwrote earlier
    // locals would show here.
    for (size_t index = 0; index < locals.size(); index++) {
        EXPECT_EQ(locals[index]->Type(), OperandType::LocalVariable);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(locals[index]) % alignof(Operand), 0u);
    }
}

// The objects that own memory are destroyed newest first; arenas made one after the other on a
// thread take over the chunks of those that went, and an inner arena's reuse leaves the outer
// arena's objects alone.
TEST(IrArena, DestroysNewestFirstAndReusesChunksSafely)
{
    // Writes its id on destruction, so the list it refers to has to outlive the arena; that is why
    // the list is declared outside the block below.
    struct Noted {
        Noted(std::vector<int> &order, int id) : Order(order), Id(id) {}
        ~Noted() { Order.push_back(Id); }
        std::vector<int> &Order;
        int Id;
    };
    std::vector<int> order;
    {
        IrArena arena;
        for (int id = 0; id < 5000; id++)
            arena.Make<Noted>(order, id);
    }
    ASSERT_EQ(order.size(), 5000u);
    // The last object made, 4999, must be the first destroyed, at place 0.
    for (int at = 0; at < 5000; at++)
        ASSERT_EQ(order[at], 4999 - at);

    for (int round = 0; round < 3; round++) {
        IrArena outer;
        std::vector<std::pair<std::vector<int> *, int>> made;
        for (int index = 0; index < 20000; index++) {
            // Five times a round, at indexes 0, 4000, 8000, 12000 and 16000, an inner arena comes
            // and goes while the outer one is partly filled.
            if (index % 4000 == 0) {
                IrArena inner;
                for (int filler = 0; filler < 3000; filler++)
                    inner.Make<std::vector<int>>(8, -1);
            }
            made.emplace_back(outer.Make<std::vector<int>>(3, index), index);
        }
        // The outer vectors hold three copies of their index and the inner ones eight times -1, so
        // an overlap between the arenas would be visible.
        for (const auto &[vector, index] : made)
            ASSERT_EQ(*vector, (std::vector<int>{index, index, index}));
    }
}

TEST(MemberNames, NamesAndNumbers)
{
    EXPECT_EQ(MemberNames::Of(Instruction::Absolute), "Absolute");
    EXPECT_EQ(MemberNames::Of(Instruction::VoteAny), "VoteAny");
    // Type bits are dropped before the name is looked up, and a value that matches no member is
    // written as its number.
    EXPECT_EQ(MemberNames::Of(Instruction::Add | Instruction::FP64), "Add");
    EXPECT_EQ(MemberNames::Of(static_cast<Instruction>(121)), "121");
    EXPECT_EQ(MemberNames::Of(StorageKind::None), "None");
    EXPECT_EQ(MemberNames::Of(StorageKind::GlobalMemoryU16), "GlobalMemoryU16");
    EXPECT_EQ(MemberNames::Of(IoVariable::UserDefined), "UserDefined");
    EXPECT_EQ(MemberNames::Of(IoVariable::ViewportMask), "ViewportMask");
    EXPECT_EQ(MemberNames::Of(static_cast<IoVariable>(42)), "42");
    EXPECT_EQ(MemberNames::Of(OperandType::Undefined), "Undefined");
}

} // namespace
