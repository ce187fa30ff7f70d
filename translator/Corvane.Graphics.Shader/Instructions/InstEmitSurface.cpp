// The surface (storage image) instructions: SULD loads, SUST stores, SUATOM atomics with a
// result and SURED reductions without one, each bound (13-bit handle in the word) or bindless
// (handle in Rc). Formatted forms take a component mask and the host's format; raw forms an
// access size that fixes the format and the number of registers.
#include <iterator>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitTextureHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::Register;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::ShaderProperties;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

namespace
{

// The slot handed over with bound handles in binding and format lookups; it stands for the default
// texture buffer.
constexpr int DefaultCbufSlot = -1;
// The one cache code that changes anything: CacheFlags maps other codes to no flag.
constexpr uint32_t CacheOpCoherent = 1;

// The raw access sizes of SULD.D and SUST.D.
enum class SuSize : uint32_t { U8, S8, U16, S16, B32, B64, B128, B128B };

// The operand sizes of SUATOM and SURED.
enum class SuatomSize : uint32_t { U32, S32, U64, F32FtzRn, F16x2FtzRn, S64, Sd32, Sd64 };

// The dimension arrives as a raw field cast to the enumeration, so values without an enumerator
// are possible. They reach the final return, and None tells MakeAccess to give up.
SamplerType ConvertSamplerType(SuDim dim)
{
    switch (dim) {
    case SuDim::_1d:
        return SamplerType::Texture1D;
    case SuDim::BufferTexture:
        return SamplerType::TextureBuffer;
    case SuDim::Array1d:
        return SamplerType::Texture1D | SamplerType::Array;
    case SuDim::_2d:
        return SamplerType::Texture2D;
    case SuDim::Array2d:
        return SamplerType::Texture2D | SamplerType::Array;
    case SuDim::_3d:
        return SamplerType::Texture3D;
    }
    return SamplerType::None;
}

// Relies on the order of SuSize: both 128-bit sizes come last, so the comparison covers them. The
// sizes of 32 bits and less have one component.
int GetComponents(SuSize size)
{
    return size == SuSize::B64 ? 2 : size >= SuSize::B128 ? 4 : 1;
}

// The size of the whole texel, not of one component: B64 gives 3 and B128 gives 4. The entries
// follow the order of SuSize, so a new size needs an entry at the same place in this table and in
// the one of formats.
int GetComponentSizeInBytesLog2(SuSize size)
{
    static constexpr int Shifts[] = {0, 0, 1, 1, 2, 3, 4, 4};
    return Shifts[static_cast<uint32_t>(size)];
}

// Sizes of 32 bits and more use unsigned integer formats, which carry the bits through
// unconverted. A signed format matters only for 8 and 16 bits, where EmitSuld extends the value
// afterwards.
TextureFormat GetTextureFormat(SuSize size)
{
    static constexpr TextureFormat Formats[] = {
        TextureFormat::R8Uint,           TextureFormat::R8Sint,           TextureFormat::R16Uint,
        TextureFormat::R16Sint,          TextureFormat::R32Uint,          TextureFormat::R32G32Uint,
        TextureFormat::R32G32B32A32Uint, TextureFormat::R32G32B32A32Uint,
    };
    return Formats[static_cast<uint32_t>(size)];
}

// Counts the whole operand as well: the pair of 16-bit floats takes four bytes and so gives 2,
// like U32.
int GetComponentSizeInBytesLog2(SuatomSize size)
{
    static constexpr int Shifts[] = {2, 2, 3, 2, 2, 3, 2, 3};
    return Shifts[static_cast<uint32_t>(size)];
}

// Unknown for the two sizes whose format comes from the host.
TextureFormat GetTextureFormat(SuatomSize size)
{
    static constexpr TextureFormat Formats[] = {
        TextureFormat::R32Uint,  TextureFormat::R32Sint,     TextureFormat::R32G32Uint,
        TextureFormat::R32Float, TextureFormat::R16G16Float, TextureFormat::R32G32Uint,
        TextureFormat::Unknown,  TextureFormat::Unknown,
    };
    return Formats[static_cast<uint32_t>(size)];
}

// The operation of an atomic code. Codes past Swap name no operation; taking them for an
// addition would write wrong values, so the translation fails instead.
TextureFlags GetAtomicOpFlags(uint32_t op)
{
    static constexpr TextureFlags Operations[] = {
        TextureFlags::Add,       TextureFlags::Minimum,    TextureFlags::Maximum,
        TextureFlags::Increment, TextureFlags::Decrement,  TextureFlags::BitwiseAnd,
        TextureFlags::BitwiseOr, TextureFlags::BitwiseXor, TextureFlags::Swap,
    };
    // Tested before the table is indexed, as the 4-bit field of SUATOM can hold codes up to 15
    // while the table ends at 8.
    if (op >= std::size(Operations)) {
        throw InvalidOperationException("The surface atomic operation " +
                                        TranslatorException::Quote(std::to_string(op)) +
                                        " is not defined.");
    }
    return Operations[op];
}

IGpuAccessor &GpuAccessor(EmitterContext &context)
{
    return context.GetTranslatorContext().GpuAccessor();
}

// The surface and address of one instruction: the sampler type, the flags, the bindless handle
// and coordinates as sources, and the handle of a bound surface.
struct SurfaceAccess {
    // Describes the host's view after MakeAccess: a 1D surface is already recorded as 2D here,
    // matching the extra coordinate in Sources.
    SamplerType Type = SamplerType::None;
    TextureFlags Flags = TextureFlags::None;
    // Filled in a fixed order: bindless handle, coordinates, the 0 of a 1D surface, array layer.
    // Stores and atomics append their values behind these, so MakeAccess has to run first.
    std::vector<Operand *> Sources;
    // Meaningful for bound surfaces only; the bindless callers pass 0.
    int Handle = 0;

    bool Bindless() const { return HasFlag(Flags, TextureFlags::Bindless); }

    // Passes on Type and Flags as they are at the time of the call, so cache and atomic flags must
    // be set before it.
    SetBindingPair Binding(EmitterContext &context, Instruction inst, TextureFormat format) const
    {
        if (Bindless()) {
            // A bindless access has no binding to look up: its handle travels as the first source,
            // and the pair is just a filler.
            return SetBindingPair{0, 0};
        }
        return context.GetResourceManager().GetTextureOrImageBinding(
            inst, Type, format, Flags, DefaultCbufSlot, Handle, 1, false);
    }
};

// The address part: false for the dimensions that name no surface. rc is the handle register
// of bindless forms (-1 for bound ones); byteShift, when not negative, turns a byte x into an
// element x.
bool MakeAccess(EmitterContext &context, SurfaceAccess &access, uint32_t dim, int handle, int rc,
                int ra, int byteShift)
{
    access.Type = ConvertSamplerType(static_cast<SuDim>(dim));
    // Leaves before any instruction is emitted or source added, so the callers can simply return
    // and nothing of the access remains.
    if (access.Type == SamplerType::None) {
        return false;
    }
    access.Handle = handle;
    if (rc >= 0) {
        access.Sources.push_back(Insts::Copy(
            context, OperandHelper::Register(rc, Decoders::RegisterType::GeneralPurpose)));
        access.Flags |= TextureFlags::Bindless;
    }
    // Remembers where x will be: index 1 behind a bindless handle, 0 otherwise. The byte
    // conversion below needs it once the other sources have been added.
    const size_t xIndex = access.Sources.size();
    SourceRegisterReader reader(context, ra);
    for (int i = 0; i < SamplerTypeExtensions::Dimensions(access.Type); i++) {
        access.Sources.push_back(reader.Next());
    }
    // The host side addresses 1D surfaces as 2D ones with y = 0. Clearing only the kind bits keeps
    // the array flag, so a 1D array becomes a 2D array with the sources x, 0, layer.
    if ((access.Type & SamplerType::Mask) == SamplerType::Texture1D) {
        access.Sources.push_back(OperandHelper::Const(0));
        access.Type = (access.Type & ~SamplerType::Mask) | SamplerType::Texture2D;
    }
    // Surface instructions hold the layer after the coordinates, so it is read here and not before
    // them, as the texture instructions do.
    if (HasFlag(access.Type, SamplerType::Array)) {
        access.Sources.push_back(reader.Next());
    }
    if (byteShift >= 0) {
        // Only x is measured in bytes; the other coordinates stay as they are. With a shift of 2,
        // byte 12 becomes element 3. The arithmetic shift keeps a negative address negative, so -4
        // becomes -1 and not a large positive element.
        access.Sources[xIndex] =
            Insts::ShiftRightS32(context, access.Sources[xIndex], OperandHelper::Const(byteShift));
    }
    return true;
}

TextureFlags CacheFlags(uint32_t cacheOp)
{
    return cacheOp == CacheOpCoherent ? TextureFlags::Coherent : TextureFlags::None;
}

// Formatted forms: a component mask; raw forms: an access size.
struct SurfaceData {
    // Decides which of the other fields count: ComponentMask for formatted forms, Size and
    // ByteAddress for raw ones.
    bool Raw = false;
    uint32_t ComponentMask = 0;
    SuSize Size = SuSize::U8;
    bool ByteAddress = false;
};

int ByteShift(const SurfaceData &data)
{
    // Formatted forms address whole texels already, so like raw forms without byte addressing they
    // get -1, which MakeAccess takes as no conversion.
    return data.Raw && data.ByteAddress ? GetComponentSizeInBytesLog2(data.Size) : -1;
}

TextureFormat DataFormat(EmitterContext &context, const SurfaceData &data, bool bindless,
                         int handle)
{
    // A raw access fixes the format by its size, even for a bindless surface. A formatted one
    // depends on the surface itself, which can be looked up for a bound handle but stays Unknown
    // for a bindless one.
    if (data.Raw) {
        return GetTextureFormat(data.Size);
    }
    return bindless
               ? TextureFormat::Unknown
               : ShaderProperties::GetTextureFormat(GpuAccessor(context), handle, DefaultCbufSlot);
}

void EmitSuld(EmitterContext &context, const SurfaceData &data, uint32_t cacheOp, uint32_t dim,
              int handle, int rc, int ra, int rd)
{
    // A load has no effect but its result, so one into RZ is dropped whole.
    if (rd == Register::ZeroIndex) {
        return;
    }
    SurfaceAccess access;
    if (!MakeAccess(context, access, dim, handle, rc, ra, ByteShift(data))) {
        return;
    }
    access.Flags |= CacheFlags(cacheOp);
    // Raw sizes turn their component count into a run of low bits: B64 gives (1 << 2) - 1 = 3,
    // B128 gives 15, and the narrow sizes give 1.
    const uint32_t mask = data.Raw ? (1u << GetComponents(data.Size)) - 1 : data.ComponentMask;
    const TextureFormat format = DataFormat(context, data, access.Bindless(), handle);
    Insts::ImageLoad(context, access.Type, format, access.Flags,
                     access.Binding(context, Instruction::ImageLoad, format),
                     static_cast<int>(mask), MaskedDestinations(rd, mask), access.Sources);
    // Uses the order of SuSize again: the four 8-bit and 16-bit sizes come first. Formatted loads
    // and raw loads of 32 bits and more are finished at this point.
    if (!data.Raw || data.Size > SuSize::S16) {
        return;
    }
    // The narrow loads give the whole texel; the guest sees it zero or sign extended.
    Operand *dest = OperandHelper::Register(rd, Decoders::RegisterType::GeneralPurpose);
    // Reads back the register the load has just written and replaces it, so this must follow the
    // load. A byte 0xFF ends up as 255 for U8 and as 0xFFFFFFFF for S8.
    const int bits = data.Size <= SuSize::S8 ? 8 : 16;
    const bool isSigned = data.Size == SuSize::S8 || data.Size == SuSize::S16;
    Operand *value = isSigned ? Insts::BitfieldExtractS32(context, dest, OperandHelper::Const(0),
                                                          OperandHelper::Const(bits))
                              : InstEmitHelper::ZeroExtendTo32(context, dest, bits);
    Insts::Copy(context, dest, value);
}

// Here values is the first register of the data to write. There is no early return for RZ as in
// EmitSuld, because a store acts on memory and not on a register.
void EmitSust(EmitterContext &context, const SurfaceData &data, uint32_t cacheOp, uint32_t dim,
              int handle, int rc, int ra, int values)
{
    SurfaceAccess access;
    if (!MakeAccess(context, access, dim, handle, rc, ra, ByteShift(data))) {
        return;
    }
    access.Flags |= CacheFlags(cacheOp);
    // A second reader, independent of the one MakeAccess used for the address: the data registers
    // are numbered from their own start.
    SourceRegisterReader reader(context, values);
    const uint32_t mask = data.Raw ? (1u << GetComponents(data.Size)) - 1 : data.ComponentMask;
    // The values go to the components their mask bits name: a component left out below the
    // highest one written gets 0, as the store writes whole texels.
    for (int bit = 0; bit < 4 && (mask >> bit) != 0; bit++) {
        // Registers are consumed only for set bits. Mask 0b0101 yields first register, 0, second
        // register; the loop then ends, as no higher bit is left.
        access.Sources.push_back((mask & (1u << bit)) != 0 ? reader.Next()
                                                           : OperandHelper::Const(0));
    }
    const TextureFormat format = DataFormat(context, data, access.Bindless(), handle);
    Insts::ImageStore(context, access.Type, format, access.Flags,
                      access.Binding(context, Instruction::ImageStore, format), access.Sources);
}

// SUATOM (isCas, or the 4-bit operation) and SURED (the 3-bit operation); the result goes to
// rd, which is RZ for reductions.
Operand *EmitSurfaceAtomic(EmitterContext &context, bool isCas, uint32_t op, SuatomSize size,
                           bool byteAddress, uint32_t dim, int handle, int rc, int ra, int rb)
{
    SurfaceAccess access;
    // The byte address is scaled by the full operand size, so a 64-bit operation shifts x by 3:
    // byte 24 is element 3.
    if (!MakeAccess(context, access, dim, handle, rc, ra,
                    byteAddress ? GetComponentSizeInBytesLog2(size) : -1)) {
        return nullptr;
    }
    TextureFormat format = GetTextureFormat(size);
    // These two sizes have only Unknown in the table. For a bound surface the host is asked for a
    // format usable by atomics; a bindless one stays Unknown.
    if (size == SuatomSize::Sd32 || size == SuatomSize::Sd64) {
        format = access.Bindless() ? TextureFormat::Unknown
                                   : ShaderProperties::GetTextureFormatAtomic(
                                         GpuAccessor(context), handle, DefaultCbufSlot);
    }
    SourceRegisterReader reader(context, rb);
    // The operand follows the address in Sources; a compare and swap takes a second value from the
    // next register, in register order.
    access.Sources.push_back(reader.Next());
    if (isCas) {
        access.Sources.push_back(reader.Next());
    }
    // The operation code is not looked at for a compare and swap, so its callers can pass 0. The
    // flag has to be in place before the binding is requested below.
    access.Flags |= isCas ? TextureFlags::CompareAndSwap : GetAtomicOpFlags(op);
    return Insts::ImageAtomic(context, access.Type, format, access.Flags,
                              access.Binding(context, Instruction::ImageAtomic, format),
                              access.Sources);
}

// Emits the atomic even when rd is RZ: unlike a load, it changes the surface, so only its result
// may be ignored.
void EmitSuatom(EmitterContext &context, bool isCas, uint32_t op, uint32_t size, bool byteAddress,
                uint32_t dim, int handle, int rc, int ra, int rb, int rd)
{
    Operand *result = EmitSurfaceAtomic(context, isCas, op, static_cast<SuatomSize>(size),
                                        byteAddress, dim, handle, rc, ra, rb);
    // Null means the dimension named no surface; rd then keeps its old value.
    if (result != nullptr) {
        Insts::Copy(context, OperandHelper::Register(rd, Decoders::RegisterType::GeneralPurpose),
                    result);
    }
}

template <class Record>
SurfaceData FormattedData(const Record &op)
{
    // The size and byte flag are fillers here, not read while Raw is false.
    return SurfaceData{false, op.ComponentMask(), SuSize::U8, false};
}

template <class Record>
SurfaceData RawData(const Record &op)
{
    // The mask stays 0, since raw accesses derive theirs from the size.
    return SurfaceData{true, 0, static_cast<SuSize>(op.Size()), op.Ba()};
}

} // namespace

void InstEmit::Suld(EmitterContext &context)
{
    // Bound forms pass -1 as handle register, which is what keeps MakeAccess from adding a handle
    // source and the Bindless flag.
    const auto op = context.GetOp<InstSuld>();
    EmitSuld(context, FormattedData(op), op.CacheOp(), op.Dim(), op.TexIndex(), -1, op.SrcA(),
             op.Dest());
}

void InstEmit::SuldB(EmitterContext &context)
{
    // Bindless forms pass SrcC as handle register and 0 as the unused bound handle.
    const auto op = context.GetOp<InstSuldB>();
    EmitSuld(context, FormattedData(op), op.CacheOp(), op.Dim(), 0, op.SrcC(), op.SrcA(),
             op.Dest());
}

void InstEmit::SuldD(EmitterContext &context)
{
    const auto op = context.GetOp<InstSuldD>();
    EmitSuld(context, RawData(op), op.CacheOp(), op.Dim(), op.TexIndex(), -1, op.SrcA(), op.Dest());
}

void InstEmit::SuldDB(EmitterContext &context)
{
    const auto op = context.GetOp<InstSuldDB>();
    EmitSuld(context, RawData(op), op.CacheOp(), op.Dim(), 0, op.SrcC(), op.SrcA(), op.Dest());
}

void InstEmit::Sust(EmitterContext &context)
{
    // For stores the Dest field of the record names the first data register, not a destination.
    const auto op = context.GetOp<InstSust>();
    EmitSust(context, FormattedData(op), op.CacheOp(), op.Dim(), op.TexIndex(), -1, op.SrcA(),
             op.Dest());
}

void InstEmit::SustB(EmitterContext &context)
{
    const auto op = context.GetOp<InstSustB>();
    EmitSust(context, FormattedData(op), op.CacheOp(), op.Dim(), 0, op.SrcC(), op.SrcA(),
             op.Dest());
}

void InstEmit::SustD(EmitterContext &context)
{
    const auto op = context.GetOp<InstSustD>();
    EmitSust(context, RawData(op), op.CacheOp(), op.Dim(), op.TexIndex(), -1, op.SrcA(), op.Dest());
}

void InstEmit::SustDB(EmitterContext &context)
{
    const auto op = context.GetOp<InstSustDB>();
    EmitSust(context, RawData(op), op.CacheOp(), op.Dim(), 0, op.SrcC(), op.SrcA(), op.Dest());
}

void InstEmit::Suatom(EmitterContext &context)
{
    const auto op = context.GetOp<InstSuatom>();
    EmitSuatom(context, false, op.Op(), op.Size(), op.Ba(), op.Dim(), op.TexIndex(), -1, op.SrcA(),
               op.SrcB(), op.Dest());
}

void InstEmit::SuatomB(EmitterContext &context)
{
    const auto op = context.GetOp<InstSuatomB>();
    EmitSuatom(context, false, op.Op(), op.Size(), op.Ba(), op.Dim(), 0, op.SrcC(), op.SrcA(),
               op.SrcB(), op.Dest());
}

void InstEmit::SuatomB2(EmitterContext &context)
{
    // Same arguments as SuatomB, taken from another record.
    const auto op = context.GetOp<InstSuatomB2>();
    EmitSuatom(context, false, op.Op(), op.Size(), op.Ba(), op.Dim(), 0, op.SrcC(), op.SrcA(),
               op.SrcB(), op.Dest());
}

void InstEmit::SuatomCas(EmitterContext &context)
{
    // The 0 only fills the operation parameter; true selects the compare and swap, which reads two
    // values from SrcB on.
    const auto op = context.GetOp<InstSuatomCas>();
    EmitSuatom(context, true, 0, op.Size(), op.Ba(), op.Dim(), op.TexIndex(), -1, op.SrcA(),
               op.SrcB(), op.Dest());
}

void InstEmit::SuatomCasB(EmitterContext &context)
{
    const auto op = context.GetOp<InstSuatomCasB>();
    EmitSuatom(context, true, 0, op.Size(), op.Ba(), op.Dim(), 0, op.SrcC(), op.SrcA(), op.SrcB(),
               op.Dest());
}

void InstEmit::Sured(EmitterContext &context)
{
    // A reduction keeps its operand in the Dest field, which is therefore passed as rb. The
    // returned operand is dropped, as there is no register to receive it.
    const auto op = context.GetOp<InstSured>();
    EmitSurfaceAtomic(context, false, op.Op(), static_cast<SuatomSize>(op.Size()), op.Ba(),
                      op.Dim(), op.TexIndex(), -1, op.SrcA(), op.Dest());
}

void InstEmit::SuredB(EmitterContext &context)
{
    // Bindless counterpart of Sured: the handle comes from SrcC, and Dest again names the operand.
    const auto op = context.GetOp<InstSuredB>();
    EmitSurfaceAtomic(context, false, op.Op(), static_cast<SuatomSize>(op.Size()), op.Ba(),
                      op.Dim(), 0, op.SrcC(), op.SrcA(), op.Dest());
}

} // namespace Corvane::Graphics::Shader::Instructions
