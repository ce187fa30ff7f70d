/*
 * Turns the instruction words of a shader into functions made of linked basic blocks, and notes on
 * the way which attributes and features the code uses. Decode builds a Decoder for a single Run,
 * which works off a queue of functions that grows as CALs are met. Each function is decoded in
 * rounds: queued blocks are filled or split off filled ones, then BRX jump tables are read for
 * more targets, until a round finds none. The usage gathered in context_ is common to all
 * functions and moves into the finished DecodedProgram.
 */
#include "Corvane.Graphics.Shader/Decoders/Decoder.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "Corvane.Graphics.Shader/Decoders/InstTable.h"
#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/Instructions/CodeLayout.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::Decoders
{

using Instructions::CodeLayout;
using Translation::FeatureFlags;

namespace
{

// Graphics programs start with a header of this size, in front of the code's address 0.
constexpr uint64_t ProgramHeaderSize = 80;

// The most jump-table entries read for one BRX; IMNMX bounds allow a million.
constexpr uint32_t MaxJumpTableEntries = 4096;

// An address relative to the code start, negative ones with a minus sign: "0x1A8", "-0x10".
std::string AddressText(uint64_t address)
{
    // Addresses are unsigned, so one before the code start is a huge value whose top bit is set; 0
    // - address gives its magnitude back. The longest text, a minus sign, 0x and 16 digits, takes
    // 19 characters and fits the buffer.
    const bool negative = static_cast<int64_t>(address) < 0;
    char text[24];
    snprintf(text, sizeof text, "%s0x%llX", negative ? "-" : "",
             static_cast<unsigned long long>(negative ? 0 - address : address));
    return text;
}

std::string Quoted(uint64_t address)
{
    return TranslatorException::Quote(AddressText(address));
}

bool IsPush(InstName name)
{
    return name == InstName::Ssy || name == InstName::Pbk || name == InstName::Pcnt;
}

// The attribute words an ALD, AST or IPA reads or writes.
struct AttributeAccess {
    uint32_t Offset; // bytes
    uint32_t Count;  // consecutive words
    bool PerPatch;
    bool IsOutput;
    // Addressed through a register: any user attribute of its direction.
    bool Indexed;
};

// ALD and AST: an offset of 0 with an index register other than RZ addresses the user
// attributes through the register.
template <class Record>
AttributeAccess LoadOrStoreAccess(Record access, bool isOutput)
{
    // With RZ as index register, an offset of 0 is a plain access to word 0 and goes through the
    // ordinary word loop.
    const bool indexed =
        access.Offset() == 0 && !access.P() && access.SrcA() != Register::ZeroIndex;
    // The size field holds the word count less one: a field of 3 means four words.
    return {access.Offset(), access.Size() + 1, access.P(), isOutput, indexed};
}

AttributeAccess ReadAttributeAccess(const InstOp &op)
{
    switch (op.Name) {
    case InstName::Ald: {
        const Instructions::InstAld load(op.Word);
        return LoadOrStoreAccess(load, load.O());
    }
    case InstName::Ast:
        return LoadOrStoreAccess(Instructions::InstAst(op.Word), true);
    default: {
        // Only IPA gets here, since RecordFeatures passes on no other names. It reads one word,
        // always an input and not per patch.
        const Instructions::InstIpa interpolation(op.Word);
        return {interpolation.Offset(), 1, false, false, interpolation.Idx()};
    }
    }
}

} // namespace

DecodedProgram Decoder::Decode(Translation::ShaderDefinitions &definitions,
                               IGpuAccessor &gpuAccessor, uint64_t startAddress)
{
    // The Decoder lives for this one expression. Run moves the arena and the functions out of it,
    // so it can't be run a second time.
    return Decoder(definitions, gpuAccessor, startAddress).Run();
}

bool Decoder::IsUnconditional(const InstOp &op)
{
    // BRA and EXIT carry a condition test in their low five bits, and a value other than 0xF there
    // makes them conditional whatever their predicate is.
    const bool hasConditionTest = op.Name == InstName::Bra || op.Name == InstName::Exit;
    if (hasConditionTest && (op.Word & 0x1F) != 0xF) {
        return false;
    }
    if (static_cast<int>(op.Word >> 16 & 7) != Register::PredicateTrueIndex) {
        return false;
    }
    // Bit 19 inverts the predicate. The true predicate inverted means the instruction does not
    // execute, so that form is not unconditional either.
    return (op.Word >> 19 & 1) == 0;
}

bool Decoder::IsUnconditionalBranch(const InstOp &op)
{
    // A CAL comes back to the instruction after it, so even an unconditional one leaves its block
    // with a fall-through.
    return op.Name != InstName::Cal && IsUnconditional(op) && HasFlag(op.Props, InstProps::Bra);
}

std::string Decoder::IndexOutsideBlock(const Block &block, size_t index)
{
    return "The instruction index " + TranslatorException::Quote(std::to_string(index)) +
           " lies outside the block at " + Quoted(block.Address) + ", which holds " +
           std::to_string(block.Ops.size()) + " instructions.";
}

Decoder::Decoder(Translation::ShaderDefinitions &definitions, IGpuAccessor &gpuAccessor,
                 uint64_t startAddress)
    : definitions_(definitions), context_(gpuAccessor),
      // One run of words from the start to the end of the code serves every block.
      code_(gpuAccessor.GetCode(startAddress, static_cast<int>(CodeLayout::WordSize))),
      arena_(std::make_unique<BlockArena>()), madeAt_(code_.WordCount() + 1),
      filledAt_(code_.WordCount() + 1)
{
}

DecodedProgram Decoder::Run()
{
    // The main function is queued first, which makes it the front of functions_, where
    // DecodedProgram::MainFunction looks for it.
    EnqueueFunction(0);
    while (!functionQueue_.empty()) {
        // DecodeFunction may append to the queue, so the entry is taken off before the call; the
        // function itself is owned by functions_ and stays put.
        DecodedFunction &function = *functionQueue_.front();
        functionQueue_.pop_front();
        DecodeFunction(function);
    }
    return DecodedProgram(std::move(arena_), std::move(functions_),
                          std::move(context_.AttributeUsage), context_.UsedFeatures,
                          context_.ConstantBuffer1DataSize, context_.ClipDistancesWritten);
}

DecodedFunction &Decoder::EnqueueFunction(uint64_t address)
{
    // One function exists per entry address. A second CAL to it, or a recursive one, gets the same
    // object and queues nothing, which keeps the queue finite.
    const auto known = functionsByAddress_.find(address);
    if (known != functionsByAddress_.end()) {
        return *known->second;
    }
    DecodedFunction &function =
        *functions_.emplace_back(std::make_unique<DecodedFunction>(address));
    functionsByAddress_.emplace(address, &function);
    functionQueue_.push_back(&function);
    return function;
}

void Decoder::DecodeFunction(DecodedFunction &function)
{
    // The loop below ends because a BRX whose table was read has gained successors, and
    // FindBrxTargets passes over such a block in later rounds.
    FunctionBlocks blocks(*arena_, madeAt_, filledAt_);
    functionHasBrx_ = false;
    blocks.GetBlock(function.Address);
    std::vector<Block *> sorted;
    do {
        FillQueuedBlocks(blocks, function);
        // Finding jump-table targets only queues blocks, so one sorting serves both.
        sorted = blocks.Sorted();
        PropagatePushes(blocks, sorted, function.Address);
    } while (FindBrxTargets(blocks, sorted));
    function.SetBlocks(blocks.Release(std::move(sorted)));
}

// A new block that starts inside a filled one splits it; any other grows up to the next filled
// block.
void Decoder::FillQueuedBlocks(FunctionBlocks &blocks, DecodedFunction &function)
{
    while (Block *block = blocks.TakeQueued()) {
        TranslationBudget::ChargeBlock();
        // The address lies in code that is already decoded, so the block takes over the tail of
        // the one holding it. Split hands over the successors too, hence no AddEdges here.
        if (Block *containing = blocks.FilledAt(block->Address)) {
            if (containing->Address == block->Address) {
                throw InvalidOperationException("Found duplicate block address on the list.");
            }
            containing->Split(*block);
            // From now on the moved words must lead to the new block, or a later target among them
            // would split the wrong one.
            blocks.MarkFilled(*block);
            continue;
        }
        FillBlock(blocks, *block);
        // Marking comes after filling, because FillBlock stops at the first word that belongs to a
        // filled block.
        blocks.MarkFilled(*block);
        if (!block->Ops.empty()) {
            AddEdges(blocks, *block, function);
        }
    }
}

// The instructions gather in a list kept from block to block, so that each block's own list is
// made once at its size rather than grown step by step. No filled block covers the block's
// address, so the first filled word above it is the start of the next filled block.
void Decoder::FillBlock(const FunctionBlocks &blocks, Block &block)
{
    std::vector<InstOp> &ops = blockOps_;
    ops.clear();
    uint64_t address = block.Address;
    while (blocks.FilledAt(address) == nullptr) {
        // Control words are stepped over without being decoded, but they count towards EndAddress.
        if (CodeLayout::IsControlWord(address)) {
            address += CodeLayout::WordSize;
            continue;
        }
        TranslationBudget::ChargeInstruction();
        const InstOp op = InstTable::GetOp(address, ReadWord(block, address));
        RecordFeatures(op);
        if (IsPush(op.Name)) {
            // Instructions are met in rising address order, so PushOps is sorted as well, and
            // Split relies on that to cut it at one point.
            block.PushOps.push_back(std::make_unique<PushOpInfo>(op));
        }
        ops.push_back(op);
        functionHasBrx_ = functionHasBrx_ || op.Name == InstName::Brx;
        address += CodeLayout::WordSize;
        // Any instruction flagged Bra closes the block, conditional or not; AddEdges then decides
        // from it where control can go. Without such an instruction the block ends where the next
        // filled one starts.
        if (HasFlag(op.Props, InstProps::Bra)) {
            break;
        }
    }
    block.Ops.assign(ops.begin(), ops.end());
    block.EndAddress = address;
}

void Decoder::AddEdges(FunctionBlocks &blocks, Block &block, DecodedFunction &function)
{
    for (const auto &push : block.PushOps) {
        // The target of a push gets a block, so that its code is decoded, but no edge: the push
        // itself does not jump there.
        blocks.GetBlock(CheckedTarget(push->Op, push->Op.GetAbsoluteAddress()));
    }
    const InstOp last = block.GetLastOp();
    const bool fallsThrough = !IsUnconditionalBranch(last);
    // The taken target and the fall-through: room for both at once.
    block.Successors.reserve(block.Successors.size() + (last.Name == InstName::Bra) + fallsThrough);
    if (last.Name == InstName::Cal) {
        // A call is recorded between functions and not as a block edge, so the callee's code stays
        // out of this function.
        EnqueueFunction(CheckedTarget(last, last.GetAbsoluteAddress())).AddCaller(function);
    } else if (last.Name == InstName::Bra) {
        AddEdge(block, blocks.GetBlock(CheckedTarget(last, last.GetAbsoluteAddress())));
    }
    if (fallsThrough) {
        Block &next = blocks.GetBlock(block.EndAddress);
        // The fall-through goes to the front, ahead of the taken target added above. A conditional
        // BRA at 0x48 to 0x80 ends its block at 0x50 and gives the successors 0x50, 0x80. If the
        // target is the next instruction itself, that block is listed twice.
        block.Successors.insert(block.Successors.begin(), &next);
        next.Predecessors.push_back(&block);
    }
}

void Decoder::AddEdge(Block &from, Block &to)
{
    from.Successors.push_back(&to);
    to.Predecessors.push_back(&from);
}

uint64_t Decoder::ReadWord(const Block &block, uint64_t address) const
{
    const uint64_t index = address / CodeLayout::WordSize;
    // Code that does not end in a branch would otherwise be read beyond its last word; here
    // decoding stops with an exception that names the block.
    if (index >= code_.WordCount()) {
        throw ArgumentOutOfRangeException(
            "The block at " + Quoted(block.Address) + " runs past the end of the code (" +
            std::to_string(code_.WordCount() * CodeLayout::WordSize) + " bytes).");
    }
    return code_.Word(index);
}

uint64_t Decoder::CheckedTarget(const InstOp &op, uint64_t target) const
{
    const uint64_t codeSize = code_.WordCount() * CodeLayout::WordSize;
    const auto what = [&] {
        return "The branch target " + Quoted(target) + " of the instruction at " +
               Quoted(op.Address);
    };
    if (target % CodeLayout::WordSize != 0) {
        throw ArgumentException(what() + " is not a multiple of 8.");
    }
    // A target before the code start has wrapped to a huge unsigned value. Outside compute, -0x50
    // is 80 bytes back and still reported as inside the header, while -0x58 drops to the range
    // check below and is reported as outside the code.
    const bool beforeCode = static_cast<int64_t>(target) < 0;
    if (beforeCode && definitions_.Stage() != ShaderStage::Compute &&
        0 - target <= ProgramHeaderSize) {
        throw ArgumentOutOfRangeException(what() + " lies inside the program header.");
    }
    // A target equal to the code size is refused too, as no word starts there.
    if (target >= codeSize) {
        throw ArgumentOutOfRangeException(what() + " lies outside the code (" +
                                          std::to_string(codeSize) + " bytes).");
    }
    return target;
}

void Decoder::RecordFeatures(const InstOp &op)
{
    // This test stands apart from the switch because the flag depends on the encoding: one
    // instruction can add both Bindless and a feature chosen by name.
    if (HasFlag(op.Props, InstProps::TexB)) {
        context_.UsedFeatures |= FeatureFlags::Bindless;
    }
    switch (op.Name) {
    case InstName::Ald:
    case InstName::Ast:
    case InstName::Ipa:
        SetUserAttributeUses(op);
        break;
    case InstName::Atom:
    case InstName::AtomCas:
    case InstName::Red:
    case InstName::Stg:
    case InstName::SuatomB:
    case InstName::Suatom:
    case InstName::SuatomB2:
    case InstName::SuatomCasB:
    case InstName::SuatomCas:
    case InstName::SuredB:
    case InstName::Sured:
    case InstName::SustDB:
    case InstName::SustD:
    case InstName::SustB:
    case InstName::Sust:
        context_.UsedFeatures |= FeatureFlags::Store;
        break;
    case InstName::Atoms:
    case InstName::AtomsCas:
    case InstName::Lds:
    case InstName::Sts:
        context_.UsedFeatures |= FeatureFlags::SharedMemory;
        break;
    case InstName::Ldl:
    case InstName::Stl:
        context_.UsedFeatures |= FeatureFlags::LocalMemory;
        break;
    case InstName::Shfl:
        context_.UsedFeatures |= FeatureFlags::Shuffle;
        break;
    default:
        break;
    }
}

void Decoder::SetUserAttributeUses(const InstOp &op)
{
    const AttributeAccess access = ReadAttributeAccess(op);
    if (access.Indexed) {
        // The register's value is unknown here, so every user attribute of that direction counts
        // as used. The flag in definitions_ reaches the caller's own object, not just the decoded
        // program.
        if (access.IsOutput) {
            context_.AttributeUsage.SetAllOutputUserAttributes();
            definitions_.SetIndexedOutputAccess(true);
        } else {
            context_.AttributeUsage.SetAllInputUserAttributes();
            definitions_.SetIndexedInputAccess(true);
        }
        return;
    }
    // Each word is classified on its own, since one access can span several. Four words from 0x80
    // give 0x80, 0x84, 0x88 and 0x8C.
    for (uint32_t component = 0; component < access.Count; component++) {
        const uint32_t offset = access.Offset + 4 * component;
        SetAttributeUse(offset, access.PerPatch, access.IsOutput);
        SetFixedFunctionUse(offset, access.IsOutput);
    }
}
void Decoder::SetAttributeUse(uint32_t offset, bool perPatch, bool isOutput)
{
    Translation::AttributeUsage &usage = context_.AttributeUsage;
    if (!perPatch && offset >= 0x80 && offset <= 0x27F) {
        // An attribute takes 16 bytes, so the range yields indices 0 to 31 and the shift below
        // stays within 32 bits. Input offset 0x9C is 0x1C into the range: attribute 1, component
        // 3. For outputs the component is not kept.
        const int index = static_cast<int>(offset - 0x80) / 16;
        if (isOutput) {
            usage.UsedOutputAttributes |= 1u << index;
        } else {
            usage.SetInputUserAttribute(index, static_cast<int>(offset - 0x80) / 4 & 3);
        }
    } else if (perPatch && offset >= 0x18 && offset <= 0x1FF) {
        // Per-patch attributes count from 0x18, also 16 bytes each, so offset 0x28 is index 1.
        // Offsets outside both ranges leave no trace in this method.
        const int index = static_cast<int>(offset - 0x18) / 16;
        (isOutput ? usage.UsedOutputAttributesPerPatch : usage.UsedInputAttributesPerPatch)
            .insert(index);
    }
}

void Decoder::SetFixedFunctionUse(uint32_t offset, bool isOutput)
{
    const ShaderStage stage = definitions_.Stage();
    FeatureFlags &features = context_.UsedFeatures;
    // Inputs and outputs share offsets but not meanings, so the input tests end with a return and
    // never reach the output tests.
    if (!isOutput) {
        if ((offset >= 0x280 && offset <= 0x2BF) || offset == 0x2E8 ||
            (offset >= 0x300 && offset <= 0x39F)) {
            features |= FeatureFlags::FixedFuncAttr;
        } else if ((offset == 0x70 || offset == 0x74) && stage == ShaderStage::Fragment) {
            features |= FeatureFlags::FragCoordXY;
        } else if (offset == 0x2F8 && stage == ShaderStage::Vertex) {
            features |= FeatureFlags::InstanceId;
        }
        return;
    }
    if (offset == 0x64 && stage != ShaderStage::Compute && stage != ShaderStage::Fragment) {
        features |= FeatureFlags::RtLayer;
    } else if (offset == 0x68 && stage != ShaderStage::Fragment) {
        features |= FeatureFlags::ViewportIndex;
    } else if (offset == 0x3A0 && stage != ShaderStage::Fragment) {
        features |= FeatureFlags::ViewportMask;
    } else if (offset >= 0x2C0 && offset <= 0x2DC && offset % 4 == 0 &&
               stage >= ShaderStage::Vertex && stage <= ShaderStage::Geometry) {
        // The range holds eight words, one for each bit of the mask. Offset 0x2C8 is word 2 and
        // sets bit 2, which is 0x04.
        context_.ClipDistancesWritten |= static_cast<uint8_t>(1u << (offset - 0x2C0) / 4);
    }
}

bool Decoder::FindBrxTargets(FunctionBlocks &blocks, const std::vector<Block *> &sorted)
{
    if (!functionHasBrx_) {
        return false;
    }
    bool found = false;
    for (Block *block : sorted) {
        const InstOp last = block->GetLastOp();
        // A BRX without targets has just its fall-through, if it has one. More successors mean
        // that an earlier round read its table, and reading it again would add the edges twice.
        if (last.Name != InstName::Brx ||
            block->Successors.size() != (block->HasNext() ? 1u : 0u)) {
            continue;
        }
        const size_t brxIndex = block->Ops.size() - 1;
        JumpTable table = FindBrxTargetRange(*block, brxIndex,
                                             GetOp<Instructions::InstBrx>(*block, brxIndex).SrcA());
        // The bound comes from the shader's immediate, so it is capped before it drives reads
        // through the accessor and the making of blocks.
        if (table.Count > MaxJumpTableEntries) {
            context_.GpuAccessor.Log("The jump table of the BRX at " + Quoted(last.Address) +
                                     " has " + std::to_string(table.Count) +
                                     " entries; only the first " +
                                     std::to_string(MaxJumpTableEntries) + " are used.");
            table.Count = MaxJumpTableEntries;
        }

        const uint64_t base = last.GetAbsoluteAddress();
        std::unordered_set<uint64_t> taken;
        for (uint32_t entry = 0; entry < table.Count; entry++) {
            const uint32_t offset = table.Offset + 4 * entry;
            // The size grows with each entry read, to one past its last byte. Entries at 0x20 to
            // 0x34 bring it to at least 0x38.
            context_.ConstantBuffer1DataSize =
                std::max(context_.ConstantBuffer1DataSize, static_cast<int32_t>(offset + 4));
            const uint64_t address =
                base + context_.GpuAccessor.ConstantBuffer1Read(static_cast<int>(offset));
            // Several entries often lead to the same code, such as a default case. Only the first
            // adds an edge, so neither edge list gets duplicates from the table.
            if (taken.insert(address).second) {
                AddEdge(*block, blocks.GetBlock(CheckedTarget(last, address)));
            }
        }
        // A table with entries has added at least one edge, so another round is due to fill the
        // blocks it may have queued. An unrecognized pattern has a count of 0 and asks for none.
        found = found || table.Count != 0;
    }
    return found;
}

// The jump table of a BRX as the compiler lays it out: the index clamped by an unsigned IMNMX
// with an immediate bound, shifted left by 2 and used as the address of an LDC from constant
// buffer 1.
Decoder::JumpTable Decoder::FindBrxTargetRange(Block &block, size_t brxIndex, int indexRegister)
{
    // The pattern is matched backwards from the BRX. Each search starts at the instruction found
    // last and looks for the write of the register it reads; a step that does not fit returns an
    // empty table, which leaves the BRX without targets.
    const auto ldc = FindFirstRegWrite(block, brxIndex, indexRegister);
    if (!ldc || ldc->Block->Ops[ldc->Index].Name != InstName::Ldc) {
        return {};
    }
    const auto load = GetOp<Instructions::InstLdc>(*ldc->Block, ldc->Index);
    // Other slots are refused because FindBrxTargets reads the entries through
    // ConstantBuffer1Read.
    if (load.Slot() != 1 || load.AddressMode() != 0) {
        return {};
    }

    const auto shl = FindFirstRegWrite(*ldc->Block, ldc->Index, load.SrcA());
    if (!shl) {
        return {};
    }
    const InstOp &shlOp = shl->Block->Ops[shl->Index];
    if (shlOp.Name != InstName::Shl || !HasFlag(shlOp.Props, InstProps::Ib)) {
        return {};
    }
    const auto shift = GetOp<Instructions::InstShlI>(*shl->Block, shl->Index);
    // Entries are four bytes wide, so only a shift by 2 turns an index into the byte offset of its
    // entry.
    if (shift.Imm20() != 2) {
        return {};
    }

    const auto imnmx = FindFirstRegWrite(*shl->Block, shl->Index, shift.SrcA());
    if (!imnmx) {
        return {};
    }
    const InstOp &imnmxOp = imnmx->Block->Ops[imnmx->Index];
    if (imnmxOp.Name != InstName::Imnmx || !HasFlag(imnmxOp.Props, InstProps::Ib)) {
        return {};
    }
    const auto clamp = GetOp<Instructions::InstImnmxI>(*imnmx->Block, imnmx->Index);
    // With the true predicate, not inverted, IMNMX takes the minimum, and comparing unsigned makes
    // the immediate an upper bound for every index.
    if (clamp.Signed() || clamp.SrcPred() != Register::PredicateTrueIndex || clamp.SrcPredInv()) {
        return {};
    }
    // The bound is itself a valid index, hence the one more: a clamp to 5 with a load offset of
    // 0x20 gives six entries, at 0x20 to 0x34.
    return {load.Offset(), clamp.Imm20() + 1};
}

// The last instruction before startIndex of start, or of the blocks before it (breadth first
// over the predecessors, each block once), that writes general register reg.
std::optional<Decoder::BlockLocation> Decoder::FindFirstRegWrite(Block &start, size_t startIndex,
                                                                 int reg)
{
    // A location's Index is exclusive: the scan begins with the instruction before it.
    // Predecessors are queued with their full size and so are searched from their last
    // instruction.
    std::deque<BlockLocation> queue = {{&start, startIndex}};
    // Start counts as visited, so a loop back to it does not search it again and the walk ends
    // even in cyclic code.
    std::unordered_set<const Block *> visited = {&start};
    while (!queue.empty()) {
        TranslationBudget::Step();
        const BlockLocation location = queue.front();
        queue.pop_front();
        // The test comes before the decrement, so index 0 is still examined and an empty block is
        // passed over without wrapping.
        for (size_t index = location.Index; index-- > 0;) {
            if (WritesToRegister(location.Block->Ops[index], reg)) {
                return BlockLocation{location.Block, index};
            }
        }
        for (Block *predecessor : location.Block->Predecessors) {
            if (visited.insert(predecessor).second) {
                queue.push_back({predecessor, predecessor->Ops.size()});
            }
        }
    }
    return std::nullopt;
}

bool Decoder::WritesToRegister(const InstOp &op, int reg)
{
    const bool writesDest2 = HasFlag(op.Props, InstProps::Rd2);
    if (!HasFlag(op.Props, InstProps::Rd) && !writesDest2) {
        return false;
    }
    const auto field = [&](int shift) { return static_cast<int>(op.Word >> shift & 0xFF); };
    // The first destination sits in bits 0 to 7 and the second in bits 28 to 35, which are
    // compared only for instructions flagged Rd2.
    return (writesDest2 && field(28) == reg) || field(0) == reg;
}

} // namespace Corvane::Graphics::Shader::Decoders
