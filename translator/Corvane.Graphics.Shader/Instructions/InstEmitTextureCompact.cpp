// The compact texture instructions TEXS, TLDS and TLD4S and their half-precision forms: a 4-bit
// target picks one of a fixed set of texture shapes and operand layouts, and the results go to
// up to two register pairs, or packed as half pairs into two registers.
#include <array>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitTextureHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::Register;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::TextureFlags;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

namespace
{

// Turns each compact texture instruction into one texture sample operation. The public emitters
// read the fields of their record and hand them through a form template to EmitTexs, which chooses
// the sampler type, the flags and the sources, then builds the destinations and emits the sample.
// The two register readers in CompactSources are shared state that advances on each read, so the
// order of the Next calls decides which register is read, while the order of the Add calls decides
// the source's position. Half-precision results are gathered in locals and packed only after the
// sample. A target code that names no shape emits nothing.
enum class TexsTarget : uint32_t {
    Texture1DLodZero = 0,
    Texture2D = 1,
    Texture2DLodZero = 2,
    Texture2DLodLevel = 3,
    Texture2DDepthCompare = 4,
    Texture2DLodLevelDepthCompare = 5,
    Texture2DLodZeroDepthCompare = 6,
    Texture2DArray = 7,
    Texture2DArrayLodZero = 8,
    Texture2DArrayLodZeroDepthCompare = 9,
    Texture3D = 10,
    Texture3DLodZero = 11,
    TextureCube = 12,
    TextureCubeLodLevel = 13,
};

// The codes are not interchangeable with those of TexsTarget: 1 is a plain 2D sample there, but a
// 1D fetch with a level register here. EmitTexs therefore casts the raw target only after it has
// switched on the kind. The numbering has gaps, which IsTldsTarget has to mirror.
enum class TldsTarget : uint32_t {
    Texture1DLodZero = 0,
    Texture1DLodLevel = 1,
    Texture2DLodZero = 2,
    Texture2DLodZeroOffset = 4,
    Texture2DLodLevel = 5,
    Texture2DLodZeroMultisample = 6,
    Texture3DLodZero = 7,
    Texture2DArrayLodZero = 8,
    Texture2DLodLevelOffset = 12,
};

// Decides how EmitTexs interprets its raw target; the Tld4s kind ignores the target and is shaped
// by Tld4sFields instead. The numeric values show up only in the exception text.
enum class TexsKind : int {
    Texs = 0,
    Tlds = 1,
    Tld4s = 2,
};

// The component mask by whether Rd1 is in use and by the write mask code.
constexpr uint32_t ComponentMaskTable[2][8] = {
    {0x1, 0x2, 0x4, 0x8, 0x3, 0x9, 0xA, 0xC},
    {0x7, 0xB, 0xD, 0xE, 0xF, 0x0, 0x0, 0x0},
};

// TLD4S always writes its four gathered texels.
constexpr uint32_t Tld4sWriteMask = 4;

// The 1D result is provisional: EmitTexs replaces it with 2D, because the sources of that target
// carry a zero y.
SamplerType ConvertSamplerType(TexsTarget target)
{
    switch (target) {
    case TexsTarget::Texture1DLodZero:
        return SamplerType::Texture1D;
    case TexsTarget::Texture2D:
    case TexsTarget::Texture2DLodZero:
    case TexsTarget::Texture2DLodLevel:
        return SamplerType::Texture2D;
    case TexsTarget::Texture2DDepthCompare:
    case TexsTarget::Texture2DLodLevelDepthCompare:
    case TexsTarget::Texture2DLodZeroDepthCompare:
        return SamplerType::Texture2D | SamplerType::Shadow;
    case TexsTarget::Texture2DArray:
    case TexsTarget::Texture2DArrayLodZero:
        return SamplerType::Texture2D | SamplerType::Array;
    case TexsTarget::Texture2DArrayLodZeroDepthCompare:
        return SamplerType::Texture2D | SamplerType::Array | SamplerType::Shadow;
    case TexsTarget::Texture3D:
    case TexsTarget::Texture3DLodZero:
        return SamplerType::Texture3D;
    case TexsTarget::TextureCube:
    case TexsTarget::TextureCubeLodLevel:
        return SamplerType::TextureCube;
    }
    // Reached only by a value outside the enum. EmitTexs checks the code with IsTexsTarget before
    // the cast, so it does not get here.
    return SamplerType::None;
}

// The five listed targets supply no level. All others take LodLevel by default, the zero-level
// ones included, because AddTexsSources appends a constant 0 as their level. A new target without
// a level must be listed here, or its last source would be taken for one.
TextureFlags ConvertTextureFlags(TexsTarget target)
{
    switch (target) {
    case TexsTarget::Texture2D:
    case TexsTarget::Texture2DDepthCompare:
    case TexsTarget::Texture2DArray:
    case TexsTarget::Texture3D:
    case TexsTarget::TextureCube:
        return TextureFlags::None;
    default:
        return TextureFlags::LodLevel;
    }
}

// The 1D results do not survive in EmitTexs, which turns them into 2D or, for a zero-level target
// bound to a buffer, into TextureBuffer.
SamplerType ConvertSamplerType(TldsTarget target)
{
    switch (target) {
    case TldsTarget::Texture1DLodZero:
    case TldsTarget::Texture1DLodLevel:
        return SamplerType::Texture1D;
    case TldsTarget::Texture2DLodZero:
    case TldsTarget::Texture2DLodZeroOffset:
    case TldsTarget::Texture2DLodLevel:
    case TldsTarget::Texture2DLodLevelOffset:
        return SamplerType::Texture2D;
    case TldsTarget::Texture2DLodZeroMultisample:
        return SamplerType::Texture2D | SamplerType::Multisample;
    case TldsTarget::Texture3DLodZero:
        return SamplerType::Texture3D;
    case TldsTarget::Texture2DArrayLodZero:
        return SamplerType::Texture2D | SamplerType::Array;
    }
    return SamplerType::None;
}

// The Offset flag does double duty: it goes to the sample, and AddTldsSources tests it to decide
// whether to read a packed offset register.
TextureFlags ConvertTextureFlags(TldsTarget target)
{
    switch (target) {
    case TldsTarget::Texture2DLodZeroOffset:
    case TldsTarget::Texture2DLodLevelOffset:
        return TextureFlags::LodLevel | TextureFlags::Offset;
    default:
        return TextureFlags::LodLevel;
    }
}

// count offsets of bits bits each, stride bits apart, from the next Rb register.
std::vector<Operand *> TextureOffsets(EmitterContext &context, SourceRegisterReader &rb, int count,
                                      int stride, int bits)
{
    // Read once, outside the loop, because all offsets share this register and another Next would
    // move the reader on. The extraction sign-extends: with stride 8 and 6 bits, 0x3F02 gives 2
    // from bits 0 to 5 and -1 from bits 8 to 13.
    Operand *packed = rb.Next();
    std::vector<Operand *> offsets;
    for (int i = 0; i < count; i++) {
        offsets.push_back(Insts::BitfieldExtractS32(
            context, packed, OperandHelper::Const(stride * i), OperandHelper::Const(bits)));
    }
    return offsets;
}

// The readers of the two source sequences of one compact instruction and the sources so far.
struct CompactSources {
    // Ra and Rb advance independently, and each Next also emits a copy. Helpers must take this
    // struct by reference, since a copy would lose both the reader positions and the sources
    // added.
    SourceRegisterReader Ra;
    SourceRegisterReader Rb;
    std::vector<Operand *> Sources;

    void Add(Operand *source) { Sources.push_back(source); }
    void Add(const std::vector<Operand *> &sources)
    {
        Sources.insert(Sources.end(), sources.begin(), sources.end());
    }
    // Stands in for an operand the instruction does not encode: the y of a 1D target or a level of
    // zero.
    void AddZero() { Sources.push_back(OperandHelper::Const(0)); }
};

// The TLD4S fields that TEXS and TLDS do not have.
struct Tld4sFields {
    // The order of these fields matters, because EmitTld4sForm fills them by position.
    bool DepthCompare = false;
    bool Offset = false;
    uint32_t Component = 0;
};

// The sources of a TEXS target, per the operand layout of the target.
void AddTexsSources(TexsTarget target, CompactSources &s)
{
    // Each Next is its own statement so that the reads happen in a fixed order; as arguments of
    // one call, their order would be unspecified in C++.
    switch (target) {
    case TexsTarget::Texture1DLodZero:
        s.Add(s.Ra.Next());
        // The first zero is y and the second is the level, which matches the 2D type that EmitTexs
        // sets afterwards.
        s.AddZero();
        s.AddZero();
        break;
    case TexsTarget::Texture2D:
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        break;
    case TexsTarget::Texture2DLodZero:
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        s.AddZero();
        break;
    case TexsTarget::Texture2DLodLevel:
    case TexsTarget::Texture2DDepthCompare:
    case TexsTarget::Texture3D:
    case TexsTarget::TextureCube:
        // The level, the depth reference or the third coordinate.
        s.Add(s.Ra.Next());
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        break;
    case TexsTarget::Texture2DLodLevelDepthCompare:
    case TexsTarget::TextureCubeLodLevel:
        s.Add(s.Ra.Next());
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        s.Add(s.Rb.Next());
        break;
    case TexsTarget::Texture2DLodZeroDepthCompare:
    case TexsTarget::Texture3DLodZero:
        s.Add(s.Ra.Next());
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        s.AddZero();
        break;
    case TexsTarget::Texture2DArray:
    case TexsTarget::Texture2DArrayLodZero:
    case TexsTarget::Texture2DArrayLodZeroDepthCompare: {
        // The layer comes first in the registers and after the coordinates in the sources.
        Operand *layer = s.Ra.Next();
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        s.Add(layer);
        // With Ra at R4 and Rb at R8, this target reads the layer from R4, x from R5, y from R8
        // and the depth reference from R9, giving the sources R5, R8, R4, R9, 0.
        if (target == TexsTarget::Texture2DArrayLodZeroDepthCompare) {
            s.Add(s.Rb.Next());
        }
        if (target != TexsTarget::Texture2DArray) {
            s.AddZero();
        }
        break;
    }
    }
}

// The sources of a TLDS target; every target that names a level register reads it.
void AddTldsSources(EmitterContext &context, TldsTarget target, SamplerType type, CompactSources &s)
{
    switch (target) {
    case TldsTarget::Texture1DLodZero:
        s.Add(s.Ra.Next());
        s.AddZero();
        s.AddZero();
        break;
    case TldsTarget::Texture1DLodLevel:
        s.Add(s.Ra.Next());
        // The zero y keeps the level in third place, where a 2D fetch expects it.
        s.AddZero();
        s.Add(s.Rb.Next());
        break;
    case TldsTarget::Texture2DLodZero:
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        s.AddZero();
        break;
    case TldsTarget::Texture2DLodZeroOffset:
        s.Add(s.Ra.Next());
        s.Add(s.Ra.Next());
        s.AddZero();
        break;
    case TldsTarget::Texture2DLodLevel:
    case TldsTarget::Texture2DLodZeroMultisample:
    case TldsTarget::Texture2DLodLevelOffset:
        s.Add(s.Ra.Next());
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        break;
    case TldsTarget::Texture3DLodZero:
        s.Add(s.Ra.Next());
        s.Add(s.Ra.Next());
        s.Add(s.Rb.Next());
        s.AddZero();
        break;
    case TldsTarget::Texture2DArrayLodZero: {
        // Unlike the TEXS arrays, which take x from Ra, this layout leaves only the layer in Ra
        // and takes both coordinates from Rb.
        Operand *layer = s.Ra.Next();
        s.Add(s.Rb.Next());
        s.Add(s.Rb.Next());
        s.Add(layer);
        s.AddZero();
        break;
    }
    }
    // This must follow the switch: Texture2DLodLevelOffset has by then taken its level from the
    // first Rb register, so the offsets come from the second. Texture2DLodZeroOffset has not
    // touched Rb, so its offsets come from the first.
    if (HasFlag(ConvertTextureFlags(target), TextureFlags::Offset)) {
        s.Add(TextureOffsets(context, s.Rb, SamplerTypeExtensions::Dimensions(type), 4, 4));
    }
}

bool IsTexsTarget(uint32_t target)
{
    // Enough as a single bound because the TEXS codes run from 0 to 13 without a gap; 14 and 15
    // are rejected.
    return target <= static_cast<uint32_t>(TexsTarget::TextureCubeLodLevel);
}

bool IsTldsTarget(uint32_t target)
{
    // Accepts 0 to 8 except 3, and 12, which are exactly the values of TldsTarget. A new
    // enumerator needs a change here too, or EmitTexs would drop it.
    return target <= 8 ? target != 3 : target == 12;
}

void EmitTexs(EmitterContext &context, TexsKind kind, int handle, uint32_t writeMask,
              uint32_t target, int raIndex, int rbIndex, int rd0, int rd1, bool isF16,
              Tld4sFields tld4s = {})
{
    // With both destinations RZ no result could be seen, so neither the source copies nor the
    // sample are emitted.
    if (rd0 == Register::ZeroIndex && rd1 == Register::ZeroIndex) {
        return;
    }
    CompactSources s{
        SourceRegisterReader(context, raIndex), SourceRegisterReader(context, rbIndex), {}};
    SamplerType type = SamplerType::None;
    TextureFlags flags = TextureFlags::None;
    switch (kind) {
    case TexsKind::Texs: {
        // The check comes before any Next call, so a rejected code leaves no stray copies behind
        // and the destination registers keep their values.
        if (!IsTexsTarget(target)) {
            return;
        }
        const auto texsTarget = static_cast<TexsTarget>(target);
        type = ConvertSamplerType(texsTarget);
        flags = ConvertTextureFlags(texsTarget);
        AddTexsSources(texsTarget, s);
        // The sources are already x, 0, 0, so the type has to be 2D for the second value to count
        // as y and the third as the level.
        if (texsTarget == TexsTarget::Texture1DLodZero) {
            type = SamplerType::Texture2D;
        }
        break;
    }
    case TexsKind::Tlds: {
        if (!IsTldsTarget(target)) {
            return;
        }
        const auto tldsTarget = static_cast<TldsTarget>(target);
        type = ConvertSamplerType(tldsTarget);
        flags = ConvertTextureFlags(tldsTarget) | TextureFlags::IntCoords;
        // The code alone cannot tell a buffer from a 1D texture, so the bound sampler type is
        // queried. A buffer takes only x: AddTldsSources is bypassed to avoid its two zeros, and
        // LodLevel is dropped from the flags.
        if (tldsTarget == TldsTarget::Texture1DLodZero &&
            context.GetTranslatorContext().GpuAccessor().QuerySamplerType(handle, -1) ==
                SamplerType::TextureBuffer) {
            type = SamplerType::TextureBuffer;
            flags = TextureFlags::IntCoords;
            s.Add(s.Ra.Next());
        } else {
            AddTldsSources(context, tldsTarget, type, s);
            // The 1D targets pass a zero y, so they fetch from 2D as TEX and TLD do: as 1D
            // the zero would be read as the level and the level register dropped.
            if (type == SamplerType::Texture1D) {
                type = SamplerType::Texture2D;
            }
        }
        break;
    }
    case TexsKind::Tld4s: {
        // With a depth reference or an offset, y follows x in the Ra registers.
        s.Add(s.Ra.Next());
        // Only the chosen branch runs, so the other reader stays where it is. In the plain form y
        // is the first Rb register; otherwise Rb is still unread and starts with the offsets or
        // the depth reference.
        s.Add(tld4s.DepthCompare || tld4s.Offset ? s.Ra.Next() : s.Rb.Next());
        flags = TextureFlags::Gather;
        type = SamplerType::Texture2D;
        std::vector<Operand *> offsets;
        if (tld4s.Offset) {
            // Read before the depth reference but added after it: the packed offsets come first in
            // Rb, while the sample takes coordinates, depth reference, then offsets. Moving this
            // call below the next block would swap the two registers.
            offsets = TextureOffsets(context, s.Rb, 2, 8, 6);
            flags |= TextureFlags::Offset;
        }
        if (tld4s.DepthCompare) {
            s.Add(s.Rb.Next());
            type |= SamplerType::Shadow;
        }
        s.Add(offsets);
        // The component to gather is the last source, and a depth-compare gather passes none.
        if (!tld4s.DepthCompare) {
            s.Add(OperandHelper::Const(static_cast<int32_t>(tld4s.Component)));
        }
        break;
    }
    default:
        throw ArgumentException("Invalid TEXS type " +
                                TranslatorException::Quote(std::to_string(static_cast<int>(kind))) +
                                ".");
    }

    // Masking with 7 keeps the index inside the table. Code 5 without Rd1 gives 0x9, components 0
    // and 3; with Rd1 in use, codes 5 to 7 give an empty mask and so no destinations.
    const uint32_t componentMask =
        ComponentMaskTable[rd1 != Register::ZeroIndex ? 1 : 0][writeMask & 7];
    std::vector<Operand *> dests;
    // Starts as zeros so that a half without a result still packs to a defined value.
    std::array<std::array<Operand *, 2>, 2> pairs = {
        {{OperandHelper::Const(0), OperandHelper::Const(0)},
         {OperandHelper::Const(0), OperandHelper::Const(0)}}};
    for (int bit = 0; bit < 4; bit++) {
        if ((componentMask & (1u << bit)) == 0) {
            continue;
        }
        // Counts results, not component bits, so sparse masks are packed tightly: for mask 0x9,
        // component 3 has j = 1 and lands in the second slot of the first pair.
        const size_t j = dests.size();
        Operand *dest = nullptr;
        if (isF16) {
            dest = OperandHelper::Local();
            // Mask 0x7 fills both halves of the first pair and the low half of the second, whose
            // high half stays 0.
            pairs[j >> 1][j & 1] = dest;
        } else {
            // Results 0 and 1 go to the Rd0 pair, 2 and 3 to the Rd1 pair. With Rd0 = 4, Rd1 = 8
            // and mask 0xF, they land in R4, R5, R8 and R9.
            const int base = j < 2 ? rd0 : rd1;
            // A result for RZ goes to a local that nothing reads.
            dest = base == Register::ZeroIndex
                       ? OperandHelper::Local()
                       : OperandHelper::Register(base + static_cast<int>(j & 1),
                                                 Decoders::RegisterType::GeneralPurpose);
        }
        dests.push_back(dest);
    }
    // The list holds one destination per set bit of the mask, in ascending bit order. Both it and
    // the sources are moved from, so neither may be used afterwards.
    InstEmit::EmitTextureSample(context, type, flags, handle, componentMask, std::move(dests),
                                std::move(s.Sources));
    // Packing has to follow the sample, which is what writes the locals in the pairs.
    if (isF16) {
        const int rds[2] = {rd0, rd1};
        for (int i = 0; i < 2; i++) {
            Insts::Copy(context,
                        OperandHelper::Register(rds[i], Decoders::RegisterType::GeneralPurpose),
                        Insts::PackHalf2x16(context, pairs[i][0], pairs[i][1]));
        }
    }
}

// Record only needs to offer the accessors used here, so the full and half forms can decode
// different layouts and still share EmitTexs.
template <class Record>
void EmitTexsForm(EmitterContext &context, TexsKind kind, bool isF16)
{
    const auto op = context.GetOp<Record>();
    EmitTexs(context, kind, op.TexIndex(), op.WriteMask(), op.Target(), op.SrcA(), op.SrcB(),
             op.Dest(), op.Dest2(), isF16);
}

template <class Record>
void EmitTld4sForm(EmitterContext &context, bool isF16)
{
    const auto op = context.GetOp<Record>();
    // The target 0 is a filler that the Tld4s kind does not read. Write mask code 4 selects 0xF
    // when Rd1 is in use and 0x3 when it is RZ. The braces fill Tld4sFields by position, and
    // swapping its two flags would still compile.
    EmitTexs(context, TexsKind::Tld4s, op.TexIndex(), Tld4sWriteMask, 0, op.SrcA(), op.SrcB(),
             op.Dest(), op.Dest2(), isF16, {op.Dc(), op.Aoffi(), op.TexComp()});
}

} // namespace

void InstEmit::Texs(EmitterContext &context)
{
    EmitTexsForm<InstTexs>(context, TexsKind::Texs, false);
}

// The record type and the F16 flag must change together, since nothing in the form template ties
// one to the other.
void InstEmit::TexsF16(EmitterContext &context)
{
    EmitTexsForm<InstTexsF16>(context, TexsKind::Texs, true);
}

void InstEmit::Tlds(EmitterContext &context)
{
    EmitTexsForm<InstTlds>(context, TexsKind::Tlds, false);
}

void InstEmit::TldsF16(EmitterContext &context)
{
    EmitTexsForm<InstTldsF16>(context, TexsKind::Tlds, true);
}

void InstEmit::Tld4s(EmitterContext &context)
{
    EmitTld4sForm<InstTld4s>(context, false);
}

void InstEmit::Tld4sF16(EmitterContext &context)
{
    EmitTld4sForm<InstTld4sF16>(context, true);
}

} // namespace Corvane::Graphics::Shader::Instructions
