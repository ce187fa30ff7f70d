/*
 * Builds a random function as one flat list of operations. The labels of all blocks are made
 * first; then each block gets its label mark, a store of its number, up to three random operations
 * and an ending. Every random choice comes from the caller's generator, so within one build the
 * same generator state gives the same function.
 */
#include "tests/translator/support/random_program.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "tests/translator/support/ir_test_support.h"

namespace Corvane::Graphics::Shader::Testing
{

using namespace IntermediateRepresentation;

namespace
{

constexpr int DataRegisters = 4;
// Lies outside the data registers 0 to 3, so the random arithmetic can neither overwrite a
// condition nor read one.
constexpr int ConditionRegister = 10;
// Stored block numbers stand apart from register values.
constexpr int BlockMark = 1000;

class Generator
{
  public:
    // maxBlocks must be at least 2, since the distribution needs a low bound that is not above the
    // high one.
    Generator(std::mt19937 &random, int maxBlocks)
        : random_(random), blocksCount_(Uniform(2, maxBlocks))
    {
        // All labels exist before any block is filled, so a branch can name a block that comes
        // later.
        for (int index = 0; index < blocksCount_; index++)
            labels_.push_back(OperandHelper::Label());
    }

    std::vector<Operation *> Make()
    {
        for (int index = 0; index < blocksCount_; index++)
            AddBlock(index);
        return operations_;
    }

  private:
    int Uniform(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }

    void Add(Operation *operation) { operations_.push_back(operation); }

    void Store(Operand *value)
    {
        Add(Operation::New(Instruction::Store, StorageKind::StorageBuffer, nullptr,
                           {OperandHelper::Const(0), OperandHelper::Const(0), value}));
    }

    Operand *DataRegister() { return R(Uniform(0, DataRegisters - 1)); }

    void AddBlock(int index)
    {
        Add(Operation::New(Instruction::MarkLabel, labels_[index], {}));
        // Comes first in every block, so the trace shows the path taken (block 2 stores 1002) and
        // any endless cycle fills the trace in the end.
        Store(OperandHelper::Const(BlockMark + index));
        // Only the entry sets the registers, to 0, 1, 2 and 3. A branch back to it resets them.
        if (index == 0) {
            for (int reg = 0; reg < DataRegisters; reg++)
                Add(Operation::New(Instruction::Copy, R(reg), {OperandHelper::Const(reg)}));
        }
        for (int count = Uniform(0, 3); count > 0; count--)
            AddArithmetic();
        AddEnding(index);
    }

    void AddArithmetic()
    {
        switch (Uniform(0, 3)) {
        case 0:
            Add(Operation::New(Instruction::Add, DataRegister(),
                               {DataRegister(), OperandHelper::Const(Uniform(1, 9))}));
            break;
        case 1:
            Add(Operation::New(Instruction::Copy, DataRegister(), {DataRegister()}));
            break;
        case 2:
            Add(Operation::New(Instruction::Copy, DataRegister(),
                               {OperandHelper::Cbuf(1, Uniform(0, 15))}));
            break;
        default:
            Store(DataRegister());
            break;
        }
    }

    void AddEnding(int index)
    {
        // The last block always returns, as it has nothing to fall through to. For the others, 0-2
        // falls through, 3-4 branches, 5-8 branches on a condition and 9 returns.
        const int choice = index == blocksCount_ - 1 ? 9 : Uniform(0, 9);
        Operand *target = labels_[Uniform(0, blocksCount_ - 1)];
        if (choice <= 2)
            return;
        if (choice <= 4) {
            Add(Operation::New(Instruction::Branch, target, {}));
            return;
        }
        if (choice <= 8) {
            Operand *condition = R(ConditionRegister);
            Add(Operation::New(
                Instruction::AtomicAdd, StorageKind::StorageBuffer, condition,
                {OperandHelper::Const(0), OperandHelper::Const(0), OperandHelper::Const(1)}));
            // Both polarities occur, so a condition inverted by mistake during structuring shows
            // up in the trace.
            const Instruction branch =
                Uniform(0, 1) == 0 ? Instruction::BranchIfTrue : Instruction::BranchIfFalse;
            Add(Operation::New(branch, target, {condition}));
            return;
        }
        Add(Operation::New(Instruction::Return, nullptr, {}));
    }

    // Must stay declared before blocksCount_: members are initialised in this order, and the
    // initialiser of blocksCount_ already draws from random_.
    std::mt19937 &random_;
    int blocksCount_;
    std::vector<Operand *> labels_;
    std::vector<Operation *> operations_;
};

} // namespace

std::vector<Operation *> RandomProgram(std::mt19937 &random, int maxBlocks)
{
    return Generator(random, maxBlocks).Make();
}

} // namespace Corvane::Graphics::Shader::Testing
