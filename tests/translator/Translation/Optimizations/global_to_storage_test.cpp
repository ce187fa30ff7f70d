/*
 * Checks how accesses to global memory turn into storage-buffer accesses. A test emits address
 * arithmetic and accesses into the context, then Run closes the function, builds its graph,
 * applies the pass and returns the dump. Where the pass finds a single descriptor in a constant
 * buffer, word accesses become inline operations, while narrow ones call a generated function that
 * takes a byte offset. Where it finds several or none, the call passes the whole 64-bit address.
 * Several tests run the generated functions on an interpreter, because the dump shows just the
 * calls to them.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/GlobalToStorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/Ssa.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/ir_interpreter.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Optimizations;
using namespace Corvane::Graphics::Shader::Testing;
using Insts = EmitterContextInsts;
using ::testing::IsEmpty;

// An accessor whose storage buffers may begin unaligned, as the job key "sbuf_align" says.
class AlignmentAccessor : public FakeGpuAccessor
{
  public:
    // Both answers come from Alignment, so they cannot disagree: 0 means that buffers begin
    // aligned, and the other query then reports 16.
    bool QueryHasUnalignedStorageBuffer() const override { return Alignment != 0; }
    int QueryHostStorageBufferOffsetAlignment() const override
    {
        return Alignment != 0 ? Alignment : 16;
    }

    // Must be set before Run, since the pass asks during the run.
    int Alignment = 0;
};

class GlobalToStorageTest : public ::testing::Test
{
  protected:
    Operand *Const(int value) { return OperandHelper::Const(value); }
    Operand *Cbuf(int slot, int offset) { return OperandHelper::Cbuf(slot, offset); }
    // A local that nothing in the test knows the value of.
    Operand *Unknown(int component = 0)
    {
        return Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::ThreadId),
                           Const(component));
    }
    // The low address word: descriptor base at (slot, word) plus offset.
    Operand *Address(int slot, int word, Operand *offset)
    {
        return Insts::IAdd(context, Cbuf(slot, word), offset);
    }
    // The address is a pair of 32-bit words. The high word defaults to 0, as the inline result
    // does not depend on it.
    Operand *GlobalLoad(StorageKind kind, Operand *low, Operand *high = nullptr)
    {
        return Insts::Load(context, kind, low, high != nullptr ? high : Const(0));
    }
    // Sources are low word, high word and value, and there is no destination.
    void GlobalStore(StorageKind kind, Operand *low, Operand *value)
    {
        context.Add(Operation::New(Instruction::Store, kind, nullptr, {low, Const(0), value}));
    }
    // Keeps a value alive in the dump.
    void Use(Operand *value)
    {
        Insts::Store(context, StorageKind::Output, IoVariable::UserDefined, nullptr, value);
    }

    // Builds the graph (in SSA form with ssa), runs the pass and dumps the function; every
    // function generated must hold its def-use links as well.
    std::string Run(TargetLanguage language = TargetLanguage::Spirv, bool ssa = false)
    {
        // Ends the function, so Run can be called once per test, after the last instruction has
        // been emitted.
        Return(context);
        graph = std::make_unique<ControlFlowGraph>(GraphWithDominance(context));
        // Needed when a test assigns a register on several paths, since the pass then has to see a
        // phi. Tests that use only locals can do without it.
        if (ssa)
            Ssa::Rename(graph->Blocks());
        // Rewrites the blocks in place and adds the functions it generates to the functions vector
        // through hfm.
        GlobalToStorage::RunPass(hfm, graph->Blocks(), resources, accessor, language);
        EXPECT_THAT(DefUseChecker::Violations(graph->Blocks()), IsEmpty());
        for (const Function &function : functions)
            EXPECT_THAT(DefUseChecker::Violations(function.Blocks()), IsEmpty()) << function.Name();
        return IrDump::Format(graph->Blocks());
    }

    std::vector<std::string> FunctionNames() const
    {
        std::vector<std::string> names;
        for (const Function &function : functions)
            names.push_back(function.Name());
        return names;
    }

    IrArena arena;
    EmitterContext context;
    AlignmentAccessor accessor;
    ResourceReservations reservations{false, true};
    ResourceManager resources{ShaderStage::Compute, accessor, reservations};
    std::vector<Function> functions;
    // Built over functions, which must therefore be declared first; tests read the generated
    // functions from that vector.
    HelperFunctionManager hfm{functions, ShaderStage::Compute};
    std::unique_ptr<ControlFlowGraph> graph;
};

TEST_F(GlobalToStorageTest, PlainLoadAndStoreBecomeInlineStorageAccesses)
{
    // Both accesses use the same offset, so any difference between them comes from the access
    // itself.
    Operand *x = Unknown();
    Use(GlobalLoad(StorageKind::GlobalMemory, Address(1, 8, x), Cbuf(1, 9)));
    GlobalStore(StorageKind::GlobalMemory, Address(1, 8, x), Const(7));
    // The byte offset is shifted right by 2 to index 32-bit words, so offset 12 reads word 3. The
    // old address additions %1 and %4 stay in the block although the new accesses no longer read
    // them.
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  %2 = ShiftRightU32 %0, 2\n"
                     "  %3 = Load StorageBuffer 1, 0, %2\n"
                     "  Store Output 37, %3\n"
                     "  %4 = Add c1[8], %0\n"
                     "  %5 = ShiftRightU32 %0, 2\n"
                     "  Store StorageBuffer 1, 0, %5, 7\n"
                     "  Return\n");
    EXPECT_THAT(functions, IsEmpty());
    std::vector<BufferDescriptor> buffers = resources.GetStorageBufferDescriptors();
    // The load and the store use the same descriptor, so they must share one binding.
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].Binding, 1);
    EXPECT_EQ(buffers[0].CbSlot, 1);
    EXPECT_EQ(buffers[0].CbOffset, 8);
}

TEST_F(GlobalToStorageTest, ConstantOffsetsAddUp)
{
    Operand *base = Address(1, 8, Unknown());
    // The constant is added to the unknown offset, so the base drops out: (c1[8] + x) + 16 becomes
    // offset x + 16.
    Use(GlobalLoad(StorageKind::GlobalMemory, Insts::IAdd(context, base, Const(16))));
    // The bare base is offset 0. The shift of 0 by 2 stays in the dump because no constant folding
    // runs here.
    Use(GlobalLoad(StorageKind::GlobalMemory, Cbuf(1, 8)));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  %2 = Add %1, 16\n"
                     "  %3 = Add %0, 16\n"
                     "  %4 = ShiftRightU32 %3, 2\n"
                     "  %5 = Load StorageBuffer 1, 0, %4\n"
                     "  Store Output 37, %5\n"
                     "  %6 = ShiftRightU32 0, 2\n"
                     "  %7 = Load StorageBuffer 1, 0, %6\n"
                     "  Store Output 37, %7\n"
                     "  Return\n");
}

TEST_F(GlobalToStorageTest, UnalignedBuffersOffsetFromTheAlignedBase)
{
    // With 64, the offset counts from the base rounded down to a multiple of 64; the mask -64
    // clears the low 6 bits. For a base of 0x1030 and x = 0x10, the address is 0x1040 and the
    // rounded base 0x1000, so the offset is 0x40 and the word 16. Using x alone would miss the
    // 0x30 bytes before the base.
    accessor.Alignment = 64;
    Use(GlobalLoad(StorageKind::GlobalMemory, Address(1, 8, Unknown())));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  %2 = BitwiseAnd c1[8], -64\n"
                     "  %3 = Subtract %1, %2\n"
                     "  %4 = ShiftRightU32 %3, 2\n"
                     "  %5 = Load StorageBuffer 1, 0, %4\n"
                     "  Store Output 37, %5\n"
                     "  Return\n");
}

TEST_F(GlobalToStorageTest, OddWordIsNoDescriptor)
{
    // Same shape as the addresses above, but with word 9 instead of 8: only the odd word number
    // keeps it from being taken as a descriptor.
    Use(GlobalLoad(StorageKind::GlobalMemory, Address(1, 9, Unknown())));
    GlobalStore(StorageKind::GlobalMemory, Address(1, 9, Unknown()), Const(1));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[9], %0\n"
                     "  %2 = Call 0, %1, 0\n"
                     "  %3 = Copy %2\n"
                     "  Store Output 37, %3\n"
                     "  %4 = Load Input 35, 0\n"
                     "  %5 = Add c1[9], %4\n"
                     "  Call 1, %5, 0, 1\n"
                     "  Return\n");
    // The names carry no descriptor suffix because the search found none.
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("LoadMulti", "StoreMulti"));
    // With no buffer to look in, the load reads 0 and the store writes nothing.
    IrInterpreter interpreter;
    // Arguments follow the call in the dump: low word, high word and, for the store, the value.
    std::vector<uint32_t> arguments{0x40, 0};
    EXPECT_EQ(interpreter.Run(functions.at(0), arguments), 0u);
    arguments = {0x40, 0, 1};
    // A store function returns no value, which the interpreter reports as nullopt.
    EXPECT_EQ(interpreter.Run(functions.at(1), arguments), std::nullopt);
    EXPECT_THAT(interpreter.StorageBuffers, IsEmpty());
}

TEST_F(GlobalToStorageTest, SmallLoadsShareOneFunction)
{
    // The first two loads differ only in their offset and so can share a function. The third has
    // another width and sign, and the last is a full word that needs no function.
    Operand *x = Unknown();
    Use(GlobalLoad(StorageKind::GlobalMemoryU16, Address(1, 8, x)));
    Use(GlobalLoad(StorageKind::GlobalMemoryU16, Address(1, 8, Unknown(1))));
    Use(GlobalLoad(StorageKind::GlobalMemoryS8, Address(1, 8, x)));
    Use(GlobalLoad(StorageKind::GlobalMemory, Address(1, 8, x)));
    // The calls pass the byte offset and not the address, since the descriptor is fixed inside the
    // function. The offset is not shifted first, because its low two bits choose the byte or half.
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  %2 = Call 0, %0\n"
                     "  %3 = Copy %2\n"
                     "  Store Output 37, %3\n"
                     "  %4 = Load Input 35, 1\n"
                     "  %5 = Add c1[8], %4\n"
                     "  %6 = Call 0, %4\n"
                     "  %7 = Copy %6\n"
                     "  Store Output 37, %7\n"
                     "  %8 = Add c1[8], %0\n"
                     "  %9 = Call 1, %0\n"
                     "  %10 = Copy %9\n"
                     "  Store Output 37, %10\n"
                     "  %11 = Add c1[8], %0\n"
                     "  %12 = ShiftRightU32 %0, 2\n"
                     "  %13 = Load StorageBuffer 1, 0, %12\n"
                     "  Store Output 37, %13\n"
                     "  Return\n");
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("LoadU16_c1o8", "LoadS8_c1o8"));

    // The functions take the byte offset into the buffer and read the word that holds it:
    // halves zero-extended, bytes sign-extended.
    IrInterpreter interpreter;
    // The key is binding and word index. Bytes count from the low end: offset 0 is 0xB3, offset 1
    // is 0xA2 and offset 3 is 0x80.
    interpreter.StorageBuffers[{1, 0}] = 0x80F1A2B3;
    interpreter.StorageBuffers[{1, 1}] = 0x7F00C4D5;
    struct Case {
        int Function;
        uint32_t Offset, Expected;
    };
    // Function 0 loads halves and function 1 signed bytes. Offset 6 is the upper half of word 1,
    // 0x7F00. Offset 7 is byte 0x7F, whose top bit is clear, so it stays positive, while 0xC4 at
    // offset 5 becomes 0xFFFFFFC4.
    const Case cases[] = {
        {0, 0, 0xA2B3},     {0, 2, 0x80F1},     {0, 4, 0xC4D5},     {0, 6, 0x7F00},
        {1, 0, 0xFFFFFFB3}, {1, 1, 0xFFFFFFA2}, {1, 2, 0xFFFFFFF1}, {1, 3, 0xFFFFFF80},
        {1, 7, 0x7F},       {1, 5, 0xFFFFFFC4},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> arguments{c.Offset};
        EXPECT_EQ(interpreter.Run(functions.at(c.Function), arguments), c.Expected)
            << FunctionNames()[c.Function] << " at " << c.Offset;
    }
}

TEST_F(GlobalToStorageTest, SmallStoreIsACompareAndSwapLoop)
{
    GlobalStore(StorageKind::GlobalMemoryU8, Address(0, 4, Unknown()), Const(0x55));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c0[4], %0\n"
                     "  Call 0, %0, 85\n"
                     "  Return\n");
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("StoreU8_c0o4"));

    // The byte at the offset is replaced through a compare-and-swap of its word; the other
    // bytes and words stay.
    for (uint32_t offset = 0; offset < 8; offset++) {
        // The interpreter is made anew for every offset, so a byte written in one round cannot
        // hide an error in the next.
        SCOPED_TRACE(offset);
        IrInterpreter interpreter;
        interpreter.StorageBuffers[{1, 0}] = 0x11223344;
        interpreter.StorageBuffers[{1, 1}] = 0xAABBCCDD;
        // The value is wider than a byte: of 0x1E5 only 0xE5 may reach memory, and the extra bit
        // must not spill into the neighbouring byte.
        std::vector<uint32_t> arguments{offset, 0x1E5};
        EXPECT_EQ(interpreter.Run(functions.at(0), arguments), std::nullopt);
        uint32_t expected[] = {0x11223344, 0xAABBCCDD};
        // Offset 5 lies in word 1 with a shift of 8, so 0xAABBCCDD becomes 0xAABBE5DD.
        const uint32_t shift = 8 * (offset % 4);
        expected[offset / 4] = (expected[offset / 4] & ~(0xFFu << shift)) | 0xE5u << shift;
        // The parentheses of make_pair protect the comma inside the macro call; a braced key would
        // be split into two macro arguments.
        EXPECT_EQ(interpreter.StorageBuffers[std::make_pair(1, 0u)], expected[0]);
        EXPECT_EQ(interpreter.StorageBuffers[std::make_pair(1, 1u)], expected[1]);
    }
}

TEST_F(GlobalToStorageTest, SignedAtomicsStayNativeForSpirv)
{
    // One signed and one sign-independent atomic. For SPIR-V both keep their instruction, and only
    // the address operands change.
    Operand *x = Unknown();
    Use(Insts::AtomicMaxS32(context, StorageKind::GlobalMemory, Address(1, 8, x), Const(0),
                            Const(3)));
    Use(Insts::AtomicAdd(context, StorageKind::GlobalMemory, Address(1, 8, x), Const(0), Const(3)));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  %2 = ShiftRightU32 %0, 2\n"
                     "  %3 = AtomicMaxS32 StorageBuffer 1, 0, %2, 3\n"
                     "  Store Output 37, %3\n"
                     "  %4 = Add c1[8], %0\n"
                     "  %5 = ShiftRightU32 %0, 2\n"
                     "  %6 = AtomicAdd StorageBuffer 1, 0, %5, 3\n"
                     "  Store Output 37, %6\n"
                     "  Return\n");
    EXPECT_THAT(functions, IsEmpty());
}

TEST_F(GlobalToStorageTest, SignedAtomicsLoopForGlsl)
{
    Use(Insts::AtomicMinS32(context, StorageKind::GlobalMemory, Address(1, 8, Unknown()), Const(0),
                            Const(3)));
    // The target language alone decides this: for GLSL the signed minimum becomes a call with the
    // byte offset and the operand.
    EXPECT_EQ(Run(TargetLanguage::Glsl), "block 0\n"
                                         "  %0 = Load Input 35, 0\n"
                                         "  %1 = Add c1[8], %0\n"
                                         "  %2 = Call 0, %0, 3\n"
                                         "  %3 = Copy %2\n"
                                         "  Store Output 37, %3\n"
                                         "  Return\n");
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("AtomicMinS32_c1o8"));

    // The loop keeps the signed minimum in the word at the offset and returns the old value.
    struct Case {
        uint32_t Old, Value, Expected;
    };
    // The last three cases have operands of opposite sign, where an unsigned minimum would choose
    // the other one: of 0xFFFFFFFF (-1) and 1 it would keep 1.
    const Case cases[] = {
        {5, 3, 3},
        {3, 5, 3},
        {0xFFFFFFFF, 1, 0xFFFFFFFF},
        {1, 0x80000000, 0x80000000},
        {0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE},
    };
    for (const Case &c : cases) {
        IrInterpreter interpreter;
        interpreter.StorageBuffers[{1, 2}] = c.Old;
        // Byte offset 8 is word 2, the word that was filled above.
        std::vector<uint32_t> arguments{8, c.Value};
        EXPECT_EQ(interpreter.Run(functions.at(0), arguments), c.Old) << c.Value;
        EXPECT_EQ(interpreter.StorageBuffers[std::make_pair(1, 2u)], c.Expected) << c.Value;
    }
}

TEST_F(GlobalToStorageTest, CompareAndSwapKeepsCompareAndValue)
{
    // The two address words in front are replaced by three operands: binding, field and word
    // index. The sources behind them move up by one place and must keep their order, 5 before 6.
    // The result has no reader, yet the operation stays.
    context.Add(Operation::New(Instruction::AtomicCompareAndSwap, StorageKind::GlobalMemory,
                               OperandHelper::Local(),
                               {Address(1, 8, Unknown()), Const(0), Const(5), Const(6)}));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  %2 = ShiftRightU32 %0, 2\n"
                     "  %3 = AtomicCompareAndSwap StorageBuffer 1, 0, %2, 5, 6\n"
                     "  Return\n");
}

TEST_F(GlobalToStorageTest, SmallAtomicIsNotImplemented)
{
    // Full-word atomics are rewritten, but one on a byte makes the pass throw, so the exception
    // comes out of Run.
    Use(Insts::AtomicAdd(context, StorageKind::GlobalMemoryU8, Address(1, 8, Unknown()), Const(0),
                         Const(3)));
    EXPECT_THROW(Run(), NotImplementedException);
}

// if (p0) R0 = descriptor (1, 8) + x else R0 = descriptor (1, 4) + x; load through R0.
TEST_F(GlobalToStorageTest, PhiOfTwoDescriptorsChecksBothRanges)
{
    // Computed before the branch, so both paths add the same offset and differ only in the
    // descriptor.
    Operand *x = Unknown();
    Operand *otherwise = OperandHelper::Label();
    Operand *end = OperandHelper::Label();
    // P(0) is never assigned, so after renaming the condition prints as undef. That does no harm,
    // as the pass has to consider both paths anyway.
    Insts::BranchIfFalse(context, otherwise, P(0));
    context.Add(Operation::New(Instruction::Add, R(0), {Cbuf(1, 8), x}));
    Branch(context, end);
    MarkLabel(context, otherwise);
    context.Add(Operation::New(Instruction::Add, R(0), {Cbuf(1, 4), x}));
    MarkLabel(context, end);
    Use(GlobalLoad(StorageKind::GlobalMemory, R(0)));
    // The registers need SSA form: the two assignments of R(0) meet in the phi %3, and the search
    // follows both of its sources. Which buffer is meant is known only at run time, so the call
    // passes the address %3 with its high word.
    EXPECT_EQ(Run(TargetLanguage::Spirv, true), "block 0 next 1 branch 2\n"
                                                "  %0 = Load Input 35, 0\n"
                                                "  BranchIfFalse L0, undef\n"
                                                "block 1 preds 0 branch 3\n"
                                                "  %1 = Add c1[8], %0\n"
                                                "  Branch L1\n"
                                                "block 2 preds 0 next 3\n"
                                                "  %2 = Add c1[4], %0\n"
                                                "block 3 preds 1 2\n"
                                                "  %3 = Phi b1:%1 b2:%2\n"
                                                "  %4 = Call 0, %3, 0\n"
                                                "  %5 = Copy %4\n"
                                                "  Store Output 37, %5\n"
                                                "  Return\n");
    // What the function does with addresses in and out of both ranges: MultiTargetRangeChecks.
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("LoadMulti_c1o4_c1o8"));
}

// The range checks of the two-target function on the CPU: a 64-bit address hits a buffer only
// inside it, across a carry of the low word too.
TEST_F(GlobalToStorageTest, MultiTargetRangeChecks)
{
    Operand *x = Unknown();
    Operand *otherwise = OperandHelper::Label();
    Operand *end = OperandHelper::Label();
    Insts::BranchIfFalse(context, otherwise, P(0));
    context.Add(Operation::New(Instruction::Add, R(0), {Cbuf(1, 8), x}));
    Branch(context, end);
    MarkLabel(context, otherwise);
    context.Add(Operation::New(Instruction::Add, R(0), {Cbuf(1, 4), x}));
    MarkLabel(context, end);
    // R(1) supplies the high word of the address. It is never assigned, but the checks below call
    // the function directly and pass a high word of their own.
    Use(GlobalLoad(StorageKind::GlobalMemory, R(0), R(1)));
    Run(TargetLanguage::Spirv, true);
    ASSERT_EQ(functions.size(), 1u);

    IrInterpreter interpreter;
    // Descriptor (1, 4): 0x10'0000F000, 256 bytes, binding 1; (1, 8): 0x1F'FFFFFFF0, 64 bytes,
    // binding 2.
    const uint32_t words[] = {0xF000, 0x10, 0x100, 0, 0xFFFFFFF0, 0x1F, 0x40};
    // The first array entry is word 4 of the constant buffer. A descriptor holds the base in two
    // words, low then high, and the size in the third, so the one at word 8 has its size at word
    // 10, the last entry.
    interpreter.ConstantBufferWord = [&](int slot, int offset) {
        EXPECT_EQ(slot, 1);
        return words[offset - 4];
    };
    // Word 4 of the first buffer is byte offset 0x10 and word 12 of the second is byte offset
    // 0x30. The values differ, so a hit in the wrong buffer would show.
    interpreter.StorageBuffers[{1, 4}] = 14;
    interpreter.StorageBuffers[{2, 12}] = 212;
    struct Case {
        uint32_t Low, High, Expected;
    };
    // 0x20'00000020 minus 0x1F'FFFFFFF0 is 0x30, inside the 64 bytes although the high words
    // differ. With high word 0x1F the same low word lies far below the base. 0xF100 is the first
    // byte past the 256 of the first buffer, so the end is exclusive. The last address matches in
    // its low word only. Misses read 0.
    const Case cases[] = {
        {0xF010, 0x10, 14}, {0x20, 0x20, 212}, {0x20, 0x1F, 0},
        {0xF100, 0x10, 0},  {0xF010, 0x11, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> arguments{c.Low, c.High};
        EXPECT_EQ(interpreter.Run(functions[0], arguments), c.Expected)
            << std::hex << c.High << ":" << c.Low;
    }
}

TEST_F(GlobalToStorageTest, BaseAddressThroughSharedMemory)
{
    Operand *b = Unknown();
    // Emits a new addition and shift on each call, so equal places in shared memory are computed
    // by different locals. The search therefore has to compare how they are computed.
    auto word = [&](int offset) {
        return Insts::ShiftRightU32(context, Insts::IAdd(context, b, Const(offset)), Const(2));
    };
    // Puts the descriptor's base into shared memory at b + 8.
    Insts::Store(context, StorageKind::SharedMemory, 0, word(8), Cbuf(1, 8));
    // Reads the same place, so the search goes on from the stored value to c1[8] and the access
    // becomes inline at offset 0.
    Use(GlobalLoad(StorageKind::GlobalMemory,
                   Insts::Load(context, StorageKind::SharedMemory, 0, word(8))));
    // Nothing is stored at b + 12. The store at b + 8 must not be taken for it, so this load ends
    // in the function without descriptors.
    Use(GlobalLoad(StorageKind::GlobalMemory,
                   Insts::Load(context, StorageKind::SharedMemory, 0, word(12))));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add %0, 8\n"
                     "  %2 = ShiftRightU32 %1, 2\n"
                     "  Store SharedMemory 0, %2, c1[8]\n"
                     "  %3 = Add %0, 8\n"
                     "  %4 = ShiftRightU32 %3, 2\n"
                     "  %5 = Load SharedMemory 0, %4\n"
                     "  %6 = ShiftRightU32 0, 2\n"
                     "  %7 = Load StorageBuffer 1, 0, %6\n"
                     "  Store Output 37, %7\n"
                     "  %8 = Add %0, 12\n"
                     "  %9 = ShiftRightU32 %8, 2\n"
                     "  %10 = Load SharedMemory 0, %9\n"
                     "  %11 = Call 0, %10, 0\n"
                     "  %12 = Copy %11\n"
                     "  Store Output 37, %12\n"
                     "  Return\n");
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("LoadMulti"));
}

TEST_F(GlobalToStorageTest, OneDescriptorWithTwoOffsetsIsAmbiguous)
{
    Operand *place = Const(3);
    // Both stores name the same descriptor but add different offsets, so the pass knows the buffer
    // and not the offset. The function gets the full address, and its name carries the one
    // descriptor.
    Insts::Store(context, StorageKind::LocalMemory, 0, place, Address(1, 8, Unknown(0)));
    Insts::Store(context, StorageKind::LocalMemory, 0, place, Address(1, 8, Unknown(1)));
    Use(GlobalLoad(StorageKind::GlobalMemory,
                   Insts::Load(context, StorageKind::LocalMemory, 0, place)));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  Store LocalMemory 0, 3, %1\n"
                     "  %2 = Load Input 35, 1\n"
                     "  %3 = Add c1[8], %2\n"
                     "  Store LocalMemory 0, 3, %3\n"
                     "  %4 = Load LocalMemory 0, 3\n"
                     "  %5 = Call 0, %4, 0\n"
                     "  %6 = Copy %5\n"
                     "  Store Output 37, %6\n"
                     "  Return\n");
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("LoadMulti_c1o8"));
}

TEST_F(GlobalToStorageTest, TwoDescriptorsInOnePlaceServeNoSearch)
{
    Operand *place = Const(3);
    // Here the two stores to one place differ in the descriptor. Unlike the two sources of a phi,
    // they are not gathered into a list: the search gives up, and the function has no descriptor
    // in its name.
    Insts::Store(context, StorageKind::LocalMemory, 0, place, Address(1, 8, Unknown(0)));
    Insts::Store(context, StorageKind::LocalMemory, 0, place, Address(1, 4, Unknown(1)));
    Use(GlobalLoad(StorageKind::GlobalMemory,
                   Insts::Load(context, StorageKind::LocalMemory, 0, place)));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  Store LocalMemory 0, 3, %1\n"
                     "  %2 = Load Input 35, 1\n"
                     "  %3 = Add c1[4], %2\n"
                     "  Store LocalMemory 0, 3, %3\n"
                     "  %4 = Load LocalMemory 0, 3\n"
                     "  %5 = Call 0, %4, 0\n"
                     "  %6 = Copy %5\n"
                     "  Store Output 37, %6\n"
                     "  Return\n");
    EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("LoadMulti"));
}

// With every storage slot taken the access is dropped: the load reads 0, the store goes.
TEST_F(GlobalToStorageTest, NoSlotLeftDropsTheAccess)
{
    int binding = 0;
    // Fills the table with descriptors of slot 2 at distinct words, so the accesses below, which
    // use slot 1, cannot reuse an entry and need a new one.
    for (int buffer = 0; buffer < ResourceManager::MaxStorageBuffers; buffer++)
        ASSERT_TRUE(resources.TryGetStorageBufferBinding(2, buffer * 4, false, binding));
    // The load must still define its result for the store to the output, which is why it becomes a
    // copy of 0 and does not vanish.
    Use(GlobalLoad(StorageKind::GlobalMemory, Address(1, 8, Unknown())));
    GlobalStore(StorageKind::GlobalMemory, Address(1, 8, Unknown()), Const(1));
    // A byte store would normally call a generated function. Without a binding it is removed like
    // the word store, leaving just its address arithmetic.
    GlobalStore(StorageKind::GlobalMemoryU8, Address(1, 8, Unknown()), Const(1));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = Add c1[8], %0\n"
                     "  %2 = Copy 0\n"
                     "  Store Output 37, %2\n"
                     "  %3 = Load Input 35, 0\n"
                     "  %4 = Add c1[8], %3\n"
                     "  %5 = Load Input 35, 0\n"
                     "  %6 = Add c1[8], %5\n"
                     "  Return\n");
}

// The base itself is offset 0, an address added to it keeps its offset and constant apart,
// and an odd word holds no descriptor.
TEST_F(GlobalToStorageTest, SearchResults)
{
    Operand *x = Unknown();
    // A base used directly, with no addition around it, is the shortest address that the search
    // accepts.
    Use(GlobalLoad(StorageKind::GlobalMemory, Cbuf(1, 8)));
    // The search has to go through two additions to reach the base, and x and 16 must both end up
    // in the new offset.
    Use(GlobalLoad(StorageKind::GlobalMemory, Insts::IAdd(context, Address(1, 8, x), Const(16))));
    // Without an addition, the constant-buffer word itself is passed to the call as the low
    // address word.
    Use(GlobalLoad(StorageKind::GlobalMemory, Cbuf(1, 9)));
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 35, 0\n"
                     "  %1 = ShiftRightU32 0, 2\n"
                     "  %2 = Load StorageBuffer 1, 0, %1\n"
                     "  Store Output 37, %2\n"
                     "  %3 = Add c1[8], %0\n"
                     "  %4 = Add %3, 16\n"
                     "  %5 = Add %0, 16\n"
                     "  %6 = ShiftRightU32 %5, 2\n"
                     "  %7 = Load StorageBuffer 1, 0, %6\n"
                     "  Store Output 37, %7\n"
                     "  %8 = Call 0, c1[9], 0\n"
                     "  %9 = Copy %8\n"
                     "  Store Output 37, %9\n"
                     "  Return\n");
    std::vector<BufferDescriptor> buffers = resources.GetStorageBufferDescriptors();
    // Two loads share c1[8] and the odd word registers nothing, so a single descriptor remains.
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].CbSlot, 1);
    EXPECT_EQ(buffers[0].CbOffset, 8);
}

} // namespace
