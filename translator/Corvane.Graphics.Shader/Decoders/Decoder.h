// The Maxwell decoder: splits guest shader code into functions and basic blocks, resolving
// call targets, jump tables in constant buffer 1 and the pops of SSY, PBK and PCNT tokens, and
// gathers the program's used features and attributes on the way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/BlockArena.h"
#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/Decoders/FunctionBlocks.h"
#include "Corvane.Graphics.Shader/Decoders/MergeType.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"

namespace Corvane::Graphics::Shader::Decoders
{

class Decoder
{
  public:
    // Decodes the code that gpuAccessor supplies from byte startAddress on, which is the
    // code's address 0 (graphics programs start behind their 80-byte header), into the
    // functions reachable from address 0. Sets the indexed-access flags of definitions and
    // reads its stage. Code that cannot be decoded raises a TranslatorException: a branch
    // target that is not a multiple of 8 (ArgumentException) or that lies outside the code or
    // inside the header (ArgumentOutOfRangeException), a block that runs past the end of the
    // code (ArgumentOutOfRangeException). Of a jump table, at most 4096 entries are read; a
    // longer one is cut with a warning to the accessor's log.
    static DecodedProgram Decode(Translation::ShaderDefinitions &definitions,
                                 IGpuAccessor &gpuAccessor, uint64_t startAddress);

    // Whether op always takes its effect: its guard is PT without inversion and, for BRA and
    // EXIT, its condition test is always (0xF).
    static bool IsUnconditional(const InstOp &op);
    // Whether op is a control-flow instruction after which execution never goes on at the next
    // instruction. A CAL never is: execution goes on after the call returns.
    static bool IsUnconditionalBranch(const InstOp &op);

    // The word of instruction index of block, read through the record of its form.
    template <class Record>
    static Record GetOp(const Block &block, size_t index)
    {
        if (index >= block.Ops.size()) {
            throw ArgumentOutOfRangeException(IndexOutsideBlock(block, index));
        }
        return Record(block.Ops[index].Word);
    }

  private:
    // The state of one Decode call.
    struct Context {
        explicit Context(IGpuAccessor &gpuAccessor)
            : AttributeUsage(gpuAccessor), GpuAccessor(gpuAccessor)
        {
        }

        Translation::AttributeUsage AttributeUsage;
        IGpuAccessor &GpuAccessor;
        Translation::FeatureFlags UsedFeatures = Translation::FeatureFlags::None;
        int32_t ConstantBuffer1DataSize = 0;
        uint8_t ClipDistancesWritten = 0;
    };

    // The position of one instruction in a block.
    struct BlockLocation {
        Decoders::Block *Block;
        size_t Index;
    };

    struct JumpTable {
        uint32_t Offset = 0; // bytes into constant buffer 1
        uint32_t Count = 0;  // 0 when the table was not recognised
    };

    Decoder(Translation::ShaderDefinitions &definitions, IGpuAccessor &gpuAccessor,
            uint64_t startAddress);

    DecodedProgram Run();
    DecodedFunction &EnqueueFunction(uint64_t address);
    void DecodeFunction(DecodedFunction &function);
    void FillQueuedBlocks(FunctionBlocks &blocks, DecodedFunction &function);
    // Fills block up to the first filled block above it, or up to its first branch.
    void FillBlock(const FunctionBlocks &blocks, Block &block);
    // Queues the targets of block's pushes, its callee or branch target and its fall-through.
    void AddEdges(FunctionBlocks &blocks, Block &block, DecodedFunction &function);
    static void AddEdge(Block &from, Block &to);

    uint64_t ReadWord(const Block &block, uint64_t address) const;
    // The target of a branch-like instruction, or the target of a jump-table entry of it,
    // when it lies on an instruction word of the code.
    uint64_t CheckedTarget(const InstOp &op, uint64_t target) const;

    void RecordFeatures(const InstOp &op);
    void SetUserAttributeUses(const InstOp &op);
    void SetAttributeUse(uint32_t offset, bool perPatch, bool isOutput);
    void SetFixedFunctionUse(uint32_t offset, bool isOutput);

    // Finds, for every push of the function's blocks (sorted: all of them, in address order),
    // the BRK, CONT and SYNC instructions that can pop its token, and records each as a sync
    // target of the pop's block with an edge to the push's target (PushPropagation.cpp). Pops
    // found before are not recorded again.
    static void PropagatePushes(const FunctionBlocks &blocks, const std::vector<Block *> &sorted,
                                uint64_t entry);

    // Resolves the BRX instructions of sorted (the function's blocks in address order) that
    // have no targets yet; whether any got targets.
    bool FindBrxTargets(FunctionBlocks &blocks, const std::vector<Block *> &sorted);
    static JumpTable FindBrxTargetRange(Block &block, size_t brxIndex, int indexRegister);
    static std::optional<BlockLocation> FindFirstRegWrite(Block &start, size_t startIndex, int reg);
    static bool WritesToRegister(const InstOp &op, int reg);

    static std::string IndexOutsideBlock(const Block &block, size_t index);

    Translation::ShaderDefinitions &definitions_;
    Context context_;
    // The code from the start address to its end.
    CodeView code_;
    std::vector<std::unique_ptr<DecodedFunction>> functions_;
    std::unordered_map<uint64_t, DecodedFunction *> functionsByAddress_;
    std::deque<DecodedFunction *> functionQueue_;
    // Where the blocks of every function lie; handed over with the program.
    std::unique_ptr<BlockArena> arena_;
    // The flat address maps of FunctionBlocks, one entry per word of the code and one more.
    std::vector<uint32_t> madeAt_;
    std::vector<uint32_t> filledAt_;
    // The instructions of the block FillBlock is reading.
    std::vector<InstOp> blockOps_;
    // Whether the function being decoded holds a BRX, whose jump table is to be searched.
    bool functionHasBrx_ = false;
};

} // namespace Corvane::Graphics::Shader::Decoders
