/*
 * Holds the finished decoding and answers questions about it: which function starts at an address,
 * what the program reads and writes, and whether its calls recurse. The address index built by the
 * constructor serves the recursion search, which resolves each CAL target through it.
 */
#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"

#include <unordered_map>

#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::Decoders
{

DecodedProgram::DecodedProgram(std::unique_ptr<BlockArena> arena,
                               std::vector<std::unique_ptr<DecodedFunction>> functions,
                               Translation::AttributeUsage attributeUsage,
                               Translation::FeatureFlags usedFeatures,
                               int32_t constantBuffer1DataSize, uint8_t clipDistancesWritten)
    : AttributeUsage(std::move(attributeUsage)), UsedFeatures(usedFeatures),
      ConstantBuffer1DataSize(constantBuffer1DataSize), ClipDistancesWritten(clipDistancesWritten),
      arena_(std::move(arena)), functions_(std::move(functions))
{
    // The index is built from the member because the parameter was moved from above. It points at
    // the heap objects, so it stays valid when the program is moved.
    for (const auto &function : functions_) {
        functionsByAddress_.emplace(function->Address, function.get());
    }
}

DecodedFunction *DecodedProgram::GetFunctionByAddress(uint64_t address) const
{
    const auto function = functionsByAddress_.find(address);
    return function == functionsByAddress_.end() ? nullptr : function->second;
}

Translation::IoUsage DecodedProgram::GetIoUsage() const
{
    return {UsedFeatures, ClipDistancesWritten, AttributeUsage.UsedOutputAttributes};
}

// A depth-first walk over the calls with a stack of its own: a call to a function whose walk
// has not finished (one on the stack) closes a cycle.
std::optional<InstOp> DecodedProgram::FindRecursiveCall() const
{
    enum class Walk { Started, Finished };
    struct Frame {
        const DecodedFunction *Function;
        size_t NextBlock;
    };
    std::unordered_map<const DecodedFunction *, Walk> walks;
    for (const auto &root : functions_) {
        // A function already walked from an earlier root is not walked again, so each block is
        // looked at once at most.
        if (root->Type != DecodedFunctionKind::User || walks.contains(root.get()))
            continue;
        std::vector<Frame> stack{{root.get(), 0}};
        walks[root.get()] = Walk::Started;
        while (!stack.empty()) {
            TranslationBudget::Step();
            Frame &frame = stack.back();
            const auto &blocks = frame.Function->Blocks();
            if (frame.NextBlock == blocks.size()) {
                walks[frame.Function] = Walk::Finished;
                stack.pop_back();
                continue;
            }
            // Only the last instruction needs a look, as a CAL ends its block. NextBlock advances
            // before the push_back below, which may move the stack and leave frame dangling.
            const InstOp call = blocks[frame.NextBlock++]->GetLastOp();
            if (call.Name != InstName::Cal)
                continue;
            const DecodedFunction *callee = GetFunctionByAddress(call.GetAbsoluteAddress());
            if (callee == nullptr || callee->Type != DecodedFunctionKind::User)
                continue;
            const auto walk = walks.find(callee);
            if (walk != walks.end() && walk->second == Walk::Started)
                return call;
            // A Finished callee was walked without meeting a cycle and is passed over.
            if (walk == walks.end()) {
                walks[callee] = Walk::Started;
                stack.push_back({callee, 0});
            }
        }
    }
    return std::nullopt;
}

} // namespace Corvane::Graphics::Shader::Decoders
