// The memory instructions: constant-buffer loads (LDC), global loads and stores (LDG, STG),
// local and shared loads and stores (LDL, STL, LDS, STS), global atomics and reductions (ATOM,
// RED) and shared atomics (ATOMS). Memory is addressed in 32-bit words; 8- and 16-bit accesses
// work on whole words with bitfield operations, except the global ones and the byte-addressed
// shared stores, which keep a typed storage kind. Rejected encodings emit no memory operation.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <utility>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::Register;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Src = InstEmitOperands;

namespace
{

constexpr int ZeroRegister = Register::ZeroIndex;
// Access sizes: 0-3 the unsigned and signed bytes and halves, 4 a word, 5 two words, 6 and 7
// four words (7 for LDG only).
constexpr uint32_t SizeWord = 4;
constexpr uint32_t SizeLargestStore = 6;

Operand *Const(int32_t value)
{
    return OperandHelper::Const(value);
}

int GetVectorCount(uint32_t size)
{
    switch (size) {
    case 5:
        return 2;
    case 6:
    case 7:
        return 4;
    default:
        return 1;
    }
}

StorageKind GetStorageKind(uint32_t size)
{
    switch (size) {
    case 0:
        return StorageKind::GlobalMemoryU8;
    case 1:
        return StorageKind::GlobalMemoryS8;
    case 2:
        return StorageKind::GlobalMemoryU16;
    case 3:
        return StorageKind::GlobalMemoryS16;
    default:
        return StorageKind::GlobalMemory;
    }
}

bool IsSmallInt(uint32_t size)
{
    return size < SizeWord;
}

// The bit position of the byte at byte address a inside its word.
Operand *BitOffsetOf(EmitterContext &context, Operand *a)
{
    return Insts::ShiftLeft(context, Insts::BitwiseAnd(context, a, Const(3)), Const(3));
}

Operand *ExtractSmallInt(EmitterContext &context, uint32_t size, Operand *bitOffset, Operand *word)
{
    Operand *value = Insts::ShiftRightU32(context, word, bitOffset);
    switch (size) {
    case 0:
        return InstEmitHelper::ZeroExtendTo32(context, value, 8);
    case 1:
        return Insts::BitfieldExtractS32(context, value, Const(0), Const(8));
    case 2:
        return InstEmitHelper::ZeroExtendTo32(context, value, 16);
    case 3:
        return Insts::BitfieldExtractS32(context, value, Const(0), Const(16));
    default:
        return value;
    }
}

Operand *InsertSmallInt(EmitterContext &context, uint32_t size, Operand *bitOffset, Operand *word,
                        Operand *value)
{
    if (!IsSmallInt(size)) {
        return value;
    }
    const int bits = size < 2 ? 8 : 16;
    Operand *field = Insts::BitwiseAnd(context, value, Const(bits == 8 ? 0xFF : 0xFFFF));
    return Insts::BitfieldInsert(context, word, field, bitOffset, Const(bits));
}

// The low and high words of register ra plus offset. Without extended the high word is 0; with
// it the high word is register ra + 1 (0 for RZ) plus the carry of the low addition.
std::pair<Operand *, Operand *> Get40BitsAddress(EmitterContext &context, int ra, bool extended,
                                                 int32_t offset)
{
    Operand *high = extended && ra != ZeroRegister ? Src::Register(ra + 1) : Const(0);
    Operand *low = Insts::IAdd(context, Src::Register(ra), Const(offset));
    if (!extended) {
        return {low, Const(0)};
    }
    Operand *carry = Insts::ICompareLessUnsigned(context, low, Const(offset));
    high = Insts::IAdd(context, high, Insts::ConditionalSelect(context, carry, Const(1), Const(0)));
    return {low, high};
}

// The value register of word i of a store: RZ and the registers past it read as rd.
Operand *StoreValue(int rd, int i)
{
    return Src::Register(rd + i < ZeroRegister ? rd + i : rd);
}

// A Ra of RZ addresses from the constant 0.
void EmitLdg(EmitterContext &context, uint32_t size, int ra, int rd, int32_t offset, bool extended)
{
    const StorageKind kind = GetStorageKind(size);
    Operand *high = Get40BitsAddress(context, ra, extended, offset).second;
    Operand *base = Insts::Copy(context, Src::Register(ra));
    for (int i = 0; i < GetVectorCount(size) && rd + i != ZeroRegister; i++) {
        Operand *address = Insts::IAdd(context, base, Const(offset + 4 * i));
        Insts::Copy(context, Src::Register(rd + i), Insts::Load(context, kind, address, high));
    }
}

void EmitStg(EmitterContext &context, uint32_t size, int ra, int rd, int32_t offset, bool extended)
{
    if (size > SizeLargestStore) {
        return;
    }
    const StorageKind kind = GetStorageKind(size);
    Operand *high = Get40BitsAddress(context, ra, extended, offset).second;
    Operand *base = Insts::Copy(context, Src::Register(ra));
    for (int i = 0; i < GetVectorCount(size); i++) {
        Operand *address = Insts::IAdd(context, base, Const(offset + 4 * i));
        context.Add(
            Operation::New(Instruction::Store, kind, nullptr, {address, high, StoreValue(rd, i)}));
    }
}

// The base is copied first, so that a destination equal to Ra leaves the later words alone.
void EmitLoad(EmitterContext &context, StorageKind kind, int memoryId, uint32_t size, int ra,
              int rd, int32_t offset)
{
    if (size > SizeLargestStore) {
        return;
    }
    Operand *base = Insts::Copy(context, Src::Register(ra));
    for (int i = 0; i < GetVectorCount(size) && rd + i != ZeroRegister; i++) {
        Operand *address = Insts::IAdd(context, base, Const(offset + 4 * i));
        Operand *value =
            Insts::Load(context, kind, memoryId, Insts::ShiftRightU32(context, address, Const(2)));
        if (IsSmallInt(size)) {
            value = ExtractSmallInt(context, size, BitOffsetOf(context, address), value);
        }
        Insts::Copy(context, Src::Register(rd + i), value);
    }
}

// Small local stores read, merge and write their word; small shared stores take the byte
// address with a typed storage kind.
void EmitStore(EmitterContext &context, StorageKind kind, int memoryId, uint32_t size, int ra,
               int rd, int32_t offset)
{
    if (size > SizeLargestStore) {
        return;
    }
    Operand *base = Insts::Copy(context, Src::Register(ra));
    for (int i = 0; i < GetVectorCount(size); i++) {
        Operand *value = StoreValue(rd, i);
        Operand *address = Insts::IAdd(context, base, Const(offset + 4 * i));
        Operand *wordIndex = Insts::ShiftRightU32(context, address, Const(2));
        if (IsSmallInt(size) && kind == StorageKind::LocalMemory) {
            Operand *bitOffset = BitOffsetOf(context, address);
            Operand *word = Insts::Load(context, kind, memoryId, wordIndex);
            value = InsertSmallInt(context, size, bitOffset, word, value);
            Insts::Store(context, kind, memoryId, wordIndex, value);
        } else if (IsSmallInt(size)) {
            const StorageKind byteKind =
                size < 2 ? StorageKind::SharedMemory8 : StorageKind::SharedMemory16;
            Insts::Store(context, byteKind, memoryId, address, value);
        } else {
            Insts::Store(context, kind, memoryId, wordIndex, value);
        }
    }
}

// Constant buffers are arrays of four-word vectors. A slot taken from a register reads 0.
Operand *EmitLoadConstant(EmitterContext &context, Operand *slot, Operand *wordOffset)
{
    Operand *vectorIndex = Insts::ShiftRightU32(context, wordOffset, Const(2));
    Operand *elementIndex = Insts::BitwiseAnd(context, wordOffset, Const(3));
    if (slot->Type() != OperandType::Constant) {
        return Const(0);
    }
    const int binding = context.GetResourceManager().GetConstantBufferBinding(slot->Value());
    return Insts::Load(context, StorageKind::ConstantBuffer, binding, Const(0), vectorIndex,
                       elementIndex);
}

// Only U32 and S32 operands with the operations of the table are emitted; anything else gives
// the constant 0.
Operand *EmitAtomicOp(EmitterContext &context, StorageKind kind, AtomOp op, AtomSize size,
                      Operand *e0, Operand *e1, Operand *value)
{
    if (size != AtomSize::U32 && size != AtomSize::S32) {
        return Const(0);
    }
    const bool isSigned = size == AtomSize::S32;
    switch (op) {
    case AtomOp::Add:
        return Insts::AtomicAdd(context, kind, e0, e1, value);
    case AtomOp::Min:
        return isSigned ? Insts::AtomicMinS32(context, kind, e0, e1, value)
                        : Insts::AtomicMinU32(context, kind, e0, e1, value);
    case AtomOp::Max:
        return isSigned ? Insts::AtomicMaxS32(context, kind, e0, e1, value)
                        : Insts::AtomicMaxU32(context, kind, e0, e1, value);
    case AtomOp::And:
        return Insts::AtomicAnd(context, kind, e0, e1, value);
    case AtomOp::Or:
        return Insts::AtomicOr(context, kind, e0, e1, value);
    case AtomOp::Xor:
        return Insts::AtomicXor(context, kind, e0, e1, value);
    case AtomOp::Exch:
        return Insts::AtomicSwap(context, kind, e0, e1, value);
    default:
        return Const(0);
    }
}

// Shared memory exists in the compute stage only; elsewhere its instructions emit nothing.
bool HasSharedMemory(const EmitterContext &context)
{
    return context.GetTranslatorContext().Definitions().Stage() == ShaderStage::Compute;
}

AtomSize AtomsSizeOf(uint32_t size)
{
    static constexpr AtomSize Sizes[] = {AtomSize::U32, AtomSize::S32, AtomSize::U64,
                                         AtomSize::S64};
    return Sizes[size & 3];
}

} // namespace

void InstEmit::Ldc(EmitterContext &context)
{
    const auto op = context.GetOp<InstLdc>();
    const uint32_t size = op.LsSize();
    if (size > 5) {
        return;
    }
    Operand *slot = Const(static_cast<int32_t>(op.Slot()));
    Operand *address = Src::Register(op.SrcA());
    if (op.AddressMode() >= 2) {
        Operand *registerSlot = Insts::BitfieldExtractU32(context, address, Const(16), Const(16));
        slot = Insts::IAdd(context, slot, registerSlot);
        address = Insts::BitwiseAnd(context, address, Const(0xFFFF));
    }
    const int32_t offset = static_cast<int16_t>(op.Offset());
    Operand *byteAddress = Insts::IAdd(context, address, Const(offset));
    Operand *wordOffset = Insts::ShiftRightU32(context, byteAddress, Const(2));
    const int words = size == 5 ? 2 : 1;
    for (int i = 0; i < words && op.Dest() + i != ZeroRegister; i++) {
        Operand *value =
            EmitLoadConstant(context, slot, Insts::IAdd(context, wordOffset, Const(i)));
        if (IsSmallInt(size)) {
            value = ExtractSmallInt(context, size, BitOffsetOf(context, byteAddress), value);
        }
        Insts::Copy(context, Src::Register(op.Dest() + i), value);
    }
}

void InstEmit::Ldg(EmitterContext &context)
{
    const auto op = context.GetOp<InstLdg>();
    EmitLdg(context, op.LsSize(), op.SrcA(), op.Dest(), op.Offset(), op.E());
}

void InstEmit::Stg(EmitterContext &context)
{
    const auto op = context.GetOp<InstStg>();
    EmitStg(context, op.LsSize(), op.SrcA(), op.Dest(), op.Offset(), op.E());
}

void InstEmit::Ldl(EmitterContext &context)
{
    const auto op = context.GetOp<InstLdl>();
    EmitLoad(context, StorageKind::LocalMemory, context.GetResourceManager().LocalMemoryId(),
             op.LsSize(), op.SrcA(), op.Dest(), op.Offset());
}

void InstEmit::Stl(EmitterContext &context)
{
    const auto op = context.GetOp<InstStl>();
    EmitStore(context, StorageKind::LocalMemory, context.GetResourceManager().LocalMemoryId(),
              op.LsSize(), op.SrcA(), op.Dest(), op.Offset());
}

void InstEmit::Lds(EmitterContext &context)
{
    const auto op = context.GetOp<InstLds>();
    if (HasSharedMemory(context)) {
        EmitLoad(context, StorageKind::SharedMemory, context.GetResourceManager().SharedMemoryId(),
                 op.LsSize(), op.SrcA(), op.Dest(), op.Offset());
    }
}

void InstEmit::Sts(EmitterContext &context)
{
    const auto op = context.GetOp<InstSts>();
    if (HasSharedMemory(context)) {
        EmitStore(context, StorageKind::SharedMemory, context.GetResourceManager().SharedMemoryId(),
                  op.LsSize(), op.SrcA(), op.Dest(), op.Offset());
    }
}

void InstEmit::Atom(EmitterContext &context)
{
    const auto op = context.GetOp<InstAtom>();
    const auto [low, high] = Get40BitsAddress(context, op.SrcA(), op.E(), op.Offset());
    Operand *result = EmitAtomicOp(context, StorageKind::GlobalMemory, op.Op(), op.Size(), low,
                                   high, Src::Register(op.SrcB()));
    Insts::Copy(context, Src::Register(op.Dest()), result);
}

// A reduction is an atomic whose result is dropped; its offset is not sign-extended.
void InstEmit::Red(EmitterContext &context)
{
    const auto op = context.GetOp<InstRed>();
    const auto [low, high] =
        Get40BitsAddress(context, op.SrcA(), op.E(), static_cast<int32_t>(op.Offset()));
    EmitAtomicOp(context, StorageKind::GlobalMemory, op.Op(), op.Size(), low, high,
                 Src::Register(op.SrcData()));
}

void InstEmit::Atoms(EmitterContext &context)
{
    const auto op = context.GetOp<InstAtoms>();
    if (!HasSharedMemory(context)) {
        return;
    }
    Operand *wordOffset =
        Insts::IAdd(context, Insts::ShiftRightU32(context, Src::Register(op.SrcA()), Const(2)),
                    Const(op.Offset()));
    Operand *result = EmitAtomicOp(
        context, StorageKind::SharedMemory, op.Op(), AtomsSizeOf(op.Size()),
        Const(context.GetResourceManager().SharedMemoryId()), wordOffset, Src::Register(op.SrcB()));
    Insts::Copy(context, Src::Register(op.Dest()), result);
}

} // namespace Corvane::Graphics::Shader::Instructions
