/*
 * Turns attribute accesses by byte offset into loads and stores of IO variables in the
 * intermediate representation. Two tables, one for per-vertex and one for per-patch words, give
 * each word its variable, its type and the stages that may read or write it. A load or store finds
 * the entry, checks the stage and direction, then derives the location and component operands from
 * the distance between the offset and the entry's base. Words that the stage cannot access load as
 * 0 and store nothing. GetIoVariable consults only the per-vertex table and emits no code.
 */
#include "Corvane.Graphics.Shader/Instructions/AttributeMap.h"

#include <format>
#include <map>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::AggregateTypeExtensions;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using Translation::EmitterContext;
using Translation::ShaderDefinitions;
using Insts = Translation::EmitterContextInsts;

namespace
{

using Entries = std::map<int, AttributeEntry>;

constexpr StagesMask None = StagesMask::None;
constexpr StagesMask Vertex = StagesMask::Vertex;
constexpr StagesMask Tcs = StagesMask::TessellationControl;
constexpr StagesMask Tes = StagesMask::TessellationEvaluation;
constexpr StagesMask Gs = StagesMask::Geometry;
constexpr StagesMask Fs = StagesMask::Fragment;
// The stages that read what the vertex pipeline writes, and the stages that write it.
constexpr StagesMask Readers = Tcs | Tes | Gs | Fs;
// Fragment is absent, so a row with this output mask never lets a fragment shader store the word
// or load it as an output.
constexpr StagesMask Writers = Vertex | Tcs | Tes | Gs;

constexpr AggregateType Vec2 = AggregateType::Vector2 | AggregateType::FP32;
constexpr AggregateType Vec4 = AggregateType::Vector4 | AggregateType::FP32;

// Enters count repetitions of a group of the type's element count of words from offset on,
// stopping before the word that would reach bound.
void Add(Entries &entries, int offset, AggregateType type, IoVariable variable,
         StagesMask inputMask, StagesMask outputMask, int count = 1, int bound = 0x400)
{
    // Each word keeps the offset passed to the call as its base, not the start of its own
    // repetition, so the distance from the base gives the location as well. User word 0x0A4 has
    // base 0x080: the distance is 0x24, so the location is 0x24 / 16 = 2 and, for a four-component
    // type, the component is 9 % 4 = 1.
    const int words = AggregateTypeExtensions::ComponentCount(type);
    for (int group = 0; group < count; group++) {
        for (int word = 0; word < words; word++) {
            const int at = offset + (group * words + word) * 4;
            if (at >= bound)
                return;
            // emplace leaves an existing entry alone and reports the clash, which exposes
            // overlapping rows; a plain assignment would let the later row silently win.
            if (!entries.emplace(at, AttributeEntry{offset, type, variable, inputMask, outputMask})
                     .second)
                throw InvalidOperationException(
                    std::format("Attribute offset \"0x{:X}\" is entered twice.", at));
        }
    }
}

const Entries &AttributeEntries()
{
    // Built on the first call and only read afterwards, so the pointers into it that Find hands
    // out stay valid.
    static const Entries entries = [] {
        Entries map;
        Add(map, 0x060, AggregateType::S32, IoVariable::PrimitiveId, Readers, Gs);
        Add(map, 0x064, AggregateType::S32, IoVariable::Layer, Fs, Writers);
        Add(map, 0x068, AggregateType::S32, IoVariable::ViewportIndex, Fs, Writers);
        // With no input stages, a load of this word as an input gives the constant 0; only the
        // output side is reachable.
        Add(map, 0x06C, AggregateType::FP32, IoVariable::PointSize, None, Writers);
        Add(map, 0x070, Vec4, IoVariable::Position, Readers, Writers);
        // Vertex is added to the readers because user attributes are also the vertex shader's
        // inputs. The 32 groups of 16 bytes fill 0x080 to 0x27F and end right where the next row
        // begins.
        Add(map, 0x080, Vec4, IoVariable::UserDefined, Vertex | Readers, Writers, 32);
        Add(map, 0x280, Vec4, IoVariable::FrontColorDiffuse, Readers, Writers);
        Add(map, 0x290, Vec4, IoVariable::FrontColorSpecular, Readers, Writers);
        Add(map, 0x2A0, Vec4, IoVariable::BackColorDiffuse, Readers, Writers);
        Add(map, 0x2B0, Vec4, IoVariable::BackColorSpecular, Readers, Writers);
        // Eight array elements of one word each, 0x2C0 to 0x2DC; the Array flag makes Indices emit
        // the word number as an element index.
        Add(map, 0x2C0, AggregateType::Array | AggregateType::FP32, IoVariable::ClipDistance,
            Readers, Writers, 8);
        Add(map, 0x2E0, Vec2, IoVariable::PointCoord, Fs, None);
        Add(map, 0x2E8, AggregateType::FP32, IoVariable::FogCoord, Readers, Writers);
        Add(map, 0x2F0, Vec2, IoVariable::TessellationCoord, Tes, None);
        Add(map, 0x2F8, AggregateType::S32, IoVariable::InstanceId, Vertex, None);
        Add(map, 0x2FC, AggregateType::S32, IoVariable::VertexId, Vertex, None);
        Add(map, 0x300, Vec4, IoVariable::TextureCoord, Readers, Writers);
        Add(map, 0x3A0, AggregateType::Array | AggregateType::S32, IoVariable::ViewportMask, Fs,
            Writers);
        Add(map, 0x3FC, AggregateType::Bool, IoVariable::FrontFacing, Fs, None);
        return map;
    }();
    return entries;
}

const Entries &PerPatchEntries()
{
    static const Entries entries = [] {
        Entries map;
        Add(map, 0x000, Vec4, IoVariable::TessellationLevelOuter, Tes, Tcs);
        Add(map, 0x010, Vec2, IoVariable::TessellationLevelInner, Tes, Tcs);
        // The bound cuts the last group short: group 30 starts at 0x018 + 30 * 16 = 0x1F8, so it
        // gets words 0x1F8 and 0x1FC, and Add returns at 0x200. Locations count from 0x018, so
        // 0x028 is location 1.
        Add(map, 0x018, Vec4, IoVariable::UserDefined, Tes, Tcs, 31, 0x200);
        return map;
    }();
    return entries;
}

bool InStages(StagesMask mask, ShaderStage stage)
{
    // The shift binds tighter than the mask, so this moves the stage's bit to position 0 and tests
    // it. The numeric values of ShaderStage and the bit positions of StagesMask must therefore
    // stay in step.
    return (static_cast<uint32_t>(mask) >> static_cast<int>(stage) & 1) != 0;
}

// The entry that stage may access at offset in that direction, or null.
const AttributeEntry *FindAccessible(int offset, bool isOutput, bool isPerPatch, ShaderStage stage)
{
    const AttributeEntry *entry = AttributeMap::Find(offset, isPerPatch);
    // The direction picks the mask: a tessellation control shader may load a per-patch word as an
    // output, but not as an input, since those rows list it only as a writer.
    if (entry == nullptr || !InStages(isOutput ? entry->OutputMask : entry->InputMask, stage) ||
        !AttributeMap::IsSupportedByHost(stage, entry->IoVariable))
        return nullptr;
    return entry;
}

IoVariable VariableIn(ShaderStage stage, IoVariable variable)
{
    // A fragment shader sees the words at 0x070 to 0x07C as its fragment coordinate. The entry
    // itself still says Position, so the stage checks use the table's name and the emitted operand
    // uses this one.
    return variable == IoVariable::Position && stage == ShaderStage::Fragment
               ? IoVariable::FragmentCoord
               : variable;
}

// The operands after the variable of a load or store of the word at offset of entry: the
// vertex, location and component, as the variable's declared type asks.
std::vector<Operand *> Indices(const ShaderDefinitions &definitions, const AttributeEntry &entry,
                               IoVariable variable, Operand *vertex, int offset, bool isOutput)
{
    // The word number counts from the start of the whole row, across all its repetitions.
    const int innerWord = (offset - entry.BaseOffset) / 4;
    AggregateType type = entry.Type;
    if (entry.IoVariable == IoVariable::UserDefined)
        type = definitions.GetUserDefinedType((offset - entry.BaseOffset) / 16, isOutput);
    else if (entry.IoVariable == IoVariable::FragmentOutputColor)
        type = definitions.GetFragmentOutputColorType((offset - entry.BaseOffset) / 16);

    const int count = AggregateTypeExtensions::ComponentCount(type);
    const bool isArray = (type & AggregateType::Array) != AggregateType::Invalid;
    // Array variables and per-location variables both need an index operand; everything else is
    // addressed by component alone.
    const bool indexed = isArray || definitions.HasPerLocationInputOrOutput(variable, isOutput);
    Operand *location = nullptr;
    Operand *component = nullptr;
    // The word number splits into index and component by the component count: word 9 of
    // four-component data is index 2, component 1. Single-component data uses the word number
    // itself as the index, so clip distance word 0x2C8 is element 2 and has no component.
    if (indexed)
        location = OperandHelper::Const(count > 1 ? innerWord / count : innerWord);
    // Without an index the word number is the component directly, so a vector word 8 bytes past
    // its base is component 2.
    if (count > 1)
        component = OperandHelper::Const(indexed ? innerWord % count : innerWord);

    std::vector<Operand *> indices;
    auto append = [&indices](Operand *operand) {
        if (operand != nullptr)
            indices.push_back(operand);
    };
    // Operand order matters: a per-location variable that is not an array takes its location
    // before the vertex, while an array takes the vertex first and then the element. Null operands
    // are skipped, so the list has no gaps.
    if (indexed && !isArray && vertex != nullptr) {
        append(location);
        append(vertex);
    } else {
        append(vertex);
        append(location);
    }
    append(component);
    return indices;
}

std::vector<Operand *> WithVariable(IoVariable variable, std::vector<Operand *> indices)
{
    indices.insert(indices.begin(), OperandHelper::Const(static_cast<int>(variable)));
    return indices;
}

Operand *InvocationId(EmitterContext &context)
{
    // This emits a load at the context's current position on each call, so it must run before the
    // operation that uses its result is added.
    return Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::InvocationId));
}

} // namespace

const AttributeEntry *AttributeMap::Find(int offset, bool isPerPatch)
{
    const Entries &entries = isPerPatch ? PerPatchEntries() : AttributeEntries();
    // The match is exact, so an offset that falls in a gap or is not a multiple of 4 has no entry.
    auto found = entries.find(offset);
    return found == entries.end() ? nullptr : &found->second;
}

Operand *AttributeMap::GenerateAttributeLoad(EmitterContext &context, Operand *vertex, int offset,
                                             bool isOutput, bool isPerPatch)
{
    const ShaderDefinitions &definitions = context.GetTranslatorContext().Definitions();
    const ShaderStage stage = definitions.Stage();
    const AttributeEntry *entry = FindAccessible(offset, isOutput, isPerPatch, stage);
    if (entry == nullptr)
        return OperandHelper::Const(0);
    // Per-vertex outputs of this stage are read back from the current invocation's own vertex,
    // whatever vertex the caller passed. In other cases a vertex that is not null goes into the
    // operands as given, even for a per-patch word.
    if (stage == ShaderStage::TessellationControl && isOutput && !isPerPatch)
        vertex = InvocationId(context);

    StorageKind kind = isPerPatch
                           ? (isOutput ? StorageKind::OutputPerPatch : StorageKind::InputPerPatch)
                           : (isOutput ? StorageKind::Output : StorageKind::Input);
    const IoVariable variable = VariableIn(stage, entry->IoVariable);
    Operand *result = OperandHelper::Local();
    context.Add(Operation::New(
        Instruction::Load, kind, result,
        WithVariable(variable, Indices(definitions, *entry, variable, vertex, offset, isOutput))));
    return result;
}

void AttributeMap::GenerateAttributeStore(EmitterContext &context, int offset, bool isPerPatch,
                                          Operand *value)
{
    const ShaderDefinitions &definitions = context.GetTranslatorContext().Definitions();
    const ShaderStage stage = definitions.Stage();
    const AttributeEntry *entry = FindAccessible(offset, true, isPerPatch, stage);
    if (entry == nullptr)
        return;
    // Only tessellation control outputs are indexed by a vertex when written, and an invocation
    // writes its own; other stages and per-patch words store without one.
    Operand *vertex =
        stage == ShaderStage::TessellationControl && !isPerPatch ? InvocationId(context) : nullptr;
    const IoVariable variable = VariableIn(stage, entry->IoVariable);
    std::vector<Operand *> sources =
        WithVariable(variable, Indices(definitions, *entry, variable, vertex, offset, true));
    // The stored value is the last source, after the variable and all its indices.
    sources.push_back(value);
    context.Add(Operation::New(Instruction::Store,
                               isPerPatch ? StorageKind::OutputPerPatch : StorageKind::Output,
                               nullptr, std::move(sources)));
}

IoVariable AttributeMap::GetIoVariable(const ShaderDefinitions &definitions, int offset,
                                       int &location)
{
    // Set before the early return, so the caller gets a defined location even with Invalid.
    location = 0;
    const AttributeEntry *entry = Find(offset, false);
    if (entry == nullptr || !InStages(entry->OutputMask, definitions.Stage()))
        return IoVariable::Invalid;
    // Division by 16 drops the component: 0x0B0 and 0x0B8 both give location 3.
    if (definitions.HasPerLocationInputOrOutput(entry->IoVariable, true))
        location = (offset - entry->BaseOffset) / 16;
    return VariableIn(definitions.Stage(), entry->IoVariable);
}

// Tessellation control outputs answer false although they are indexed too, because the load and
// store above supply the invocation id themselves.
bool AttributeMap::HasPrimitiveVertex(ShaderStage stage, bool isOutput)
{
    return !isOutput &&
           (stage == ShaderStage::TessellationControl ||
            stage == ShaderStage::TessellationEvaluation || stage == ShaderStage::Geometry);
}

// FindAccessible asks this for each access; a false answer would turn loads of that variable into
// 0 and drop its stores.
bool AttributeMap::IsSupportedByHost(ShaderStage, IoVariable)
{
    return true;
}

} // namespace Corvane::Graphics::Shader::Instructions
