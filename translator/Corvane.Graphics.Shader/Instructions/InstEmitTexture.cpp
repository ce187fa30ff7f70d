// The texture instructions TEX, TLD, TLD4, TMML, TXD and TXQ, bound (13-bit handle in the word)
// and bindless (handle in a register). Each gathers its source registers in the order the guest
// lays them out and reorders them into the fixed source order of a texture operation: bindless
// handle, coordinates, the extra 0 of a 1D texture, array index, depth reference, level,
// offsets, bias, sample index, and last the gather component or the derivatives.
#include <iterator>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitTextureHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentNode.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::Register;
using IntermediateRepresentation::CommentNode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::TextureFlags;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

namespace
{

// The texture slot of bound handles: the default texture buffer.
constexpr int DefaultCbufSlot = -1;

// The low bit of the code marks an array, in line with the pairs ConvertSamplerType decodes: code
// 2 is 2D, code 3 is a 2D array.
bool IsArray(TexDim dim)
{
    return (static_cast<uint32_t>(dim) & 1) != 0;
}

SetBindingPair BoundBinding(EmitterContext &context, Instruction inst, SamplerType type,
                            TextureFlags flags, int handle)
{
    // Requests the binding with the type and flags as the caller has them at that moment, so both
    // must be final before the call. The format is left Unknown, as sampled textures carry none
    // here.
    return context.GetResourceManager().GetTextureOrImageBinding(
        inst, type, TextureFormat::Unknown, flags, DefaultCbufSlot, handle, 1, false);
}

SamplerType HostSamplerType(EmitterContext &context, int handle)
{
    return context.GetTranslatorContext().GpuAccessor().QuerySamplerType(handle, DefaultCbufSlot);
}

// The coordinates from ra, then for a 1D type the constant 0 as second coordinate, turning the
// type into 2D (keeping its flags).
void AddCoordinates(SamplerType &type, SourceRegisterReader &ra, std::vector<Operand *> &sources)
{
    // Counted before the type changes: a 1D texture takes one register and then the constant, not
    // two registers. Callers that later need the guest's dimensions must take them before this
    // call, or from the original code.
    const int count = SamplerTypeExtensions::Dimensions(type);
    for (int i = 0; i < count; i++) {
        sources.push_back(ra.Next());
    }
    if ((type & SamplerType::Mask) == SamplerType::Texture1D) {
        sources.push_back(OperandHelper::Const(0));
        type = (type & ~SamplerType::Mask) | SamplerType::Texture2D;
    }
}

// Has to be asked before AddCoordinates, after which a 1D type reads as 2D and the answer would be
// false.
bool IsOneDimensional(SamplerType type)
{
    return (type & SamplerType::Mask) == SamplerType::Texture1D;
}

// The sources TLD4 and TMML start with: the handle of a bindless texture from rb (flags
// gain Bindless), then the coordinates and the array layer from ra, which holds the layer
// first. The sampler type of dim as the sources address it (see AddCoordinates).
SamplerType AddHandleAndCoordinates(TexDim dim, bool bindless, SourceRegisterReader &ra,
                                    SourceRegisterReader &rb, TextureFlags &flags,
                                    std::vector<Operand *> &sources)
{
    // The handle is the first register of rb, so it must be taken before the callers read offsets
    // or a depth reference from the same reader.
    if (bindless) {
        sources.push_back(rb.Next());
        flags |= TextureFlags::Bindless;
    }
    SamplerType type = InstEmit::ConvertSamplerType(dim);
    // Read first because the guest stores the layer before the coordinates, but appended last,
    // where a texture operation expects it.
    Operand *arrayIndex = IsArray(dim) ? ra.Next() : nullptr;
    AddCoordinates(type, ra, sources);
    if (arrayIndex != nullptr) {
        sources.push_back(arrayIndex);
    }
    return type;
}

// The lod modes that read a level register, and those that add a level or a bias.
bool ReadsLevel(uint32_t lodMode)
{
    // Modes 0 and 1 take nothing from rb. The others consume a register, and skipping it would
    // shift the offsets, the depth reference and the sample index by one.
    return lodMode > 1;
}
bool AddsLevel(uint32_t lodMode)
{
    // Mode 1 reads no register but still adds a level, the constant 0 that EmitTex puts in place
    // of the value.
    return lodMode == 1 || lodMode == 3 || lodMode == 7;
}
bool AddsBias(uint32_t lodMode)
{
    // Disjoint from the modes of AddsLevel, so an operation gets a level or a bias, not both.
    return lodMode == 2 || lodMode == 6;
}

// Serves both TEX and TLD, which differ in the IntCoords flag and the lod mode. From rb it reads,
// each only if present: handle, level or bias, packed offsets, depth reference, sample index. From
// ra it reads the layer, then the coordinates. Reads must stay in that order, as each one advances
// its reader.
void EmitTex(EmitterContext &context, TextureFlags flags, TexDim dim, uint32_t lodMode, int handle,
             uint32_t componentMask, int raIndex, int rbIndex, int rd, bool multisample,
             bool depthCompare, bool offset)
{
    // A sample has no effect but its result, so nothing is emitted for RZ.
    if (rd == Register::ZeroIndex) {
        return;
    }
    SourceRegisterReader ra(context, raIndex);
    SourceRegisterReader rb(context, rbIndex);
    SamplerType type = InstEmit::ConvertSamplerType(dim);
    Operand *arrayIndex = HasFlag(type, SamplerType::Array) ? ra.Next() : nullptr;

    std::vector<Operand *> sources;
    const bool bindless = HasFlag(flags, TextureFlags::Bindless);
    if (bindless) {
        sources.push_back(rb.Next());
    }
    // A plain 1D texel fetch at level 0 may really address a buffer. For a bound handle the host
    // is asked, and only once the other conditions hold. A bindless handle cannot be looked up, so
    // it is taken for a buffer. The comparison with Texture1D also rules out arrays, whose type
    // carries an extra flag.
    const bool isBuffer =
        HasFlag(flags, TextureFlags::IntCoords) && type == SamplerType::Texture1D && lodMode == 1 &&
        !offset && !depthCompare && !multisample &&
        (bindless || HostSamplerType(context, handle) == SamplerType::TextureBuffer);
    if (isBuffer) {
        // Set before the coordinates are added, so that a buffer gets neither the extra 0 of a 1D
        // texture nor, further down, a level.
        type = SamplerType::TextureBuffer;
    }
    // This and the count describe the guest's texture and are taken now, since AddCoordinates
    // rewrites the type.
    const bool isOneDimensional = IsOneDimensional(type);
    const int coordCount = SamplerTypeExtensions::Dimensions(type);
    AddCoordinates(type, ra, sources);
    if (arrayIndex != nullptr) {
        sources.push_back(arrayIndex);
    }

    // Level and offsets are read here but appended later: in the registers they come before the
    // depth reference, in the sources after it.
    Operand *level = ReadsLevel(lodMode) ? rb.Next() : OperandHelper::Const(0);
    Operand *packedOffsets = offset ? rb.Next() : nullptr;
    if (depthCompare) {
        sources.push_back(rb.Next());
        type |= SamplerType::Shadow;
    }
    // Multisample textures and buffers have no mip levels, so the level is left out there,
    // although its register has been consumed.
    if (AddsLevel(lodMode) && !multisample && !isBuffer) {
        sources.push_back(level);
        flags |= TextureFlags::LodLevel;
    }
    if (packedOffsets != nullptr) {
        // Each coordinate has a signed 4-bit offset, x in the lowest bits: 0xF2 gives x = 2 and y
        // = -1.
        for (int i = 0; i < coordCount; i++) {
            sources.push_back(Insts::BitfieldExtractS32(
                context, packedOffsets, OperandHelper::Const(i * 4), OperandHelper::Const(4)));
        }
        // The offset vector must have as many components as the coordinates, which gained a 0 as
        // well.
        if (isOneDimensional) {
            sources.push_back(OperandHelper::Const(0));
        }
        flags |= TextureFlags::Offset;
    }
    // The same register as the level, read above, but appended after the offsets, where the bias
    // has its place.
    if (AddsBias(lodMode)) {
        sources.push_back(level);
        flags |= TextureFlags::LodBias;
    }
    if (multisample) {
        // The last value in rb, so it is read after all the optional ones.
        sources.push_back(rb.Next());
        type |= SamplerType::Multisample;
    }
    InstEmit::EmitTextureSample(context, type, flags, bindless ? 0 : handle, componentMask,
                                MaskedDestinations(rd, componentMask), sources);
}

// Handle, coordinates and layer are gathered by the shared helper; from rb then follow the offset
// registers and the depth reference.
void EmitTld4(EmitterContext &context, TexDim dim, uint32_t component, int handle,
              uint32_t componentMask, int raIndex, int rbIndex, int rd, uint32_t offsetMode,
              bool depthCompare, bool bindless)
{
    if (rd == Register::ZeroIndex) {
        return;
    }
    SourceRegisterReader ra(context, raIndex);
    SourceRegisterReader rb(context, rbIndex);
    TextureFlags flags = TextureFlags::Gather;
    std::vector<Operand *> sources;
    SamplerType type = AddHandleAndCoordinates(dim, bindless, ra, rb, flags, sources);
    // Converted afresh from dim, because type already reads 2D for a 1D texture and would give one
    // coordinate too many.
    const SamplerType dimensions = InstEmit::ConvertSamplerType(dim);
    const bool isOneDimensional = IsOneDimensional(dimensions);
    const int coordCount = SamplerTypeExtensions::Dimensions(dimensions);

    // Mode 1 has one offset for the whole gather in one register, mode 2 one for each of the four
    // texels in two registers. They are read before the depth reference, which follows them in rb.
    const bool hasOffsets = offsetMode == 1 || offsetMode == 2;
    Operand *offsetRegisters[2] = {hasOffsets ? rb.Next() : nullptr,
                                   offsetMode == 2 ? rb.Next() : nullptr};
    if (depthCompare) {
        sources.push_back(rb.Next());
        type |= SamplerType::Shadow;
    }
    if (hasOffsets) {
        // 6-bit signed offsets, one per byte of the offset registers.
        const int perCoordinate = offsetMode == 2 ? 4 : 1;
        for (int i = 0; i < perCoordinate * coordCount; i++) {
            // i >> 2 picks the register and i & 3 the byte. In mode 2 on a 2D texture there are 8
            // values, and i = 5 reads bits 8 to 13 of the second register.
            sources.push_back(Insts::BitfieldExtractS32(context, offsetRegisters[(i >> 2) & 1],
                                                        OperandHelper::Const((i & 3) * 8),
                                                        OperandHelper::Const(6)));
        }
        if (isOneDimensional) {
            for (int i = 0; i < perCoordinate; i++) {
                sources.push_back(OperandHelper::Const(0));
            }
        }
        flags |= offsetMode == 2 ? TextureFlags::Offsets : TextureFlags::Offset;
    }
    // A comparing gather works on the depth value, so no component is chosen and the source is
    // left out.
    if (!depthCompare) {
        sources.push_back(OperandHelper::Const(static_cast<int32_t>(component)));
    }
    InstEmit::EmitTextureSample(context, type, flags, handle, componentMask,
                                MaskedDestinations(rd, componentMask), sources);
}

// The level of detail comes from the derivatives between neighbouring invocations, which only
// fragment shaders have (compute shaders only with derivative groups, which the host lacks).
void EmitTmml(EmitterContext &context, TexDim dim, int handle, uint32_t componentMask, int raIndex,
              int rbIndex, int rd, bool bindless)
{
    if (rd == Register::ZeroIndex) {
        return;
    }
    if (context.GetTranslatorContext().Definitions().Stage() != ShaderStage::Fragment) {
        context.FailCurrentInstruction("queries a level of detail outside a fragment shader");
    }
    SourceRegisterReader ra(context, raIndex);
    SourceRegisterReader rb(context, rbIndex);
    TextureFlags flags = TextureFlags::None;
    std::vector<Operand *> sources;
    const SamplerType type = AddHandleAndCoordinates(dim, bindless, ra, rb, flags, sources);
    // Found once and shared by the queries below, which differ only in the component they ask for.
    const SetBindingPair binding =
        bindless ? SetBindingPair{0, 0}
                 : BoundBinding(context, Instruction::Lod, type, flags, handle);

    // Advances only for components in the mask, so results are packed: with mask 2 the y result
    // goes to rd itself.
    int reg = rd;
    for (int i = 0; i < 4; i++) {
        if ((componentMask & (1u << i)) == 0) {
            continue;
        }
        // Stops before a run of destinations would reach RZ.
        if (reg >= Register::ZeroIndex) {
            break;
        }
        Operand *dest = OperandHelper::Register(reg++, Decoders::RegisterType::GeneralPurpose);
        // Such a component still takes a register and is set to 0, so the register does not keep
        // an old value.
        if (i >= 2) {
            context.Add(CommentNode::New("Unsupported component z or w found"));
            Insts::Copy(context, dest, OperandHelper::Const(0));
            continue;
        }
        // The query gives the level in y and the clamped level in x; the guest wants them the
        // other way round, in 8.8 fixed point.
        Operand *lod = Insts::Lod(context, type, flags, binding, i ^ 1, sources);
        // Eight fraction bits are a factor of 256: a level of 2.5 becomes 640, or 0x280.
        Operand *fixed =
            Insts::FPMultiply(context, lod, OperandHelper::ConstF(256.0f), Instruction::FP32);
        Insts::Copy(context, dest, Insts::FP32ConvertToS32(context, fixed));
    }
}

// Here ra holds handle, coordinates and a word packing layer and offsets, while rb holds nothing
// but derivatives. The handle thus comes from ra, unlike in the other sampling forms.
void EmitTxd(EmitterContext &context, TexDim dim, int handle, uint32_t componentMask, int raIndex,
             int rbIndex, int rd, bool toff, bool bindless)
{
    if (rd == Register::ZeroIndex) {
        return;
    }
    SourceRegisterReader ra(context, raIndex);
    SourceRegisterReader rb(context, rbIndex);
    TextureFlags flags = TextureFlags::Derivatives;
    std::vector<Operand *> sources;
    if (bindless) {
        sources.push_back(ra.Next());
        flags |= TextureFlags::Bindless;
    }
    SamplerType type = InstEmit::ConvertSamplerType(dim);
    const bool isOneDimensional = IsOneDimensional(type);
    const int coordCount = SamplerTypeExtensions::Dimensions(type);
    AddCoordinates(type, ra, sources);

    // Read whether or not a layer or offsets are used; the low half is the layer and the high half
    // holds the offsets. The word 0x00F30002 means layer 2, x offset 3 and y offset -1.
    Operand *packed = ra.Next();
    if (IsArray(dim)) {
        sources.push_back(Insts::BitwiseAnd(context, packed, OperandHelper::Const(0xFFFF)));
    }
    // One derivative per coordinate for each of the two screen directions: a 2D texture reads four
    // registers. A 1D texture reads two, each followed by a 0 for the added y, which again makes
    // four sources.
    for (int i = 0; i < coordCount * 2; i++) {
        sources.push_back(rb.Next());
        if (isOneDimensional) {
            sources.push_back(OperandHelper::Const(0));
        }
    }
    if (toff) {
        for (int i = 0; i < coordCount; i++) {
            // The same 4-bit signed fields as for TEX, but starting at bit 16, above the layer.
            sources.push_back(Insts::BitfieldExtractS32(
                context, packed, OperandHelper::Const(16 + i * 4), OperandHelper::Const(4)));
        }
        if (isOneDimensional) {
            sources.push_back(OperandHelper::Const(0));
        }
        flags |= TextureFlags::Offset;
    }
    InstEmit::EmitTextureSample(context, type, flags, handle, componentMask,
                                MaskedDestinations(rd, componentMask), sources);
}

// The TXQ query codes.
enum class TexQuery : uint32_t {
    TexHeaderDimension = 1,
    TexHeaderTextureType = 2,
};

// Answers questions about the texture itself instead of sampling it. The texture type is settled
// first, then each known query requests a binding for its own instruction; an unknown query
// requests none and writes nothing.
void EmitTxq(EmitterContext &context, uint32_t query, int handle, uint32_t componentMask,
             int raIndex, int rd, bool bindless)
{
    if (rd == Register::ZeroIndex) {
        return;
    }
    SourceRegisterReader ra(context, raIndex);
    std::vector<Operand *> sources;
    if (bindless) {
        sources.push_back(ra.Next());
    }
    // Comes after the handle in ra and is passed on as the source of either query.
    sources.push_back(ra.Next());

    SamplerType type = SamplerType::Texture2D;
    TextureFlags flags = TextureFlags::None;
    if (!bindless) {
        // The instruction names no dimensions, so the type of a bound texture has to come from the
        // host.
        type = HostSamplerType(context, handle);
    } else {
        flags = TextureFlags::Bindless;
        // For a bindless handle the type is inferred from what is asked. The texture type query
        // below yields a sample count, which calls for a multisample type; a size query that wants
        // z calls for a 3D texture; the rest are taken as 2D.
        if (query == static_cast<uint32_t>(TexQuery::TexHeaderTextureType)) {
            type = SamplerType::Texture2D | SamplerType::Multisample;
        } else if ((componentMask & 4) != 0) {
            type = SamplerType::Texture3D;
        }
    }
    // Captures type and flags by reference, so it must be called after both are settled, as it is
    // below.
    auto bindingFor = [&](Instruction inst) {
        return bindless ? SetBindingPair{0, 0} : BoundBinding(context, inst, type, flags, handle);
    };

    if (query == static_cast<uint32_t>(TexQuery::TexHeaderDimension)) {
        const SetBindingPair binding = bindingFor(Instruction::TextureQuerySize);
        int reg = rd;
        // Results are packed into consecutive registers: mask 5 puts the width in rd and the z
        // size in rd + 1. The loop ends before RZ.
        for (int i = 0; i < 4 && reg < Register::ZeroIndex; i++) {
            if ((componentMask & (1u << i)) == 0) {
                continue;
            }
            Insts::Copy(context,
                        OperandHelper::Register(reg++, Decoders::RegisterType::GeneralPurpose),
                        Insts::TextureQuerySize(context, type, flags, binding, i, sources));
        }
    } else if (query == static_cast<uint32_t>(TexQuery::TexHeaderTextureType)) {
        const SetBindingPair binding = bindingFor(Instruction::TextureQuerySamples);
        // Only the z component, the sample count, is produced; without it there is nothing to
        // emit.
        if ((componentMask & 4) == 0) {
            return;
        }
        // The x and y results take their registers without being written.
        const int reg =
            rd + static_cast<int>(componentMask & 1) + static_cast<int>((componentMask >> 1) & 1);
        // The register skips one place for each of x and y in the mask: mask 4 writes rd, mask 6
        // rd + 1, mask 7 rd + 2.
        Operand *samples = Insts::TextureQuerySamples(context, type, flags, binding, sources);
        if (reg < Register::ZeroIndex) {
            Insts::Copy(context,
                        OperandHelper::Register(reg, Decoders::RegisterType::GeneralPurpose),
                        samples);
        }
    }
    // Other queries have no counterpart in the intermediate representation.
}

// What the host's sampling operations cannot do on a texture of type: fetch texels of a cube,
// gather from textures other than 2D and cube ones, compare with depth in a 3D texture. Null
// for an access the host has.
const char *UnsupportedAccess(SamplerType type, TextureFlags flags)
{
    // Array and shadow flags are stripped for the comparisons of kind. A 1D texture arrives here
    // as 2D, so a gather from one passes the test.
    const SamplerType kind = type & SamplerType::Mask;
    if (HasFlag(flags, TextureFlags::IntCoords) && kind == SamplerType::TextureCube)
        return "fetches a texel of a cube texture, which has no texel addresses";
    if (HasFlag(flags, TextureFlags::Gather) && kind != SamplerType::Texture2D &&
        kind != SamplerType::TextureCube)
        return "gathers from a texture that is neither 2D nor a cube";
    if (HasFlag(type, SamplerType::Shadow) && kind == SamplerType::Texture3D)
        return "compares with the depth of a 3D texture";
    return nullptr;
}

} // namespace

// The single place where TEX, TLD, TLD4, TMML and TXD turn a dimension code into a type; it still
// says 1D, and AddCoordinates makes it 2D afterwards.
SamplerType InstEmit::ConvertSamplerType(TexDim dim)
{
    // The dimensions come in pairs: a kind, then its array.
    constexpr SamplerType Kinds[] = {SamplerType::Texture1D, SamplerType::Texture2D,
                                     SamplerType::Texture3D, SamplerType::TextureCube};
    const uint32_t code = static_cast<uint32_t>(dim);
    // Code 3 gives Kinds[1] with the array flag, a 2D array. Codes from 8 on lie past the table
    // and end in the exception.
    if (code < 2 * std::size(Kinds))
        return Kinds[code / 2] | (code % 2 != 0 ? SamplerType::Array : SamplerType::None);
    throw ArgumentException("Invalid texture dimensions " +
                            TranslatorException::Quote(std::to_string(static_cast<uint32_t>(dim))) +
                            ".");
}

// Common end of the TEX, TLD, TLD4 and TXD forms. Sources must already be in the fixed order, and
// type and flags must match them, as they say which optional sources are present.
void InstEmit::EmitTextureSample(EmitterContext &context, SamplerType type, TextureFlags flags,
                                 int handle, uint32_t componentMask, std::vector<Operand *> dests,
                                 std::vector<Operand *> sources)
{
    // Checked here, where type and flags have their final values, and before a binding is
    // requested.
    if (const char *unsupported = UnsupportedAccess(type, flags))
        context.FailCurrentInstruction(unsupported);
    // For a bindless texture the handle argument is not used: the first source holds the handle.
    const SetBindingPair binding =
        HasFlag(flags, TextureFlags::Bindless)
            ? SetBindingPair{0, 0}
            : BoundBinding(context, Instruction::TextureSample, type, flags, handle);
    Insts::TextureSample(context, type, flags, binding, static_cast<int>(componentMask),
                         std::move(dests), std::move(sources));
}

void InstEmit::Tex(EmitterContext &context)
{
    // Without IntCoords the coordinates are not texel addresses, so EmitTex will not take the
    // texture for a buffer.
    const auto op = context.GetOp<InstTex>();
    EmitTex(context, TextureFlags::None, static_cast<TexDim>(op.Dim()), op.LodMode(), op.TexIndex(),
            op.ComponentMask(), op.SrcA(), op.SrcB(), op.Dest(), false, op.Dc(), op.Aoffi());
}

void InstEmit::TexB(EmitterContext &context)
{
    const auto op = context.GetOp<InstTexB>();
    EmitTex(context, TextureFlags::Bindless, static_cast<TexDim>(op.Dim()), op.LodMode(), 0,
            op.ComponentMask(), op.SrcA(), op.SrcB(), op.Dest(), false, op.Dc(), op.Aoffib());
}

void InstEmit::Tld(EmitterContext &context)
{
    // TLD has a single bit for the level: set, it becomes mode 3, which reads the level from a
    // register; clear, it becomes mode 1 with level 0, the mode a buffer fetch needs. There is no
    // depth comparison, hence the false.
    const auto op = context.GetOp<InstTld>();
    EmitTex(context, TextureFlags::IntCoords, static_cast<TexDim>(op.Dim()), op.Lod() ? 3 : 1,
            op.TexIndex(), op.ComponentMask(), op.SrcA(), op.SrcB(), op.Dest(), op.Ms(), false,
            op.Toff());
}

void InstEmit::TldB(EmitterContext &context)
{
    // As Tld, but with the Bindless flag, so a plain 1D fetch is treated as a buffer without
    // asking the host.
    const auto op = context.GetOp<InstTldB>();
    EmitTex(context, TextureFlags::IntCoords | TextureFlags::Bindless,
            static_cast<TexDim>(op.Dim()), op.Lod() ? 3 : 1, 0, op.ComponentMask(), op.SrcA(),
            op.SrcB(), op.Dest(), op.Ms(), false, op.Toff());
}

void InstEmit::Tld4(EmitterContext &context)
{
    const auto op = context.GetOp<InstTld4>();
    EmitTld4(context, static_cast<TexDim>(op.Dim()), op.TexComp(), op.TexIndex(),
             op.ComponentMask(), op.SrcA(), op.SrcB(), op.Dest(), op.OffsetMode(), op.Dc(), false);
}

void InstEmit::Tld4B(EmitterContext &context)
{
    // The handle argument is 0 because the handle is taken from SrcB, ahead of offsets and depth
    // reference.
    const auto op = context.GetOp<InstTld4B>();
    EmitTld4(context, static_cast<TexDim>(op.Dim()), op.TexComp(), 0, op.ComponentMask(), op.SrcA(),
             op.SrcB(), op.Dest(), op.OffsetMode(), op.Dc(), true);
}

void InstEmit::Tmml(EmitterContext &context)
{
    const auto op = context.GetOp<InstTmml>();
    EmitTmml(context, static_cast<TexDim>(op.Dim()), op.TexIndex(), op.ComponentMask(), op.SrcA(),
             op.SrcB(), op.Dest(), false);
}

void InstEmit::TmmlB(EmitterContext &context)
{
    const auto op = context.GetOp<InstTmmlB>();
    EmitTmml(context, static_cast<TexDim>(op.Dim()), 0, op.ComponentMask(), op.SrcA(), op.SrcB(),
             op.Dest(), true);
}

void InstEmit::Txd(EmitterContext &context)
{
    const auto op = context.GetOp<InstTxd>();
    EmitTxd(context, static_cast<TexDim>(op.Dim()), op.TexIndex(), op.ComponentMask(), op.SrcA(),
            op.SrcB(), op.Dest(), op.Toff(), false);
}

void InstEmit::TxdB(EmitterContext &context)
{
    // The handle comes from SrcA here, before the coordinates, and SrcB keeps only the
    // derivatives.
    const auto op = context.GetOp<InstTxdB>();
    EmitTxd(context, static_cast<TexDim>(op.Dim()), 0, op.ComponentMask(), op.SrcA(), op.SrcB(),
            op.Dest(), op.Toff(), true);
}

void InstEmit::Txq(EmitterContext &context)
{
    const auto op = context.GetOp<InstTxq>();
    EmitTxq(context, op.Query(), op.TexIndex(), op.ComponentMask(), op.SrcA(), op.Dest(), false);
}

void InstEmit::TxqB(EmitterContext &context)
{
    // TXQ has one source register field, so the handle and the value after it both come from SrcA
    // on.
    const auto op = context.GetOp<InstTxqB>();
    EmitTxq(context, op.Query(), 0, op.ComponentMask(), op.SrcA(), op.Dest(), true);
}

} // namespace Corvane::Graphics::Shader::Instructions
