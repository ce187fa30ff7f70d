// The generators of the Instructions table for barriers and subgroup operations: ballot, vote,
// shuffle and the lane-selected add.
#include <stdint.h>

#include <array>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/InstructionHelpers.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::IoVariable;
using StructuredIr::AstOperation;

namespace
{

// AcquireRelease and WorkgroupMemory.
constexpr uint32_t BarrierSemantics = 0x108;

// A barrier of the workgroup's invocations. In a tessellation control shader the invocations
// are the patch's, whose output writes the barrier orders by itself: Vulkan's GLSL450 memory
// model allows no workgroup memory scope there, so the memory scope is the invocation's and
// there are no memory semantics.
void EmitControlBarrier(CodeGenContext &context)
{
    const bool patch = context.Definitions.Stage() == ShaderStage::TessellationControl;
    context.ControlBarrier(ConstantU32(context, ScopeWorkgroup),
                           ConstantU32(context, patch ? ScopeInvocation : ScopeWorkgroup),
                           ConstantU32(context, patch ? 0 : BarrierSemantics));
}

} // namespace

// A barrier that some invocations never reach can hang the workgroup, so the instruction is
// emitted only where that cannot happen or where the host tolerates it. In every other place the
// operation leaves no instruction behind.
OperationResult Instructions::GenerateBarrier(CodeGenContext &context, AstOperation &)
{
    // CurrentFunction can be null, so that test has to come first. The block must be both the
    // function's main block and of type Main, which rules out barriers nested in conditions or
    // loops.
    const bool inMainBlock = context.CurrentFunction != nullptr &&
                             context.CurrentBlock == context.CurrentFunction->MainBlock() &&
                             context.CurrentBlock->Type() == StructuredIr::AstBlockType::Main;
    // Host support for divergence settles the question alone. Otherwise all three conditions must
    // hold: the outermost block, no return emitted yet and the main function, since an earlier
    // return or a call from a branch could leave some invocations behind.
    if (context.HostCapabilities.SupportsShaderBarrierDivergence ||
        (inMainBlock && !context.HasReturned && context.IsMainFunction))
        EmitControlBarrier(context);
    // A barrier has no value, so the result is Invalid whether or not it was emitted.
    return OperationResult::Invalid();
}

// The host's ballot is a vector of four 32-bit words with one bit per invocation, and
// operation.Index picks the word. Index 0 gives lanes 0 to 31, index 1 gives lanes 32 to 63.
OperationResult Instructions::GenerateBallot(CodeGenContext &context, AstOperation &operation)
{
    Vantor::Instruction *predicate = context.Get(AggregateType::Bool, operation.GetSource(0));
    Vantor::Instruction *mask = context.GroupNonUniformBallot(
        context.TypeVector(context.TypeU32(), 4), ConstantU32(context, ScopeSubgroup), predicate);
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::U32, context.CompositeExtract(context.TypeU32(), mask, component)};
}

// One body serves each vote whose module method takes a result type, a scope and a predicate. The
// caller passes that method as builder, and it is invoked on the context itself.
OperationResult Instructions::GenerateVote(
    CodeGenContext &context, AstOperation &operation,
    Vantor::Instruction *(Vantor::Module::*builder)(Vantor::Instruction *, Vantor::Instruction *,
                                                    Vantor::Instruction *))
{
    Vantor::Instruction *predicate = context.Get(AggregateType::Bool, operation.GetSource(0));
    return {AggregateType::Bool,
            (context.*builder)(context.TypeBool(), ConstantU32(context, ScopeSubgroup), predicate)};
}

// As in GenerateVote, the caller chooses the instruction through builder, here with a value and a
// lane operand. The result type has to match the value's type, so both are 32-bit floats, while
// the lane is read as an unsigned integer.
OperationResult Instructions::GenerateShuffle(
    CodeGenContext &context, AstOperation &operation,
    Vantor::Instruction *(Vantor::Module::*builder)(Vantor::Instruction *, Vantor::Instruction *,
                                                    Vantor::Instruction *, Vantor::Instruction *))
{
    Vantor::Instruction *value = context.Get(AggregateType::FP32, operation.GetSource(0));
    Vantor::Instruction *lane = context.Get(AggregateType::U32, operation.GetSource(1));
    return {AggregateType::FP32,
            (context.*builder)(context.TypeFloat(32), ConstantU32(context, ScopeSubgroup), value,
                               lane)};
}

// Computes x * xFactor + y * yFactor, with both factors chosen by the two mask bits that belong to
// this invocation's place in its group of four. With mask 0xE4 and lane 6, the place is 2, the
// shift is 4 and the selector is 2, so the factors are 1 and -1 and the result is x - y.
OperationResult Instructions::GenerateSwizzleAdd(CodeGenContext &context, AstOperation &operation)
{
    Vantor::Instruction *floatType = context.TypeFloat(32);
    Vantor::Instruction *u32 = context.TypeU32();
    Vantor::Instruction *x = context.Get(AggregateType::FP32, operation.GetSource(0));
    Vantor::Instruction *y = context.Get(AggregateType::FP32, operation.GetSource(1));
    Vantor::Instruction *mask = context.Get(AggregateType::U32, operation.GetSource(2));

    Vantor::Instruction *vectorType = context.TypeVector(floatType, 4);
    // The factor tables are constant composites, which lets a selector known only at run time
    // index them instead of branching over four cases.
    auto constantVector = [&](std::array<float, 4> values) {
        std::array<Vantor::Instruction *, 4> constituents;
        for (size_t index = 0; index < values.size(); ++index)
            constituents[index] = ConstantFloat(context, values[index]);
        return context.ConstantComposite(vectorType, constituents);
    };
    // Per two-bit selector: the factors of x and of y (add, subtract, reverse subtract, move).
    Vantor::Instruction *xFactors = constantVector({1.0f, -1.0f, 1.0f, 0.0f});
    Vantor::Instruction *yFactors = constantVector({1.0f, 1.0f, -1.0f, 1.0f});

    Vantor::Instruction *lane = GetScalarInput(context, IoVariable::SubgroupLaneId);
    // The low two bits of the lane are its place in the group; doubling them gives the position of
    // its two-bit selector: 0, 2, 4 or 6.
    Vantor::Instruction *shift = context.ShiftLeftLogical(
        u32, context.BitwiseAnd(u32, lane, ConstantU32(context, 3)), ConstantU32(context, 1));
    // Masking with 3 also keeps the selector between 0 and 3. The dynamic extracts below depend on
    // that, because an index past the vector's end gives an undefined value.
    Vantor::Instruction *selector = context.BitwiseAnd(
        u32, context.ShiftRightLogical(u32, mask, shift), ConstantU32(context, 3));
    Vantor::Instruction *xFactor = context.VectorExtractDynamic(floatType, xFactors, selector);
    Vantor::Instruction *yFactor = context.VectorExtractDynamic(floatType, yFactors, selector);
    Vantor::Instruction *result = context.FAdd(floatType, context.FMul(floatType, x, xFactor),
                                               context.FMul(floatType, y, yFactor));
    return {AggregateType::FP32, result};
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
