/*
 * Runs a function either as blocks joined by branches or as a structured tree, and records what it
 * stores, so that the two traces can be compared. Both runners send their stores to a Machine,
 * draw conditions from it and share Calculate for the arithmetic; they differ in how control
 * moves. A run ends by returning or by throwing Stop, and RunBlocks and RunTree turn both into an
 * ExecutionTrace. Every run has a Machine of its own, so equal seeds give equal conditions as long
 * as both runs draw them in the same order.
 */
#include "tests/translator/support/program_interpreters.h"

#include <map>
#include <stdexcept>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::Testing
{

using namespace IntermediateRepresentation;
using namespace StructuredIr;

namespace
{

// A run stops by this exception when the trace is full or the run goes wrong.
struct Stop {
    // Empty when the trace is full, which counts as a normal end. Any text makes the trace differ
    // from that of a good run.
    std::string Failure;
};

// True is -1, all bits set, while the condition stream yields 1. Code that consumes a condition
// therefore tests it against 0 and not against one particular true value.
int32_t Bool(bool value)
{
    return value ? -1 : 0;
}

// Keeps the low 32 bits, so that overflow wraps instead of being undefined: 2147483647 + 1 becomes
// -2147483648.
int32_t Wrap(int64_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

class Machine
{
  public:
    Machine(uint32_t seed, size_t maxValues) : conditions_(seed), maxValues_(maxValues) {}

    void Write(int32_t value)
    {
        // The value is recorded before the limit is tested, so with a maxValues of 3 the third
        // Write still lands in the trace and then ends the run.
        trace_.Values.push_back(value);
        if (trace_.Values.size() >= maxValues_)
            throw Stop{};
    }
    int32_t NextCondition() { return conditions_.Next(); }

    // Keeps the values recorded so far even after a failure, which shows how far the run came.
    ExecutionTrace Finish(const std::string &failure)
    {
        trace_.Failure = failure;
        return trace_;
    }

  private:
    ConditionStream conditions_;
    size_t maxValues_;
    ExecutionTrace trace_;
};

// Being noreturn, this lets the default case of Calculate end without a value.
[[noreturn]] void Unsupported(Instruction inst)
{
    throw Stop{"the machine has no instruction " + MemberNames::Of(inst)};
}

// The sources arrive already evaluated, so LogicalAnd and LogicalOr do not short-circuit: a draw
// of a condition inside the second source happens whatever the first one is. A missing source
// makes at() throw std::out_of_range, which is not a Stop and leaves RunBlocks or RunTree as an
// exception.
int32_t Calculate(Machine &machine, Instruction inst, const std::vector<int32_t> &sources)
{
    // The mask drops the bits outside the basic instruction, so variants of one instruction share
    // a case and are all computed on 32-bit integers.
    switch (inst & Instruction::Mask) {
    case Instruction::Add:
        return Wrap(int64_t{sources.at(0)} + sources.at(1));
    case Instruction::AtomicAdd:
        // The sources are ignored, and each evaluation advances the stream. Evaluating an
        // AtomicAdd twice, or skipping one, would shift every later condition of the run.
        return machine.NextCondition();
    case Instruction::LogicalNot:
        return Bool(sources.at(0) == 0);
    case Instruction::LogicalAnd:
        return Bool(sources.at(0) != 0 && sources.at(1) != 0);
    case Instruction::LogicalOr:
        return Bool(sources.at(0) != 0 || sources.at(1) != 0);
    case Instruction::CompareEqual:
        return Bool(sources.at(0) == sources.at(1));
    default:
        Unsupported(inst);
    }
}

class BlockRunner
{
  public:
    BlockRunner(Machine &machine) : machine_(machine) {}

    // There is no step count here. A cycle of blocks ends only through a full trace, so each cycle
    // in the graph needs a Store.
    void Run(BasicBlock *block)
    {
        while (block != nullptr)
            block = RunBlock(block);
    }

  private:
    // The block control goes to next, or null after a Return.
    BasicBlock *RunBlock(BasicBlock *block)
    {
        for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
            Operation *operation = node->AsOperation();
            switch (operation->Inst) {
            case Instruction::Branch:
                return block->Branch();
            case Instruction::BranchIfTrue:
                // Branch() is the successor for a taken branch and Next() the one for falling
                // through. The two conditional cases differ only in which outcome counts as taken.
                return Read(operation->GetSource(0)) != 0 ? block->Branch() : block->Next();
            case Instruction::BranchIfFalse:
                return Read(operation->GetSource(0)) == 0 ? block->Branch() : block->Next();
            case Instruction::Return:
                return nullptr;
            case Instruction::Store:
                // Only the last source is the value. The ones before it are not evaluated.
                machine_.Write(Read(operation->GetSource(operation->SourcesCount() - 1)));
                break;
            case Instruction::Copy:
                registers_[operation->Dest()->Value()] = Read(operation->GetSource(0));
                break;
            default:
                registers_[operation->Dest()->Value()] =
                    Calculate(machine_, operation->Inst, ReadSources(operation));
                break;
            }
        }
        // A block without a closing branch falls through. If it has no next block, the null ends
        // the run just as a Return does.
        return block->Next();
    }

    std::vector<int32_t> ReadSources(const Operation *operation)
    {
        std::vector<int32_t> values;
        for (int index = 0; index < operation->SourcesCount(); index++)
            values.push_back(Read(operation->GetSource(index)));
        return values;
    }

    int32_t Read(const Operand *operand)
    {
        switch (operand->Type()) {
        case OperandType::Constant:
            return operand->Value();
        case OperandType::ConstantBuffer:
            // The buffer's slot plays no part: offset 5 reads 5 * 7 + 3 = 38 in any buffer.
            return ConstantBufferWord(operand->GetCbufOffset());
        case OperandType::Register:
            return registers_[operand->Value()];
        default:
            throw Stop{"the block interpreter reads no operand of type " +
                       MemberNames::Of(operand->Type())};
        }
    }

    Machine &machine_;
    // Indexing the map creates missing entries as 0, which gives unwritten registers their
    // starting value.
    std::map<int32_t, int32_t> registers_;
};

// How a statement ended. Anything but Next travels up through the enclosing ifs until a loop
// handles it or, for Return, until the run is over.
enum class Flow {
    Next,
    Break,
    Continue,
    Return,
};

class TreeRunner
{
  public:
    // Counts nodes over the whole run. It stops loops that store nothing, which the limit on the
    // trace could not end.
    static constexpr long MaxSteps = 1000000;

    TreeRunner(Machine &machine) : machine_(machine) {}

    void Run(AstBlock *mainBlock) { RunChildren(mainBlock); }

  private:
    Flow RunChildren(AstBlock *block)
    {
        // Held per list of children, so an if nested in the body of another cannot change what the
        // outer else sees.
        bool previousIfTaken = true;
        for (IAstNode *node = block->First(); node != nullptr; node = node->Next()) {
            if (++steps_ > MaxSteps)
                throw Stop{"the tree runs without end"};
            const Flow flow = RunNode(node, previousIfTaken);
            if (flow != Flow::Next)
                return flow;
        }
        return Flow::Next;
    }

    Flow RunNode(IAstNode *node, bool &previousIfTaken)
    {
        if (AstBlock *block = node->AsBlock())
            return RunBlock(block, previousIfTaken);
        if (AstAssignment *assignment = node->AsAssignment()) {
            AstOperand *destination = assignment->Destination()->AsOperand();
            if (destination == nullptr)
                throw Stop{"an assignment to something other than an operand"};
            // Locals are told apart by the address of their AstOperand, so a tree must use one and
            // the same object wherever it means the same variable.
            locals_[destination] = Evaluate(assignment->Source());
            return Flow::Next;
        }
        if (AstOperation *operation = node->AsOperation())
            return RunStatement(operation);
        return Flow::Next;
    }

    Flow RunBlock(AstBlock *block, bool &previousIfTaken)
    {
        switch (block->Type()) {
        case AstBlockType::If:
            // The condition is evaluated once and its result kept for the else. Evaluating it
            // again there could draw another value from the stream.
            previousIfTaken = Evaluate(block->Condition()) != 0;
            return previousIfTaken ? RunChildren(block) : Flow::Next;
        case AstBlockType::Else:
            // The if must be the direct previous sibling. With any node between them, the
            // remembered result might not belong to this else.
            if (!FollowsIf(block))
                throw Stop{"an else without its if"};
            return previousIfTaken ? Flow::Next : RunChildren(block);
        case AstBlockType::DoWhile:
            return RunLoop(block);
        default:
            throw Stop{"a block of an unexpected type inside a function"};
        }
    }

    static bool FollowsIf(const AstBlock *block)
    {
        IAstNode *previous = block->Previous();
        return previous != nullptr && previous->AsBlock() != nullptr &&
               previous->AsBlock()->Type() == AstBlockType::If;
    }

    Flow RunLoop(AstBlock *block)
    {
        // The body runs at least once. Continue, like Next, goes on to the condition, Break turns
        // into Next so that it leaves this loop only, and Return is passed on to end the outer
        // loops too.
        do {
            const Flow flow = RunChildren(block);
            if (flow == Flow::Break)
                return Flow::Next;
            if (flow == Flow::Return)
                return flow;
        } while (Evaluate(block->Condition()) != 0);
        return Flow::Next;
    }

    Flow RunStatement(AstOperation *operation)
    {
        switch (operation->Inst) {
        case Instruction::Store:
            machine_.Write(Evaluate(operation->GetSource(operation->SourcesCount() - 1)));
            return Flow::Next;
        case Instruction::Return:
            return Flow::Return;
        case Instruction::LoopBreak:
            return Flow::Break;
        case Instruction::LoopContinue:
            return Flow::Continue;
        case Instruction::Branch:
        case Instruction::BranchIfTrue:
        case Instruction::BranchIfFalse:
            throw Stop{"a goto is left in the tree"};
        default:
            // The result is dropped, but the evaluation still matters: an AtomicAdd whose value
            // nobody uses has to advance the stream here as it does in the block run.
            Evaluate(operation);
            return Flow::Next;
        }
    }

    int32_t Evaluate(IAstNode *node)
    {
        if (node == nullptr)
            throw Stop{"an expression is missing"};
        if (AstOperand *operand = node->AsOperand())
            return Read(operand);
        AstOperation *operation = node->AsOperation();
        if (operation == nullptr)
            throw Stop{"a block or an assignment stands in an expression"};
        // A load addresses a vector and a component where the block form has a single word offset:
        // vector 1, component 1 is 1 * 4 + 1 = 5, the same word as offset 5 there.
        if (operation->Inst == Instruction::Load &&
            operation->StorageKind == StorageKind::ConstantBuffer)
            return ConstantBufferWord(Evaluate(operation->GetSource(2)) * 4 +
                                      Evaluate(operation->GetSource(3)));
        // Sources are evaluated from left to right, which fixes the order in which nested
        // AtomicAdds take their conditions.
        std::vector<int32_t> values;
        for (int index = 0; index < operation->SourcesCount(); index++)
            values.push_back(Evaluate(operation->GetSource(index)));
        return Calculate(machine_, operation->Inst, values);
    }

    int32_t Read(AstOperand *operand)
    {
        switch (operand->Type) {
        case OperandType::Constant:
            return operand->Value;
        case OperandType::LocalVariable:
            return locals_[operand];
        // Reads as 0 to agree with the block run, where a register that was never written is 0.
        case OperandType::Undefined:
            return 0;
        default:
            throw Stop{"the tree interpreter reads no operand of type " +
                       MemberNames::Of(operand->Type)};
        }
    }

    Machine &machine_;
    std::map<const AstOperand *, int32_t> locals_;
    long steps_ = 0;
};

} // namespace

// GoogleTest finds this overload through the namespace of ExecutionTrace and uses it when a
// comparison fails. A failed run prints like "1000 3 (a goto is left in the tree)".
void PrintTo(const ExecutionTrace &trace, std::ostream *stream)
{
    for (int32_t value : trace.Values)
        *stream << value << ' ';
    if (!trace.Failure.empty())
        *stream << "(" << trace.Failure << ")";
}

ExecutionTrace RunBlocks(const std::vector<BasicBlock *> &blocks, uint32_t conditionSeed,
                         size_t maxValues)
{
    Machine machine(conditionSeed, maxValues);
    try {
        // The first block is the entry. An empty list throws std::out_of_range, which the handler
        // for Stop does not catch.
        BlockRunner(machine).Run(blocks.at(0));
    } catch (const Stop &stop) {
        return machine.Finish(stop.Failure);
    }
    return machine.Finish("");
}

ExecutionTrace RunTree(AstBlock *mainBlock, uint32_t conditionSeed, size_t maxValues)
{
    Machine machine(conditionSeed, maxValues);
    try {
        TreeRunner(machine).Run(mainBlock);
    } catch (const Stop &stop) {
        return machine.Finish(stop.Failure);
    }
    return machine.Finish("");
}

} // namespace Corvane::Graphics::Shader::Testing
