// The attribute instructions: loads and stores of the attribute address space (ALD, AST, IPA),
// attribute address arithmetic (AL2P), the input-buffer read (ISBERD) and the geometry vertex
// output (OUT). Accesses by a constant offset go through the attribute map; accesses by a
// register offset address the user attributes directly.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <format>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/AttributeMap.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::RegisterType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

namespace
{

constexpr int RegisterZero = 255;
constexpr int UserAttributeBase = 0x80;
constexpr int UserAttributeEnd = 0x280;
constexpr int PrimitiveIdOffset = 0x060;
constexpr int FragmentXOffset = 0x070;
constexpr int FragmentYOffset = 0x074;
constexpr int TessellationCoordX = 0x2F0;
constexpr int TessellationCoordY = 0x2F4;
constexpr int InstanceIdOffset = 0x2F8;
constexpr int VertexIdOffset = 0x2FC;
// IPA mode 1 multiplies the interpolated value by register B.
constexpr uint32_t IpaModeMultiply = 1;

Operand *Gpr(int index)
{
    return OperandHelper::Register(index, RegisterType::GeneralPurpose);
}

const Translation::ShaderDefinitions &Definitions(EmitterContext &context)
{
    return context.GetTranslatorContext().Definitions();
}

Operand *LoadVariable(EmitterContext &context, IoVariable variable)
{
    return Insts::Load(context, StorageKind::Input, static_cast<int>(variable));
}

Operand *FragmentW(EmitterContext &context)
{
    return Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::FragmentCoord),
                       OperandHelper::Const(3));
}

// A load of the user attribute word that register offset plus byteOffset addresses; vertex may be
// null.
Operand *LoadUserByRegister(EmitterContext &context, StorageKind kind, Operand *offset,
                            int byteOffset, Operand *vertex)
{
    Operand *t = Insts::IAdd(context, offset, OperandHelper::Const(byteOffset - UserAttributeBase));
    Operand *location = Insts::ShiftRightU32(context, t, OperandHelper::Const(4));
    Operand *component =
        Insts::BitwiseAnd(context, Insts::ShiftRightU32(context, t, OperandHelper::Const(2)),
                          OperandHelper::Const(3));
    const int variable = static_cast<int>(IoVariable::UserDefined);
    return vertex != nullptr ? Insts::Load(context, kind, variable, vertex, location, component)
                             : Insts::Load(context, kind, variable, location, component);
}

// The ordinal among the free user attributes that a fixed-function varying takes, or -1.
int FixedFuncOrdinal(int offset)
{
    if (offset == 0x2E8)
        return 0;
    if (offset >= 0x280 && offset < 0x2C0)
        return 1 + (offset - 0x280) / 16;
    if (offset >= 0x300 && offset < 0x3A0)
        return 5 + (offset - 0x300) / 16;
    return -1;
}

// A fixed-function varying moved onto the n-th free user attribute, at the same byte within it.
// A varying left without one keeps its own offset; one that the attribute map does not declare
// either (texture coordinates 1 to 9) would silently read zero or lose its writes, so it fails
// the job.
int FixedFuncToUserAttribute(EmitterContext &context, int offset, bool isOutput)
{
    const int ordinal = FixedFuncOrdinal(offset);
    if (ordinal < 0)
        return offset;
    const int index = context.Program().AttributeUsage.GetFreeUserAttribute(isOutput, ordinal);
    if (index >= 0 && index < 16)
        return UserAttributeBase + 16 * index + (offset & 0xF);
    if (AttributeMap::Find(offset, false) == nullptr)
        throw IndexOutOfRangeException(
            std::format("Fixed-function attribute offset \"0x{:X}\" has no free user attribute "
                        "and lies beyond the declared attributes.",
                        offset));
    return offset;
}

// The instance and vertex ids exist in vertex shaders alone; elsewhere the attribute map reads
// them as 0.
bool TryConvertIdToIndexForVulkan(EmitterContext &context, int offset, Operand *&value)
{
    if (context.GetTranslatorContext().Options().TargetApi !=
            Translation::TargetGraphicsApi::Vulkan ||
        Definitions(context).Stage() != ShaderStage::Vertex)
        return false;
    if (offset == InstanceIdOffset) {
        value = Insts::ISubtract(context, LoadVariable(context, IoVariable::InstanceIndex),
                                 LoadVariable(context, IoVariable::BaseInstance));
        return true;
    }
    if (offset == VertexIdOffset) {
        value = LoadVariable(context, IoVariable::VertexIndex);
        return true;
    }
    return false;
}

// The offsets whose words are the same for every vertex of the primitive.
bool HasPrimitiveVertex(int offset)
{
    return offset != PrimitiveIdOffset && offset != TessellationCoordX &&
           offset != TessellationCoordY;
}

Operand *HalvedPrimitiveId(EmitterContext &context, Operand *value)
{
    return Definitions(context).GraphicsState().HalvePrimitiveId
               ? Insts::ShiftRightS32(context, value, OperandHelper::Const(1))
               : value;
}

// Vertex inputs of scaled formats arrive as integers when the host does not convert them.
Operand *ScaledVertexInput(EmitterContext &context, int offset, Operand *value)
{
    const auto &definitions = Definitions(context);
    if (definitions.SupportsScaledVertexFormats() && !context.VertexAsCompute)
        return value;
    const AttributeType type =
        definitions.GraphicsState().AttributeTypes[(offset - UserAttributeBase) >> 4] &
        ~AttributeType::AnyPacked;
    if (type == AttributeType::Sscaled)
        return Insts::IConvertS32ToFP32(context, value);
    if (type == AttributeType::Uscaled)
        return Insts::IConvertU32ToFP32(context, value);
    return value;
}

// The word of ALD at a constant offset. The vertex and instance ids become the host's indices
// whatever register Rb names: Vulkan has no vertex or instance id built-in, so the attribute
// map's variables for them would make an invalid module.
Operand *LoadImmediateWord(EmitterContext &context, const InstAld &op, int offset, Operand *vertex)
{
    const int attribute = FixedFuncToUserAttribute(context, offset, op.O());
    const bool isOutput =
        op.O() && attribute != TessellationCoordX && attribute != TessellationCoordY;
    Operand *value = nullptr;
    if (!op.P() && !isOutput && TryConvertIdToIndexForVulkan(context, attribute, value))
        return value;
    const bool plain = op.SrcVertex() != RegisterZero && !op.P();
    if (plain)
        return AttributeMap::GenerateAttributeLoad(context, vertex, attribute, isOutput, false);

    value = AttributeMap::GenerateAttributeLoad(context, vertex, attribute, isOutput, op.P());
    if (Definitions(context).Stage() == ShaderStage::Vertex && !op.O() &&
        attribute >= UserAttributeBase && attribute < UserAttributeEnd)
        return ScaledVertexInput(context, attribute, value);
    if (attribute == PrimitiveIdOffset)
        return HalvedPrimitiveId(context, value);
    return value;
}

// The IPA reads of the fixed-function varyings: front colours, fog and texture coordinates from
// their user attributes, back colours as (0, 0, 0, 1). False for every other offset, whose value
// comes from the attribute map.
bool TryFixedFuncToUserAttributeIpa(EmitterContext &context, int offset, Operand *&value)
{
    const bool moved = (offset >= 0x280 && offset < 0x2A0) || offset == 0x2E8 ||
                       (offset >= 0x300 && offset < 0x3A0);
    if (moved) {
        value = AttributeMap::GenerateAttributeLoad(
            context, nullptr, FixedFuncToUserAttribute(context, offset, false), false, false);
        return true;
    }
    if (offset >= 0x2A0 && offset < 0x2C0) {
        value = OperandHelper::Const((offset >> 2 & 3) == 3 ? 0x3F800000 : 0);
        return true;
    }
    value = AttributeMap::GenerateAttributeLoad(context, nullptr, offset, false, false);
    return false;
}

// The per-offset corrections of IPA: perspective division of user attributes, render scale and
// y flip of the fragment coordinate, halved primitive ids.
Operand *AdjustIpaValue(EmitterContext &context, int offset, Operand *value)
{
    const auto &definitions = Definitions(context);
    if (offset >= UserAttributeBase && offset < UserAttributeEnd) {
        const int location = (offset - UserAttributeBase) >> 4;
        if (definitions.ImapTypes()[location].GetFirstUsedType() ==
            Translation::PixelImap::Perspective)
            return Insts::FPMultiply(context, value, FragmentW(context), Instruction::FP32);
        return value;
    }
    if (offset == FragmentXOffset || offset == FragmentYOffset) {
        Operand *scale = Insts::Load(context, StorageKind::ConstantBuffer, SupportBuffer::Binding,
                                     OperandHelper::Const(SupportBuffer::RenderScaleField),
                                     OperandHelper::Const(0));
        value = Insts::FPDivide(context, value, scale, Instruction::FP32);
        if (offset == FragmentYOffset &&
            context.GetTranslatorContext().Options().TargetApi ==
                Translation::TargetGraphicsApi::Vulkan &&
            definitions.GraphicsState().FlipFragCoordY) {
            Operand *height = Insts::Load(
                context, StorageKind::ConstantBuffer, SupportBuffer::Binding,
                OperandHelper::Const(SupportBuffer::ViewportSizeField), OperandHelper::Const(1));
            value = Insts::FPSubtract(context, height, value, Instruction::FP32);
        }
        return value;
    }
    if (offset == PrimitiveIdOffset)
        return HalvedPrimitiveId(context, value);
    return value;
}

void AddOperation(EmitterContext &context, Instruction inst)
{
    context.Add(Operation::New(inst, nullptr, {}));
}

// The body of the three OUT forms; the source operand is not read.
void EmitOut(EmitterContext &context, bool emit, bool cut)
{
    if (Definitions(context).Stage() != ShaderStage::Geometry)
        context.FailCurrentInstruction(
            "emits a vertex or ends a primitive outside a geometry shader");
    if (emit) {
        if (Definitions(context).LastInVertexPipeline()) {
            Operand *oldX = nullptr;
            Operand *oldY = nullptr;
            Operand *oldZ = nullptr;
            context.PrepareForVertexReturn(oldX, oldY, oldZ);
            AddOperation(context, Instruction::EmitVertex);
            if (oldX != nullptr)
                Insts::Store(context, StorageKind::Output, IoVariable::Position, nullptr,
                             OperandHelper::Const(0), oldX);
            if (oldY != nullptr)
                Insts::Store(context, StorageKind::Output, IoVariable::Position, nullptr,
                             OperandHelper::Const(1), oldY);
        } else {
            AddOperation(context, Instruction::EmitVertex);
        }
    }
    if (cut)
        AddOperation(context, Instruction::EndPrimitive);
}

} // namespace

void InstEmit::Al2p(EmitterContext &context)
{
    const auto op = context.GetOp<InstAl2p>();
    Insts::Copy(
        context, Gpr(op.Dest()),
        Insts::IAdd(context, Gpr(op.SrcA()), OperandHelper::Const(static_cast<int>(op.Offset()))));
}

void InstEmit::Ald(EmitterContext &context)
{
    const auto op = context.GetOp<InstAld>();
    const bool immediate = op.P() || op.Offset() != 0 || op.SrcA() == RegisterZero;
    bool vertexed =
        AttributeMap::HasPrimitiveVertex(Definitions(context).Stage(), op.O()) && !op.P();
    if (immediate)
        vertexed = vertexed && HasPrimitiveVertex(static_cast<int>(op.Offset()));
    Operand *vertex = vertexed ? Insts::Copy(context, Gpr(op.SrcVertex())) : nullptr;

    for (int i = 0; i <= static_cast<int>(op.Size()) && op.Dest() + i != RegisterZero; i++) {
        Operand *value =
            immediate
                ? LoadImmediateWord(context, op, static_cast<int>(op.Offset()) + 4 * i, vertex)
                : LoadUserByRegister(context, op.O() ? StorageKind::Output : StorageKind::Input,
                                     Gpr(op.SrcA()), 4 * i, vertex);
        Insts::Copy(context, Gpr(op.Dest() + i), value);
    }
}

void InstEmit::Ast(EmitterContext &context)
{
    const auto op = context.GetOp<InstAst>();
    const bool immediate = op.P() || op.Offset() != 0 || op.SrcA() == RegisterZero;
    const auto &usage = context.Program().AttributeUsage;
    for (int i = 0; i <= static_cast<int>(op.Size()) && op.SrcData() + i <= RegisterZero; i++) {
        Operand *value = Gpr(op.SrcData() + i);
        if (immediate) {
            const int offset = static_cast<int>(op.Offset()) + 4 * i;
            if (!usage.IsUsedOutputAttribute(offset))
                return;
            AttributeMap::GenerateAttributeStore(
                context, FixedFuncToUserAttribute(context, offset, true), op.P(), value);
            continue;
        }
        Operand *t =
            Insts::IAdd(context, Gpr(op.SrcA()), OperandHelper::Const(4 * i - UserAttributeBase));
        Operand *location = Insts::ShiftRightU32(context, t, OperandHelper::Const(4));
        Operand *component =
            Insts::BitwiseAnd(context, Insts::ShiftRightU32(context, t, OperandHelper::Const(2)),
                              OperandHelper::Const(3));
        if (Definitions(context).Stage() == ShaderStage::TessellationControl)
            Insts::Store(context, StorageKind::Output, IoVariable::UserDefined,
                         LoadVariable(context, IoVariable::InvocationId), location, component,
                         value);
        else
            Insts::Store(context, StorageKind::Output, IoVariable::UserDefined, location, component,
                         value);
    }
}

void InstEmit::Ipa(EmitterContext &context)
{
    if (Definitions(context).Stage() != ShaderStage::Fragment)
        context.FailCurrentInstruction("interpolates an attribute outside a fragment shader");
    const auto op = context.GetOp<InstIpa>();
    Operand *value = nullptr;
    bool fixed = false;
    if (op.Idx()) {
        value = LoadUserByRegister(context, StorageKind::Input, Gpr(op.SrcA()), 0, nullptr);
        value = Insts::FPMultiply(context, value, FragmentW(context), Instruction::FP32);
    } else {
        const int offset = static_cast<int>(op.Offset());
        fixed = TryFixedFuncToUserAttributeIpa(context, offset, value);
        value = AdjustIpaValue(context, offset, value);
    }
    if (op.Mode() == IpaModeMultiply && !fixed)
        value = Insts::FPMultiply(context, value, Gpr(op.SrcB()), Instruction::FP32);
    if (op.Sat())
        value = Insts::FPSaturate(context, value, Instruction::FP32);
    Insts::Copy(context, Gpr(op.Dest()), value);
}

void InstEmit::Isberd(EmitterContext &context)
{
    const auto op = context.GetOp<InstIsberd>();
    Insts::Copy(context, Gpr(op.Dest()), Gpr(op.SrcA()));
}

void InstEmit::OutR(EmitterContext &context)
{
    const auto op = context.GetOp<InstOutR>();
    EmitOut(context, op.Emit(), op.Cut());
}

void InstEmit::OutI(EmitterContext &context)
{
    const auto op = context.GetOp<InstOutI>();
    EmitOut(context, op.Emit(), op.Cut());
}

void InstEmit::OutC(EmitterContext &context)
{
    const auto op = context.GetOp<InstOutC>();
    EmitOut(context, op.Emit(), op.Cut());
}

} // namespace Corvane::Graphics::Shader::Instructions
