/*
 * Checks that operations and the locals they touch keep pointing at each other. Each local records
 * the operation that writes it and those that read it, and every change to sources or destinations
 * has to update those records. The tests make an operation, change it step by step, look at the
 * locals directly and then run a separate checker over the operations involved. Further tests
 * cover index bounds, the narrowing of double instructions to float, and comment nodes.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test four fresh locals, so links made by one test cannot reach another.
class OperationTest : public ::testing::Test
{
  protected:
    // The def-use links of the operations agree with their operands.
    static void ExpectLinksHold(std::vector<Operation *> operations)
    {
        // Matching the list of violations against empty, rather than testing a flag, makes a
        // failure print what is wrong.
        EXPECT_THAT(DefUseChecker::Violations(operations), IsEmpty());
    }

    // Has to come before the locals: their initialisers run in declaration order and throw when no
    // arena is current.
    IrArena arena;
    Operand *a = OperandHelper::Local();
    Operand *b = OperandHelper::Local();
    Operand *c = OperandHelper::Local();
    Operand *d = OperandHelper::Local();
};

TEST_F(OperationTest, CreationLinksLocalsOnly)
{
    Operand *constant = OperandHelper::Const(4);
    Operation *add = Operation::New(Instruction::Add, d, {a, constant, b});
    EXPECT_EQ(add->Inst, Instruction::Add);
    EXPECT_EQ(add->StorageKind, StorageKind::None);
    EXPECT_EQ(add->Index, 0);
    EXPECT_FALSE(add->ForcePrecise);
    EXPECT_EQ(add->Dest(), d);
    EXPECT_EQ(d->AssigningNode(), add);
    EXPECT_THAT(a->UsingNodes(), ElementsAre(add));
    EXPECT_THAT(b->UsingNodes(), ElementsAre(add));
    // Constants keep no list of readers, so an operation that reads one leaves no link behind.
    EXPECT_TRUE(constant->UsingNodes().empty());
    ExpectLinksHold({add});

    Operation *load = Operation::New(Instruction::Load, StorageKind::Input, c, {constant});
    EXPECT_EQ(load->StorageKind, StorageKind::Input);
    EXPECT_EQ(c->AssigningNode(), load);

    // A null inside the destination list keeps its place and counts as a destination. This also
    // makes the new operation the writer of a local that an earlier one reads, which is allowed.
    Operation *pair = Operation::New(Instruction::Shuffle, 3, {a, nullptr}, {b});
    EXPECT_EQ(pair->Index, 3);
    EXPECT_EQ(pair->DestsCount(), 2);
    EXPECT_EQ(pair->GetDest(1), nullptr);
    EXPECT_EQ(a->AssigningNode(), pair);

    // With sources alone the instruction is zero and there are no destinations; asking for the
    // first one then gives null instead of throwing.
    Operation *store = Operation::New({a, b});
    EXPECT_EQ(static_cast<uint32_t>(store->Inst), 0u);
    EXPECT_EQ(store->DestsCount(), 0);
    EXPECT_EQ(store->Dest(), nullptr);

    // A single null destination means none at all, unlike a null within a list.
    Operation *none = Operation::New(Instruction::Return, nullptr, {});
    EXPECT_EQ(none->DestsCount(), 0);
}

TEST_F(OperationTest, SetSourceMovesTheUse)
{
    Operation *copy = Operation::New(Instruction::Copy, d, {a});
    copy->SetSource(0, b);
    EXPECT_TRUE(a->UsingNodes().empty());
    EXPECT_THAT(b->UsingNodes(), ElementsAre(copy));
    // Setting the source it already has must neither drop the link nor list the reader twice.
    copy->SetSource(0, b);
    EXPECT_THAT(b->UsingNodes(), ElementsAre(copy));
    ExpectLinksHold({copy});
}

// A local read twice keeps the operation among its readers until neither source reads it.
TEST_F(OperationTest, SharedSourceStaysUsedUntilItsLastRead)
{
    Operation *add = Operation::New(Instruction::Add, d, {a, a});
    EXPECT_THAT(a->UsingNodes(), ElementsAre(add));
    // One of two reads goes away, so the link must stay; SetSource has to look at the remaining
    // sources before it unlinks.
    add->SetSource(0, b);
    EXPECT_THAT(a->UsingNodes(), ElementsAre(add));
    ExpectLinksHold({add});
    add->SetSource(1, b);
    EXPECT_TRUE(a->UsingNodes().empty());
    EXPECT_THAT(b->UsingNodes(), ElementsAre(add));
    ExpectLinksHold({add});

    Operation *mul = Operation::New(Instruction::Multiply, c, {a, a, b});
    // Leaves a and b as sources, so a is still read once.
    mul->RemoveSource(0);
    EXPECT_THAT(a->UsingNodes(), ElementsAre(mul));
    // The new source is also one of the old ones, so dropping the old links must not lose the new
    // one. The other local loses this reader but keeps the addition.
    mul->TurnInto(Instruction::Copy, a);
    EXPECT_THAT(a->UsingNodes(), ElementsAre(mul));
    EXPECT_THAT(b->UsingNodes(), ElementsAre(add));
    ExpectLinksHold({add, mul});
}

TEST_F(OperationTest, DestinationChanges)
{
    Operation *op = Operation::New(Instruction::Add, a, {c, c});
    op->SetDest(0, b);
    EXPECT_EQ(a->AssigningNode(), nullptr);
    EXPECT_EQ(b->AssigningNode(), op);

    // Without an index the whole destination list is replaced; with null it becomes empty.
    op->SetDest(d);
    EXPECT_EQ(op->DestsCount(), 1);
    EXPECT_EQ(b->AssigningNode(), nullptr);
    EXPECT_EQ(d->AssigningNode(), op);
    op->SetDest(nullptr);
    EXPECT_EQ(op->DestsCount(), 0);
    EXPECT_EQ(d->AssigningNode(), nullptr);

    // The null takes place 0, so the local stands at index 1, the one changed below.
    op->AppendDests({nullptr, a});
    EXPECT_EQ(op->DestsCount(), 2);
    EXPECT_EQ(a->AssigningNode(), op);

    // Another writer that took the local over keeps it.
    Operation *other = Operation::New(Instruction::Copy, a, {c});
    // The local now names the copy as its writer, so replacing it here must clear the link only if
    // it still points at this operation.
    op->SetDest(1, b);
    EXPECT_EQ(a->AssigningNode(), other);
    ExpectLinksHold({op, other});
}

TEST_F(OperationTest, SourceArrayChanges)
{
    Operation *op = Operation::New(Instruction::Add, d, {a});
    op->AppendSources({b});
    op->InsertSource(0, c);
    // Index 3 equals the number of sources at that point, so insertion at the very end is allowed.
    // The sources go from a, b to c, a, b and then to c, a, b, a.
    op->InsertSource(3, a);
    ASSERT_EQ(op->SourcesCount(), 4);
    EXPECT_EQ(op->GetSource(0), c);
    EXPECT_EQ(op->GetSource(1), a);
    EXPECT_EQ(op->GetSource(2), b);
    EXPECT_EQ(op->GetSource(3), a);
    EXPECT_THAT(c->UsingNodes(), ElementsAre(op));

    op->RemoveSource(0);
    EXPECT_TRUE(c->UsingNodes().empty());
    ASSERT_EQ(op->SourcesCount(), 3);
    EXPECT_EQ(op->GetSource(0), a);

    // Replaces the instruction and all sources at once, unlinking a from both of its places, and
    // leaves the destination alone.
    op->TurnInto(Instruction::Negate, c);
    EXPECT_EQ(op->Inst, Instruction::Negate);
    ASSERT_EQ(op->SourcesCount(), 1);
    EXPECT_EQ(op->GetSource(0), c);
    EXPECT_TRUE(a->UsingNodes().empty());
    EXPECT_TRUE(b->UsingNodes().empty());
    EXPECT_EQ(d->AssigningNode(), op);
    ExpectLinksHold({op});
}

TEST_F(OperationTest, IndexesPastTheEndRaise)
{
    Operation *op = Operation::New(Instruction::Add, d, {a, b});
    EXPECT_THROW(op->GetSource(2), ArgumentOutOfRangeException);
    EXPECT_THROW(op->GetSource(-1), ArgumentOutOfRangeException);
    EXPECT_THROW(op->SetSource(2, c), ArgumentOutOfRangeException);
    EXPECT_THROW(op->GetDest(1), ArgumentOutOfRangeException);
    EXPECT_THROW(op->SetDest(1, c), ArgumentOutOfRangeException);
    // With two sources, 2 would still be a valid place to insert at the end; 3 is the first that
    // is not.
    EXPECT_THROW(op->InsertSource(3, c), ArgumentOutOfRangeException);
    EXPECT_THROW(op->RemoveSource(2), ArgumentOutOfRangeException);
    try {
        op->GetSource(5);
    } catch (const ArgumentOutOfRangeException &error) {
        // The message names both the index asked for and the number of sources.
        EXPECT_STREQ(error.what(), "The index \"5\" is outside the 2 sources of the operation.");
    }
    // The refused calls were given this local, so an empty list shows that the bounds are checked
    // before any link is made.
    EXPECT_TRUE(c->UsingNodes().empty());
    ExpectLinksHold({op});
}

// An instruction before and after narrowing from double to float.
struct NarrowingCase {
    Instruction From;
    Instruction To;
};

// Conversions between the two float widths become copies, since both sides are then FP32, while
// conversions to or from integers switch to their FP32 form. The last three cases involve no FP64
// and must come back unchanged.
const NarrowingCase NarrowingCases[] = {
    {Instruction::Add | Instruction::FP64, Instruction::Add | Instruction::FP32},
    {Instruction::FusedMultiplyAdd | Instruction::FP64,
     Instruction::FusedMultiplyAdd | Instruction::FP32},
    {Instruction::ConvertFP32ToFP64, Instruction::Copy},
    {Instruction::ConvertFP64ToFP32, Instruction::Copy},
    {Instruction::ConvertFP64ToS32, Instruction::ConvertFP32ToS32},
    {Instruction::ConvertFP64ToU32, Instruction::ConvertFP32ToU32},
    {Instruction::ConvertS32ToFP64, Instruction::ConvertS32ToFP32},
    {Instruction::ConvertU32ToFP64, Instruction::ConvertU32ToFP32},
    {Instruction::Multiply | Instruction::FP32, Instruction::Multiply | Instruction::FP32},
    {Instruction::Add, Instruction::Add},
    {Instruction::ConvertS32ToFP32, Instruction::ConvertS32ToFP32},
};

TEST_F(OperationTest, TurnDoubleIntoFloat)
{
    for (const NarrowingCase &test : NarrowingCases) {
        // Every pass writes the same local, so each new operation takes it over from the one
        // before.
        Operation *op = Operation::New(test.From, d, {a});
        op->TurnDoubleIntoFloat();
        EXPECT_EQ(op->Inst, test.To) << static_cast<uint32_t>(test.From);
    }
}

// An instruction's comment reads as the text its address, word and name make.
TEST_F(OperationTest, InstructionCommentReadsAsItsInstruction)
{
    // Addresses are padded to at least six hex digits and grow beyond that when needed, so 0x10
    // becomes 0x000010 and 0x1234568 keeps its seven. The word is always written with sixteen.
    const struct {
        uint64_t Address, Word;
        const char *Name, *Text;
    } cases[] = {
        {0x10, 0xE24000000007000F, "Bra", "0x000010: 0xE24000000007000F Bra"},
        {0x1234568, 0x1, "???", "0x1234568: 0x0000000000000001 ???"},
    };
    for (const auto &test : cases) {
        CommentNode *comment =
            CommentNode::New(CommentText::OfInstruction(test.Address, test.Word, test.Name));
        EXPECT_EQ(comment->Comment(), test.Text);
        EXPECT_EQ(comment->SourcesCount(), 0);
    }
}

TEST_F(OperationTest, CommentHasTextAndNoOperands)
{
    CommentNode *comment = CommentNode::New("0x000008: 0x0000000000000000 NOP");
    EXPECT_EQ(comment->Inst, Instruction::Comment);
    EXPECT_EQ(comment->Comment(), "0x000008: 0x0000000000000000 NOP");
    EXPECT_EQ(comment->DestsCount(), 0);
    EXPECT_EQ(comment->SourcesCount(), 0);
    // Going to the base type and back gives the same node, while any other operation gives null,
    // so callers can use the result as a type test.
    EXPECT_EQ(comment->AsOperation()->AsCommentNode(), comment);
    EXPECT_EQ(Operation::New(Instruction::Copy, a, {b})->AsCommentNode(), nullptr);
}

} // namespace
