/*
 * Builds the operations that surround a program's own instructions: what runs before the first
 * one, at the entry of a block and before a return. Operations are listed in the order of the
 * calls, so that order is the order of the emitted program. For a stage run as a compute shader,
 * the start drops surplus invocations and sets up local memory, and the return copies results to
 * storage buffers or completes the index range; the start must therefore be emitted first. For
 * fragments, the return applies the discards and then moves registers to the outputs. A context
 * without a translation can still list operations, but whatever needs the translator throws.
 */
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

#include <optional>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"
#include "Corvane.Graphics.Shader/VertexInfoBuffer.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::RegisterType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using IntermediateRepresentation::TextureFlags;
using Insts = EmitterContextInsts;
using Operand = EmitterContext::Operand;

namespace
{

// The vertex information buffer's fields: the counts of vertex shaders, then of geometry
// shaders.
constexpr int VertexInfoVertexCounts = VertexInfoBuffer::VertexCountsField;
constexpr int VertexInfoGeometryCounts = VertexInfoBuffer::GeometryCountsField;

// The set of the buffer textures that a stage run as a compute shader reads its indexes from.
constexpr int VertexAsComputeTextureSet = ResourceReservations::VertexAsComputeTextureSet;

// The index that ends a primitive strip.
constexpr int32_t PrimitiveRestartIndex = -1;

// For each alpha level 0-7, four bits: which pixels of a 2 x 2 quad alpha to coverage keeps.
constexpr uint32_t DitherMasks = 0xFBB99110;

// The colour register that holds the alpha of colour target 0.
constexpr int AlphaRegister = 3;

Operand *Const(int32_t value)
{
    return OperandHelper::Const(value);
}

Operand *Register(int index)
{
    return OperandHelper::Register(index, RegisterType::GeneralPurpose);
}

Operand *LoadInput(EmitterContext &context, IoVariable variable, int component)
{
    // The number of the variable stands in the place where a buffer access passes its binding.
    return Insts::Load(context, StorageKind::Input, static_cast<int>(variable), Const(component));
}

Operand *LoadOutput(EmitterContext &context, IoVariable variable, int component)
{
    return Insts::Load(context, StorageKind::Output, static_cast<int>(variable), Const(component));
}

// Reads one component of a vector member: field picks the member of the buffer at binding,
// component the element of that vector.
Operand *LoadConstant(EmitterContext &context, int binding, int field, int component)
{
    return Insts::Load(context, StorageKind::ConstantBuffer, binding, Const(field),
                       Const(component));
}

// The compare that keeps a fragment of the alpha test, by the graphics state's compare value;
// none for the values that compare nothing.
std::optional<Instruction> AlphaTestInstruction(int32_t compare)
{
    // AlphaTestNever also lands in the default case, where no result means that no test is
    // emitted. PrepareForReturn must therefore deal with it before EmitAlphaTest runs.
    switch (compare) {
    case 2:
        return Instruction::CompareLess;
    case 3:
        return Instruction::CompareEqual;
    case 4:
        return Instruction::CompareLessOrEqual;
    case 5:
        return Instruction::CompareGreater;
    case 6:
        return Instruction::CompareNotEqual;
    case 7:
        return Instruction::CompareGreaterOrEqual;
    default:
        return std::nullopt;
    }
}

// The compare value that no fragment passes; it needs no operands, so it becomes a plain discard.
constexpr int32_t AlphaTestNever = 1;

} // namespace

// Keeps the addresses of the translator context, the resource manager and the program without
// owning them, so all three must outlive this object.
EmitterContext::EmitterContext(TranslatorContext &translatorContext,
                               ResourceManager &resourceManager,
                               const Decoders::DecodedProgram &program, bool vertexAsCompute,
                               bool isNonMainFunction)
    : VertexAsCompute(vertexAsCompute), IsNonMainFunction(isNonMainFunction),
      translatorContext_(&translatorContext), resourceManager_(&resourceManager), program_(&program)
{
}

void EmitterContext::RequireTranslation() const
{
    // One pointer stands for all three, because the constructor above sets them together.
    if (translatorContext_ == nullptr) {
        throw InvalidOperationException(
            "The emitter context builds operations alone and has no translation.");
    }
}

TranslatorContext &EmitterContext::GetTranslatorContext() const
{
    RequireTranslation();
    return *translatorContext_;
}

ResourceManager &EmitterContext::GetResourceManager() const
{
    RequireTranslation();
    return *resourceManager_;
}

const Decoders::DecodedProgram &EmitterContext::Program() const
{
    RequireTranslation();
    return *program_;
}

// Branches keep the instruction they were emitted for, so that a failure of the structuring
// can name it.
Operation *EmitterContext::Add(Operation *operation)
{
    // The list order is the program order, so an operation that computes a value must be added
    // before those that read it.
    operations_.push_back(operation);
    const Instruction inst = operation->Inst;
    // Without a translation there is nowhere to record the origin, and the operation is only
    // listed.
    if (translatorContext_ != nullptr &&
        (inst == Instruction::Branch || inst == Instruction::BranchIfFalse ||
         inst == Instruction::BranchIfTrue))
        translatorContext_->RecordBranchOrigin(operation, CurrentOp);
    return operation;
}

void EmitterContext::FailCurrentInstruction(std::string_view why) const
{
    // The message is the description of CurrentOp, a space, why and a full stop, so why should
    // read as the rest of a sentence without its own full stop.
    throw InvalidOperationException(CurrentOp.Describe() + " " + std::string(why) + ".");
}

// For operations with two results; the pair is handed back so that the caller can go on with both.
std::pair<Operand *, Operand *> EmitterContext::Add(Instruction inst,
                                                    std::pair<Operand *, Operand *> dests,
                                                    std::vector<Operand *> sources)
{
    Add(Operation::New(inst, 0, {dests.first, dests.second}, std::move(sources)));
    return dests;
}

void EmitterContext::AddLabelOperation(Instruction inst, Operand *label)
{
    Add(Operation::New(inst, label, {}));
}

void EmitterContext::AddOperation(Instruction inst)
{
    Add(Operation::New(inst, nullptr, {}));
}

// Emits inst so that a taken branch jumps over it. With BranchIfTrue the condition is the reason
// to skip inst; with BranchIfFalse it is the reason to run it. Each call makes its own label, so
// calls can follow one another.
void EmitterContext::AddSkippable(Instruction branch, Operand *condition, Instruction inst)
{
    Operand *skip = OperandHelper::Label();
    Add(Operation::New(branch, skip, {condition}));
    AddOperation(inst);
    AddLabelOperation(Instruction::MarkLabel, skip);
}

void EmitterContext::EmitStart()
{
    TranslatorContext &translator = GetTranslatorContext();
    // Leaves out both the point size and the compute start; PrepareForReturn likewise leaves the
    // position of a VertexA program alone.
    if (translator.HasFlag(TranslationFlags::VertexA)) {
        return;
    }
    if (translator.Definitions().Stage() == ShaderStage::Vertex) {
        // Gives the output the host's point size before the program's own code runs. A program
        // that stores a point size does so later and replaces this one.
        Operand *pointSize = Insts::Load(*this, StorageKind::ConstantBuffer, SupportBuffer::Binding,
                                         Const(SupportBuffer::PointSizeField));
        Insts::Store(*this, StorageKind::Output, IoVariable::PointSize, nullptr, pointSize);
    }
    if (VertexAsCompute) {
        EmitVertexAsComputeStart();
    }
}

// Invocations past the vertex (or primitive) count or the instance count return at once; the
// others load the indexes their vertex or primitive is fetched with.
void EmitterContext::EmitVertexAsComputeStart()
{
    // Any stage other than vertex takes the geometry path, where x numbers input primitives
    // instead of vertices.
    const bool isVertex = GetTranslatorContext().Definitions().Stage() == ShaderStage::Vertex;
    const int vertexInfo = GetResourceManager().Reservations().VertexInfoConstantBufferBinding;
    const int counts = isVertex ? VertexInfoVertexCounts : VertexInfoGeometryCounts;

    Operand *x = LoadInput(*this, IoVariable::GlobalId, 0);
    Operand *count = LoadConstant(*this, vertexInfo, counts, 0);
    // A dispatch runs whole workgroups, so it can have more invocations than there is work. With a
    // count of 5, x from 0 to 4 jumps over the return and x of 5 or more takes it.
    AddSkippable(Instruction::BranchIfFalse, Insts::ICompareGreaterOrEqualUnsigned(*this, x, count),
                 Instruction::Return);

    Operand *y = LoadInput(*this, IoVariable::GlobalId, 1);
    // The instance count, base vertex and base instance come from the vertex counts for both
    // stages; the index offset is the fourth component of the geometry counts.
    Operand *instanceCount = LoadConstant(*this, vertexInfo, VertexInfoVertexCounts, 1);
    Operand *baseVertex = LoadConstant(*this, vertexInfo, VertexInfoVertexCounts, 2);
    Operand *baseInstance = LoadConstant(*this, vertexInfo, VertexInfoVertexCounts, 3);
    Operand *indexOffset = LoadConstant(*this, vertexInfo, VertexInfoGeometryCounts, 3);
    AddSkippable(Instruction::BranchIfFalse,
                 Insts::ICompareGreaterOrEqualUnsigned(*this, y, instanceCount),
                 Instruction::Return);

    if (isVertex) {
        EmitVertexIndexLoads({baseVertex, baseInstance, indexOffset}, x, y);
    } else {
        EmitTopologyRemapLoads(x);
    }
}

void EmitterContext::EmitVertexIndexLoads(const VertexOffsets &offsets, Operand *x, Operand *y)
{
    const ResourceManager &resources = GetResourceManager();
    Operand *vertexIndex = OperandHelper::Local();
    // The index buffer is read as a buffer texture at the index offset plus x. With an offset of 6
    // and x of 2, texel 8 is fetched; if it holds 5 and the base vertex is 100, the vertex-rate
    // index is 105.
    Insts::TextureSample(
        *this, SamplerType::TextureBuffer, TextureFlags::IntCoords,
        {VertexAsComputeTextureSet, resources.Reservations().IndexBufferTextureBinding}, 1,
        {vertexIndex}, {Insts::IAdd(*this, offsets.IndexOffset, x)});
    Insts::Store(*this, StorageKind::LocalMemory, resources.LocalVertexIndexVertexRateMemoryId(),
                 Insts::IAdd(*this, offsets.BaseVertex, vertexIndex));
    // The instance-rate index needs no fetch: it is the base instance plus y.
    Insts::Store(*this, StorageKind::LocalMemory, resources.LocalVertexIndexInstanceRateMemoryId(),
                 Insts::IAdd(*this, offsets.BaseInstance, y));
}

// Loads the vertex indexes of the invocation's input primitive and starts its output counts.
void EmitterContext::EmitTopologyRemapLoads(Operand *x)
{
    const ResourceManager &resources = GetResourceManager();
    const int vertexCount = InputTopologyExtensions::InputVertexCount(
        GetTranslatorContext().Definitions().InputTopology());
    // Each primitive owns vertexCount consecutive texels. With three vertices, primitive 4 reads
    // texels 12, 13 and 14 into remap entries 0, 1 and 2.
    Operand *base = Insts::IMultiply(*this, x, Const(vertexCount));
    // This loop runs during translation, so the program gets one fetch and one store per vertex
    // and no loop of its own.
    for (int i = 0; i < vertexCount; i++) {
        Operand *vertexIndex = OperandHelper::Local();
        Insts::TextureSample(
            *this, SamplerType::TextureBuffer, TextureFlags::IntCoords,
            {VertexAsComputeTextureSet, resources.Reservations().TopologyRemapBufferTextureBinding},
            1, {vertexIndex}, {Insts::IAdd(*this, base, Const(i))});
        Insts::Store(*this, StorageKind::LocalMemory, resources.LocalTopologyRemapMemoryId(),
                     Const(i), vertexIndex);
    }
    // Both counts must be zero before the program's own code runs. EmitGeometryAsComputeIndexFill
    // later goes on from the index count, so an unset count would make it start at an arbitrary
    // slot.
    Insts::Store(*this, StorageKind::LocalMemory,
                 resources.LocalGeometryOutputVertexCountMemoryId(), Const(0));
    Insts::Store(*this, StorageKind::LocalMemory, resources.LocalGeometryOutputIndexCountMemoryId(),
                 Const(0));
}

EmitterContext::BlockLabel &EmitterContext::EnsureBlockLabel(uint64_t address)
{
    BlockLabel &record = labels_[address];
    // The label is made at the first request, be it a branch to the block or the entry of the
    // block, so forward and backward branches share one operand.
    if (record.Label == nullptr) {
        record.Label = OperandHelper::Label();
    }
    return record;
}

void EmitterContext::EnterBlock(uint64_t address)
{
    const BlockLabel &record = EnsureBlockLabel(address);
    AddLabelOperation(Instruction::MarkLabel, record.Label);
    // A block with a match value starts with a compare. On a mismatch control goes to
    // MismatchTarget, which may begin with a compare of its own, so a chain of blocks can select
    // one target by value.
    if (record.MatchValue != nullptr) {
        // This lookup may add an entry while record is still in use, so labels_ must be a
        // container whose references survive an insertion, as those of std::map do.
        Operand *mismatch = EnsureBlockLabel(record.MismatchTarget).Label;
        Insts::BranchIfFalse(
            *this, mismatch,
            Insts::ICompareEqual(*this, record.MatchValue, Const(record.MatchConstant)));
    }
}

void EmitterContext::PrepareForVertexReturn()
{
    if (!GetTranslatorContext().Definitions().GraphicsState().ViewportTransformDisable) {
        return;
    }
    // Each coordinate becomes value x scale - 1. With a scale of 2/1280, an x of 0 becomes -1, 320
    // becomes -0.5 and 1280 becomes 1.
    Operand *x = LoadOutput(*this, IoVariable::Position, 0);
    Operand *y = LoadOutput(*this, IoVariable::Position, 1);
    Operand *scaleX =
        LoadConstant(*this, SupportBuffer::Binding, SupportBuffer::ViewportInverseField, 0);
    Operand *scaleY =
        LoadConstant(*this, SupportBuffer::Binding, SupportBuffer::ViewportInverseField, 1);
    Operand *minusOne = OperandHelper::ConstF(-1.0f);
    Insts::Store(*this, StorageKind::Output, IoVariable::Position, Const(0),
                 Insts::FPFusedMultiplyAdd(*this, x, scaleX, minusOne, Instruction::FP32));
    Insts::Store(*this, StorageKind::Output, IoVariable::Position, Const(1),
                 Insts::FPFusedMultiplyAdd(*this, y, scaleY, minusOne, Instruction::FP32));
}

// For callers that still need the position from before the change: x and y are copied into locals
// before the outputs are overwritten. They stay null when the position is not changed, so a caller
// must test them before use.
void EmitterContext::PrepareForVertexReturn(Operand *&oldX, Operand *&oldY, Operand *&oldZ)
{
    oldX = nullptr;
    oldY = nullptr;
    oldZ = nullptr;
    if (GetTranslatorContext().Definitions().GraphicsState().ViewportTransformDisable) {
        oldX = OperandHelper::Local();
        Insts::Copy(*this, oldX, LoadOutput(*this, IoVariable::Position, 0));
        oldY = OperandHelper::Local();
        Insts::Copy(*this, oldY, LoadOutput(*this, IoVariable::Position, 1));
    }
    PrepareForVertexReturn();
}

// Emits what has to precede a return, but not the return itself. The result is false only when the
// path already ends in an unconditional discard.
bool EmitterContext::PrepareForReturn()
{
    // Such a function returns to its caller in the middle of the program, where the stage's
    // outputs may not be final yet.
    if (IsNonMainFunction) {
        return true;
    }
    const TranslatorContext &translator = GetTranslatorContext();
    const ShaderDefinitions &definitions = translator.Definitions();
    const ShaderStage stage = definitions.Stage();
    // The position is changed only in the last stage before rasterisation, since an earlier
    // stage's position is input to the next one. Geometry is not in the list because its vertices
    // go out when they are emitted, not at the return.
    if (definitions.LastInVertexPipeline() &&
        (stage == ShaderStage::Vertex || stage == ShaderStage::TessellationEvaluation) &&
        !translator.HasFlag(TranslationFlags::VertexA)) {
        PrepareForVertexReturn();
    } else if (stage == ShaderStage::Fragment) {
        GenerateAlphaToCoverageDitherDiscard();
        if (definitions.OmapDepth()) {
            Insts::Store(*this, StorageKind::Output, IoVariable::FragmentOutputDepth, nullptr,
                         Register(translator.GetDepthRegister()));
        }
        // This holds even when the shader writes no alpha, unlike the compares in EmitAlphaTest.
        // The colour stores are left out because no fragment would reach them.
        if (definitions.GraphicsState().AlphaTestCompare == AlphaTestNever) {
            AddOperation(Instruction::Discard);
            return false;
        }
        EmitAlphaTest();
        EmitColorOutputs();
    }
    // No rasteriser follows a compute shader, so the results have to reach storage buffers before
    // the invocation ends.
    if (VertexAsCompute) {
        if (stage == ShaderStage::Vertex) {
            EmitVertexAsComputeOutputs();
        } else if (stage == ShaderStage::Geometry) {
            EmitGeometryAsComputeIndexFill();
        }
    }
    return true;
}

// Whether the shader writes the alpha of colour target 0.
static bool WritesAlpha(const ShaderDefinitions &definitions)
{
    // Each target has four mask bits, so bit 3 is the fourth component of target 0.
    return (definitions.OmapTargets() & 0x8) != 0;
}

// The fragment goes on when the compare of its alpha with the reference holds.
void EmitterContext::EmitAlphaTest()
{
    const ShaderDefinitions &definitions = GetTranslatorContext().Definitions();
    const GpuGraphicsState &state = definitions.GraphicsState();
    const std::optional<Instruction> compare = AlphaTestInstruction(state.AlphaTestCompare);
    // When target 0 has no alpha, AlphaRegister does not hold one. If target 0 is not written at
    // all, the register belongs to the first target that is, and testing it would discard by the
    // wrong value.
    if (!compare || !WritesAlpha(definitions)) {
        return;
    }
    Operand *passes = OperandHelper::Local();
    // FP32 is a flag joined to the compare to select its floating-point form.
    Add(Operation::New(*compare | Instruction::FP32, passes,
                       {Register(AlphaRegister), OperandHelper::ConstF(state.AlphaTestReference)}));
    AddSkippable(Instruction::BranchIfTrue, passes, Instruction::Discard);
}

// Colour registers are packed: only written targets take four registers, and a target's
// components keep their place within its four.
void EmitterContext::EmitColorOutputs()
{
    // With the mask 0xF0F, target 0 reads registers 0 to 3, target 1 is skipped and target 2 reads
    // registers 4 to 7. With the mask 0x8, alpha alone is written and still comes from register 3.
    const uint32_t mask = GetTranslatorContext().Definitions().OmapTargets();
    int firstRegister = 0;
    for (int target = 0; target < 8; target++) {
        const uint32_t components = mask >> (4 * target) & 0xF;
        for (int component = 0; component < 4; component++) {
            if ((components >> component & 1) != 0) {
                Insts::Store(*this, StorageKind::Output, IoVariable::FragmentOutputColor,
                             Const(target), Const(component), Register(firstRegister + component));
            }
        }
        if (components != 0) {
            firstRegister += 4;
        }
    }
}

// Each invocation writes its outputs to slot (instance x vertex count + vertex) x the words
// per vertex of the vertex output buffer.
void EmitterContext::EmitVertexAsComputeOutputs()
{
    const ResourceManager &resources = GetResourceManager();
    const ResourceReservations &reservations = resources.Reservations();
    const int words = reservations.OutputSizePerInvocation;
    Operand *count = LoadConstant(*this, reservations.VertexInfoConstantBufferBinding,
                                  VertexInfoVertexCounts, 0);
    Operand *x = LoadInput(*this, IoVariable::GlobalId, 0);
    Operand *y = LoadInput(*this, IoVariable::GlobalId, 1);
    // With 3 vertices per instance, instance 2 and vertex 1 give 2 x 3 + 1 = 7; at 8 words per
    // vertex the outputs start at word 56. No two invocations share a slot as long as x stays
    // below the count, which the check at the start ensures.
    Operand *vertex = Insts::IAdd(*this, Insts::IMultiply(*this, y, count), x);
    Operand *base = Insts::IMultiply(*this, vertex, Const(words));
    // Unrolled during translation: the program gets one load and one store for each word, so its
    // length grows with OutputSizePerInvocation.
    for (int i = 0; i < words; i++) {
        Operand *slot = Insts::IAdd(*this, base, Const(i));
        Operand *value = Insts::Load(*this, StorageKind::LocalMemory,
                                     resources.LocalVertexDataMemoryId(), Const(i));
        Insts::Store(*this, StorageKind::StorageBuffer,
                     reservations.VertexOutputStorageBufferBinding, Const(0), slot, value);
    }
}

// Fills the rest of the invocation's index range with the restart index.
void EmitterContext::EmitGeometryAsComputeIndexFill()
{
    const ShaderDefinitions &definitions = GetTranslatorContext().Definitions();
    const ResourceManager &resources = GetResourceManager();
    const ResourceReservations &reservations = resources.Reservations();
    const int stride = definitions.GetGeometryOutputIndexBufferStridePerInstance();
    const int threads = definitions.ThreadsPerInputPrimitive();
    const int indexCount = resources.LocalGeometryOutputIndexCountMemoryId();

    Operand *loop = OperandHelper::Label();
    Operand *done = OperandHelper::Label();
    // A loop in the emitted program, because the number of indexes already written is known only
    // at run time. With a stride of 10 and 7 indexes written, slots 7, 8 and 9 are filled; a full
    // range leaves at the first test. Unfilled slots would keep whatever the buffer held before.
    AddLabelOperation(Instruction::MarkLabel, loop);
    Operand *index = Insts::Load(*this, StorageKind::LocalMemory, indexCount);
    Insts::BranchIfTrue(*this, done,
                        Insts::ICompareGreaterOrEqualUnsigned(*this, index, Const(stride)));
    Operand *x = LoadInput(*this, IoVariable::GlobalId, 0);
    Operand *y = LoadInput(*this, IoVariable::GlobalId, 1);
    Operand *z = LoadInput(*this, IoVariable::GlobalId, 2);
    Operand *count = LoadConstant(*this, reservations.VertexInfoConstantBufferBinding,
                                  VertexInfoVertexCounts, 0);
    Operand *primitive = Insts::IAdd(*this, Insts::IMultiply(*this, y, count), x);
    // Every primitive owns stride x threads slots, divided into one range of stride slots per
    // thread. With a stride of 10 and 2 threads, primitive 3, thread 1 and index 4 give 60 + 10 +
    // 4 = 74.
    Operand *instanceBase = Insts::IMultiply(*this, primitive, Const(stride * threads));
    Operand *threadBase = Insts::IMultiply(*this, z, Const(stride));
    Operand *slot = Insts::IAdd(*this, Insts::IAdd(*this, instanceBase, threadBase), index);
    Insts::Store(*this, StorageKind::StorageBuffer,
                 reservations.GeometryIndexOutputStorageBufferBinding, Const(0), slot,
                 Const(PrimitiveRestartIndex));
    // The count in local memory is also the loop counter: the next pass loads it again, and
    // without this store the loop would not end.
    Insts::Store(*this, StorageKind::LocalMemory, indexCount, Insts::IAdd(*this, index, Const(1)));
    AddLabelOperation(Instruction::Branch, loop);
    AddLabelOperation(Instruction::MarkLabel, done);
}

// The pixel's place in its 2 x 2 quad picks one bit of the mask of its alpha level.
void EmitterContext::GenerateAlphaToCoverageDitherDiscard()
{
    const ShaderDefinitions &definitions = GetTranslatorContext().Definitions();
    const GpuGraphicsState &state = definitions.GraphicsState();
    // Both switches must be on, and without a written alpha there is no level to choose a mask by.
    if (!state.AlphaToCoverageEnable || !state.AlphaToCoverageDitherEnable ||
        !WritesAlpha(definitions)) {
        return;
    }
    Operand *one = Const(1);
    Operand *fragmentX =
        Insts::FP32ConvertToU32(*this, LoadInput(*this, IoVariable::FragmentCoord, 0));
    Operand *pixelX = Insts::BitwiseAnd(*this, fragmentX, one);
    Operand *fragmentY =
        Insts::FP32ConvertToU32(*this, LoadInput(*this, IoVariable::FragmentCoord, 1));
    Operand *pixelY = Insts::BitwiseAnd(*this, fragmentY, one);
    // Numbers the pixels of the quad from 0 to 3, with x in bit 0 and y in bit 1. A fragment at
    // (5.5, 3.5) converts to (5, 3), both odd, and is pixel 3.
    Operand *pixel = Insts::BitwiseOr(*this, pixelX, Insts::ShiftLeft(*this, pixelY, one));

    // Saturating first keeps the scaled value between 0 and 8, within the range of the unsigned
    // conversion. An alpha of 0.5 gives level 4; an alpha of 1 gives 8, which the minimum brings
    // down to 7, the last group of the mask.
    Operand *alpha = Insts::FPSaturate(*this, Register(AlphaRegister), Instruction::FP32);
    Operand *scaled =
        Insts::FPMultiply(*this, alpha, OperandHelper::ConstF(8.0f), Instruction::FP32);
    Operand *level = Insts::IMinimumU32(*this, Insts::FP32ConvertToU32(*this, scaled), Const(7));

    // Four bits per level, so the level is shifted by two and the pixel fills the two low bits:
    // level 4 and pixel 3 give bit 19.
    Operand *bit = Insts::BitwiseOr(*this, Insts::ShiftLeft(*this, level, Const(2)), pixel);
    Operand *masks = Const(static_cast<int32_t>(DitherMasks));
    Operand *keep = Insts::BitwiseAnd(*this, Insts::ShiftRightU32(*this, masks, bit), one);
    // The group for level 4 is 9, binary 1001, so pixels 0 and 3 stay and pixels 1 and 2 are
    // discarded. Level 0 keeps no pixel and level 7 keeps all four.
    AddSkippable(Instruction::BranchIfTrue, keep, Instruction::Discard);
}

} // namespace Corvane::Graphics::Shader::Translation
