/*
 * Turns the registers through which a guest function communicates into explicit arguments. RunPass
 * notes each block's own reads and writes, then iterates over the graph until the masks settle:
 * writes flow forward from predecessors, needs flow backward from successors. It then inserts
 * copies from arguments at the entry and into arguments before each return, and hands back both
 * register lists. FixupCalls appends those lists to the calls, so it needs them for all functions,
 * indexed by function number. The register order of RegistersOf ties the two sides together.
 */
#include "Corvane.Graphics.Shader/Translation/RegisterUsage.h"

#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::Register;
using Decoders::RegisterType;
using IntermediateRepresentation::BasicBlock;
using IntermediateRepresentation::ControlFlowGraph;
using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using Mask = RegisterUsage::RegisterMask;

namespace
{

// Four words of 64 bits cover registers 0 to 255; word 2, for example, starts at register 128.
constexpr int GeneralWordsCount = 4;

// The register type and the index of bit 0 of a mask word.
Register GetRegTypeAndBaseIndex(int word)
{
    if (word < GeneralWordsCount)
        return {word * 64, RegisterType::GeneralPurpose};
    if (word == Mask::PredicateWord)
        return {0, RegisterType::Predicate};
    return {0, RegisterType::ConditionFlag};
}

// The registers of mask in register order: word by word, lowest bit first.
std::vector<Register> RegistersOf(const Mask &mask)
{
    std::vector<Register> registers;
    for (int word = 0; word < Mask::WordsCount; word++) {
        const Register base = GetRegTypeAndBaseIndex(word);
        // bits & (bits - 1) clears the lowest set bit: word 1 holding 0b101 gives registers 64 and
        // 66.
        for (uint64_t bits = mask.Words[word]; bits != 0; bits &= bits - 1)
            registers.push_back({base.Index + std::countr_zero(bits), base.Type});
    }
    return registers;
}

Mask RegisterMaskOf(const Operand *operand)
{
    if (operand == nullptr || operand->Type() != OperandType::Register)
        return {};
    return RegisterUsage::GetMask(operand->GetRegister());
}

// Copies argument k into the k-th register of mask at the start of block.
std::vector<Register> LoadLocals(BasicBlock *block, const Mask &mask)
{
    std::vector<Register> registers = RegistersOf(mask);
    INode *previous = nullptr;
    for (size_t k = 0; k < registers.size(); k++) {
        Operation *copy = Operation::New(Instruction::Copy, OperandHelper::Register(registers[k]),
                                         {OperandHelper::Argument(static_cast<int>(k))});
        // Adding each copy after the previous one keeps the register order and puts them all ahead
        // of the block's own operations, which may read these registers.
        if (previous == nullptr)
            block->Operations.AddFirst(copy);
        else
            block->Operations.AddAfter(previous, copy);
        previous = copy;
    }
    return registers;
}

// Copies the k-th register of mask into argument firstArgument + k before the block's return.
std::vector<Register> StoreLocals(BasicBlock *block, const Mask &mask, int firstArgument)
{
    std::vector<Register> registers = RegistersOf(mask);
    // The block must end with its return: the copies go in front of the last operation, whatever
    // it is.
    INode *ret = block->GetLastOp();
    for (size_t k = 0; k < registers.size(); k++) {
        block->Operations.AddBefore(
            ret, Operation::New(Instruction::Copy,
                                OperandHelper::Argument(firstArgument + static_cast<int>(k)),
                                {OperandHelper::Register(registers[k])}));
    }
    return registers;
}

// Sets target to value and tells whether that changed it.
bool Update(Mask &target, const Mask &value)
{
    const bool changed = target != value;
    target = value;
    return changed;
}

} // namespace

Mask Mask::All()
{
    Mask mask;
    mask.Words.fill(~uint64_t{0});
    return mask;
}

Mask Mask::operator&(const Mask &other) const
{
    Mask result;
    for (int i = 0; i < WordsCount; i++)
        result.Words[i] = Words[i] & other.Words[i];
    return result;
}

Mask Mask::operator|(const Mask &other) const
{
    Mask result;
    for (int i = 0; i < WordsCount; i++)
        result.Words[i] = Words[i] | other.Words[i];
    return result;
}

Mask Mask::operator~() const
{
    Mask result;
    for (int i = 0; i < WordsCount; i++)
        result.Words[i] = ~Words[i];
    return result;
}

uint64_t Mask::GetMask(int index) const
{
    if (index < 0 || index >= WordsCount)
        throw ArgumentOutOfRangeException("The register mask has no word " +
                                          TranslatorException::Quote(std::to_string(index)) +
                                          " (\"index\").");
    return Words[index];
}

size_t Mask::GetHashCode() const
{
    size_t hash = 0;
    for (uint64_t word : Words)
        hash = hash * 31 + std::hash<uint64_t>{}(word);
    return hash;
}

Mask RegisterUsage::GetMask(Register reg)
{
    Mask mask;
    // Register 70 is bit 6 of word 1; predicates and flags have one word each, so there the index
    // is the bit.
    const uint64_t bit = uint64_t{1} << (reg.Index % 64);
    switch (reg.Type) {
    case RegisterType::GeneralPurpose:
        mask.Words[reg.Index / 64] = bit;
        break;
    case RegisterType::Predicate:
        mask.Words[Mask::PredicateWord] = bit;
        break;
    case RegisterType::ConditionFlag:
        mask.Words[Mask::FlagWord] = bit;
        break;
    }
    return mask;
}

bool RegisterUsage::EndsWithReturn(const BasicBlock *block)
{
    const INode *last = block->GetLastOp();
    const Operation *operation = last == nullptr ? nullptr : last->AsOperation();
    return operation != nullptr && operation->Inst == Instruction::Return;
}

RegisterUsage::FunctionRegisters RegisterUsage::RunPass(const ControlFlowGraph &graph)
{
    const std::vector<BasicBlock *> &blocks = graph.Blocks();
    const std::vector<BasicBlock *> &postOrder = graph.PostOrderBlocks();
    const size_t count = blocks.size();

    // Registers a block reads before writing them, and registers it writes.
    std::vector<Mask> localInputs(count), localOutputs(count);
    for (BasicBlock *block : blocks) {
        Mask &inputs = localInputs[block->Index];
        Mask &outputs = localOutputs[block->Index];
        for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
            // Sources are taken before destinations, so an operation that reads and writes the
            // same register counts it as an input. A read that follows a write in the block is
            // masked out by outputs.
            for (int i = 0; i < node->SourcesCount(); i++)
                inputs |= RegisterMaskOf(node->GetSource(i)) & ~outputs;
            for (int i = 0; i < node->DestsCount(); i++)
                outputs |= RegisterMaskOf(node->GetDest(i));
        }
    }

    // Written on every path from the entry to a block; written on some path up to its end;
    // needed from the caller at its start.
    std::vector<Mask> globalCmnOutputs(count), globalOutputs(count), globalInputs(count);
    Mask allOutputs;
    Mask allCmnOutputs = Mask::All();
    bool firstPass = true;
    bool changed;
    // This settles because globalInputs and globalOutputs only gain registers and, after the first
    // pass, globalCmnOutputs only loses them.
    do {
        changed = false;
        for (auto it = postOrder.rbegin(); it != postOrder.rend(); ++it) {
            BasicBlock *block = *it;
            const int b = block->Index;
            const std::vector<BasicBlock *> &predecessors = block->Predecessors();
            // Nothing runs before a block without predecessors, so its globalCmnOutputs stays
            // empty; its successors pick up its own writes through localOutputs.
            if (predecessors.empty()) {
                if (Update(globalOutputs[b], localOutputs[b])) {
                    allOutputs |= localOutputs[b];
                    changed = true;
                }
                continue;
            }
            const int first = predecessors[0]->Index;
            // What a predecessor has surely written by its end is what was written before it plus
            // its own writes. If one predecessor wrote R1 and R2 and another R1 alone, cmn is R1,
            // outs is both, and R2 becomes an input.
            Mask cmn = localOutputs[first] | globalCmnOutputs[first];
            Mask outs = globalOutputs[first];
            for (size_t i = 1; i < predecessors.size(); i++) {
                const int p = predecessors[i]->Index;
                cmn &= localOutputs[p] | globalCmnOutputs[p];
                outs |= globalOutputs[p];
            }
            // Written on some but not all incoming paths: the caller's value must survive on
            // the paths that do not write it.
            globalInputs[b] |= outs & ~cmn;
            // The masks start empty, so intersecting in the first pass would lose everything;
            // later passes intersect so that the mask can only shrink.
            if (!firstPass)
                cmn &= globalCmnOutputs[b];
            // Narrowed at each return to what is written on the paths that reach it, including the
            // returning block's own writes.
            if (EndsWithReturn(block))
                allCmnOutputs &= cmn | localOutputs[b];
            // Update must run even when changed is already true, which |= ensures and || would
            // not.
            changed |= Update(globalCmnOutputs[b], cmn);
            outs |= localOutputs[b];
            if (Update(globalOutputs[b], globalOutputs[b] | outs)) {
                allOutputs |= outs;
                changed = true;
            }
        }
        // Needs travel from successors to predecessors, so post-order visits successors first,
        // except along loop edges.
        for (BasicBlock *block : postOrder) {
            const int b = block->Index;
            Mask ins = localInputs[b];
            if (block->Next() != nullptr)
                ins |= globalInputs[block->Next()->Index];
            if (block->Branch() != nullptr)
                ins |= globalInputs[block->Branch()->Index];
            // A register already written on every path to this block does not need the caller's
            // value here.
            ins &= ~globalCmnOutputs[b];
            changed |= Update(globalInputs[b], globalInputs[b] | ins);
        }
        firstPass = false;
    } while (changed);

    FunctionRegisters result;
    for (BasicBlock *block : blocks) {
        const int b = block->Index;
        if (block->Predecessors().empty()) {
            // Each return stores every register of allOutputs, so one that some path leaves
            // unwritten must be loaded here, or that return would hand back a value never set. If
            // one return has R0 and R1 written and another only R0, R1 is loaded even when no
            // block reads it.
            std::vector<Register> loaded =
                LoadLocals(block, globalInputs[b] | (allOutputs & ~allCmnOutputs));
            if (result.InArguments.empty())
                result.InArguments = std::move(loaded);
        }
        if (EndsWithReturn(block)) {
            // Outputs are numbered after the inputs: with three inputs, the first output is
            // argument 3. The entry therefore has to come before the returning blocks in blocks,
            // or the input count would still be zero.
            std::vector<Register> stored =
                StoreLocals(block, allOutputs, static_cast<int>(result.InArguments.size()));
            if (result.OutArguments.empty())
                result.OutArguments = std::move(stored);
        }
    }
    return result;
}

void RegisterUsage::FixupCalls(const std::vector<BasicBlock *> &blocks,
                               const std::vector<FunctionRegisters> &functions)
{
    // Arguments are appended without looking for earlier ones, so a call must be processed only
    // once.
    for (BasicBlock *block : blocks) {
        for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
            Operation *operation = node->AsOperation();
            if (operation == nullptr || operation->Inst != Instruction::Call)
                continue;
            const int32_t callee = operation->GetSource(0)->Value();
            if (callee < 0 || static_cast<size_t>(callee) >= functions.size())
                throw IndexOutOfRangeException("The call names function " +
                                               TranslatorException::Quote(std::to_string(callee)) +
                                               ", which the program does not have.");
            const FunctionRegisters &registers = functions[callee];
            std::vector<Operand *> sources;
            // Same order as in LoadLocals, so the k-th register appended here is argument k of the
            // callee.
            for (Register reg : registers.InArguments)
                sources.push_back(OperandHelper::Register(reg));
            operation->AppendSources(sources);
            // The empty first entry is the result slot: guest functions return no value.
            std::vector<Operand *> dests{nullptr};
            for (Register reg : registers.OutArguments)
                dests.push_back(OperandHelper::Register(reg));
            operation->AppendDests(dests);
        }
    }
}

} // namespace Corvane::Graphics::Shader::Translation
