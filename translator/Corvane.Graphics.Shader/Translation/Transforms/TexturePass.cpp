/*
 * Rewrites one texture operation at a time, adding the size queries, arithmetic and helper calls
 * it needs to the same block. The scale steps come first and change operands in place; samples
 * then go through the gather bias and the offset step, which may replace the operation with new
 * samples. The steps share no state but the operation itself, so each sees the coordinates left by
 * the one before. Sources are found by position: resource handles, coordinates, optional extras,
 * then offsets. The helpers that name the resource and lay out the offsets must agree on that
 * order.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/TexturePass.h"

#include <stdint.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionName.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using namespace IntermediateRepresentation;

namespace
{

// Compares with flag rather than with zero, so a flag made of several bits counts only when all of
// them are set.
bool Has(TextureFlags flags, TextureFlags flag)
{
    return (flags & flag) == flag;
}
bool Has(SamplerType type, SamplerType flag)
{
    return (type & flag) == flag;
}

// Drops the bits outside the mask, so comparisons with Texture2D or TextureCube look at the basic
// shape alone.
SamplerType Kind(SamplerType type)
{
    return type & SamplerType::Mask;
}

// Puts operation before node in node's block.
void InsertBefore(INode *node, INode *operation)
{
    node->List()->AddBefore(node, operation);
}

// Inserts before node an operation of inst writing a new local from sources; returns the local.
Operand *Emit(INode *node, Instruction inst, std::vector<Operand *> sources)
{
    // Each new operation lands directly before node and so after those emitted earlier for it.
    // Calls of Emit therefore run in the order they are written, and a result can be used by the
    // next call.
    Operand *dest = OperandHelper::Local();
    InsertBefore(node, Operation::New(inst, dest, std::move(sources)));
    return dest;
}

// The handle is source 0 of a bindless operation and of one that indexes an array.
bool HasHandle(const ResourceManager &resourceManager, const TextureOperation &operation,
               bool isImage)
{
    return Has(operation.Flags, TextureFlags::Bindless) ||
           resourceManager.IsArrayOfTexturesOrImages(operation.Binding, isImage);
}

// Only single 2D textures in these stages have a render scale.
bool CanScale(const ResourceManager &resourceManager, const TextureOperation &operation,
              ShaderStage stage, bool isImage)
{
    bool scaledStage = stage == ShaderStage::Compute || stage == ShaderStage::Vertex ||
                       stage == ShaderStage::Fragment;
    // Refusing operations with a handle also guarantees that the coordinates start at source 0,
    // which InsertTexelFetchScale relies on.
    return scaledStage && Kind(operation.Type) == SamplerType::Texture2D &&
           !HasHandle(resourceManager, operation, isImage);
}

// The position of the texture's scale value among all scale values: textures first (with
// arrays), then images after the single textures.
int ScaleIndex(const ResourceManager &resourceManager, int binding, bool isImage)
{
    if (!isImage)
        return ResourceManager::FindDescriptorIndex(resourceManager.GetTextureDescriptors(true),
                                                    binding);
    // If GetTextureDescriptors(false) returns three entries and the image is found at position 1,
    // its scale index is 3 + 1 = 4.
    int textures = static_cast<int>(resourceManager.GetTextureDescriptors(false).size());
    return textures +
           ResourceManager::FindDescriptorIndex(resourceManager.GetImageDescriptors(true), binding);
}

// The sources that name the texture, before the coordinates: the handle when present, then the
// index into the array of separate samplers when the operation reads one.
std::vector<Operand *> ResourceSources(const ResourceManager &resourceManager,
                                       const TextureOperation &operation)
{
    // Without a handle the list is empty. Its length is thus the index of the first coordinate: 0,
    // 1 or 2.
    if (!HasHandle(resourceManager, operation, false))
        return {};
    std::vector<Operand *> sources = {operation.GetSource(0)};
    // A negative SamplerBinding means that there is no separate sampler to look up.
    if (operation.SamplerBinding >= 0 &&
        resourceManager.IsArrayOfTexturesOrImages(operation.SamplerBinding, false))
        sources.push_back(operation.GetSource(1));
    return sources;
}

// A new operation on the texture of like, through its separate sampler when it has one: the
// sources must start with those of ResourceSources.
TextureOperation *NewTextureOperation(Instruction inst, const TextureOperation &like,
                                      TextureFlags flags, int32_t index,
                                      std::vector<Operand *> dests, std::vector<Operand *> sources)
{
    TextureOperation *operation =
        TextureOperation::New(inst, like.Type, like.Format, flags, like.Set, like.Binding, index,
                              std::move(dests), std::move(sources));
    // The sampler is not among the arguments of New. Without these two lines a query or
    // replacement sample would lose the separate sampler of the original.
    operation->SamplerSet = like.SamplerSet;
    operation->SamplerBinding = like.SamplerBinding;
    return operation;
}

// Where the texel offsets of a sample are among its sources, and how many there are.
struct OffsetLayout {
    int CoordsStart;
    int OffsetsStart;
    int OffsetsCount;
};

// Walks over the sources in their fixed order, adding up those that the type and flags call for.
// For a bindless 2D array sample with one offset, coordsStart is 1, so the offsets start at 1 + 2
// + 1 = 4 and there are 2 of them. With derivatives they would start at 8. Sources after the
// offsets need no counting here.
OffsetLayout LayoutOf(const TextureOperation &operation, int coordsStart)
{
    int dimensions = SamplerTypeExtensions::Dimensions(operation.Type);
    TextureFlags flags = operation.Flags;
    int index = coordsStart + dimensions;
    index += Has(operation.Type, SamplerType::Array) ? 1 : 0;
    index += Has(operation.Type, SamplerType::Shadow) ? 1 : 0;
    index += Has(flags, TextureFlags::Derivatives) ? 2 * dimensions : 0;
    // The sample index and the explicit level share one slot, so both conditions together add 1,
    // not 2.
    index +=
        Has(operation.Type, SamplerType::Multisample) || Has(flags, TextureFlags::LodLevel) ? 1 : 0;
    // Offsets is tested first: it stands for four offsets of one value per dimension, so a 2D
    // operation has 8 such sources.
    int count = Has(flags, TextureFlags::Offsets)  ? 4 * dimensions
                : Has(flags, TextureFlags::Offset) ? dimensions
                                                   : 0;
    return {coordsStart, index, count};
}

} // namespace

bool TexturePass::IsEnabled(const IGpuAccessor &, ShaderStage, TargetLanguage, FeatureFlags)
{
    // Nothing is ruled out for a whole shader; each step checks the operation and returns early
    // when it does not apply.
    return true;
}

INode *TexturePass::RunPass(HelperFunctionManager &helperFunctions,
                            ResourceManager &resourceManager, IGpuAccessor &gpuAccessor,
                            ShaderStage stage, INode *node)
{
    // AsOperation is checked first because the walk may hand over nodes that are not operations.
    // These, and operations that are not texture operations, are returned untouched.
    TextureOperation *operation =
        node->AsOperation() != nullptr ? node->AsOperation()->AsTextureOperation() : nullptr;
    if (operation == nullptr)
        return node;
    bool isSample = operation->Inst == Instruction::TextureSample;
    // Both scale steps edit around the operation and return the same node, so the steps after them
    // can still treat it as this texture operation.
    node = InsertTexelFetchScale(helperFunctions, resourceManager, stage, node);
    node = InsertTextureSizeUnscale(helperFunctions, resourceManager, stage, node);
    if (isSample) {
        node = InsertCoordNormalization(node);
        // The bias must come before the offsets. It edits the coordinates of the existing sample,
        // and InsertConstOffsets then copies them into every sample it creates; afterwards the
        // original may be gone.
        node = InsertCoordGatherBias(resourceManager, gpuAccessor, node);
        node = InsertConstOffsets(resourceManager, stage, node);
    }
    return node;
}

INode *TexturePass::InsertTexelFetchScale(HelperFunctionManager &helperFunctions,
                                          ResourceManager &resourceManager, ShaderStage stage,
                                          INode *node)
{
    TextureOperation &operation = *node->AsOperation()->AsTextureOperation();
    bool isImage = operation.Inst == Instruction::ImageLoad;
    bool isFetch = operation.Inst == Instruction::TextureSample &&
                   Has(operation.Flags, TextureFlags::IntCoords);
    // Only texel coordinates depend on the real size of a scaled texture. Samples with normalized
    // coordinates are left alone, since 0.5 is the middle at any resolution.
    if (!(isImage || isFetch) || !CanScale(resourceManager, operation, stage, isImage))
        return node;
    int functionId = helperFunctions.GetOrCreateFunctionId(HelperFunctionName::TexelFetchScale);
    int scaleIndex = ScaleIndex(resourceManager, operation.Binding, isImage);
    int dimensions = SamplerTypeExtensions::Dimensions(operation.Type);
    // Only the axes are scaled. An array layer or a level follows them among the sources and must
    // keep its value.
    for (int i = 0; i < dimensions; i++) {
        std::vector<Operand *> sources = {OperandHelper::Const(functionId), operation.GetSource(i),
                                          OperandHelper::Const(scaleIndex)};
        // The fragment helper also needs the axis: it undoes the scale of the pixel centre.
        if (stage == ShaderStage::Fragment)
            sources.push_back(OperandHelper::Const(i));
        // Swapping the source in place keeps the operation, its destinations and its position, so
        // node stays valid for the caller.
        operation.SetSource(i, Emit(node, Instruction::Call, std::move(sources)));
    }
    return node;
}

INode *TexturePass::InsertTextureSizeUnscale(HelperFunctionManager &helperFunctions,
                                             ResourceManager &resourceManager, ShaderStage stage,
                                             INode *node)
{
    TextureOperation &operation = *node->AsOperation()->AsTextureOperation();
    // Only components 0 and 1 are sizes of a 2D texture; a query for another component must not be
    // divided by the scale.
    if (operation.Inst != Instruction::TextureQuerySize || operation.Index < 0 ||
        operation.Index > 1 || !CanScale(resourceManager, operation, stage, false))
        return node;
    int functionId = helperFunctions.GetOrCreateFunctionId(HelperFunctionName::TextureSizeUnscale);
    int scaleIndex = ScaleIndex(resourceManager, operation.Binding, false);
    // Each call is put directly after node, in front of those added before it. Counting down
    // leaves the calls in ascending order of destination.
    for (int index = operation.DestsCount() - 1; index >= 0; index--) {
        Operand *size = operation.GetDest(index);
        Operand *unscaled = OperandHelper::Local();
        // The readers change while they are rewritten; walk a copy.
        const Operand::Users users = size->UsingNodes();
        for (INode *user : users) {
            // One reader may use the size in several slots, so all of its sources are checked.
            for (int slot = 0; slot < user->SourcesCount(); slot++) {
                if (user->GetSource(slot) == size)
                    user->SetSource(slot, unscaled);
            }
        }
        // The call is created only after the readers are redirected, because it reads size itself.
        // Made earlier, it would be among the users, and its argument would be replaced by its own
        // result.
        Operation *call = Operation::New(
            Instruction::Call, unscaled,
            {OperandHelper::Const(functionId), size, OperandHelper::Const(scaleIndex)});
        node->List()->AddAfter(node, call);
    }
    return node;
}

// Every texture is sampled with normalized coordinates on the host, as on the guest, so no
// coordinate needs converting.
INode *TexturePass::InsertCoordNormalization(INode *node)
{
    return node;
}

INode *TexturePass::InsertCoordGatherBias(ResourceManager &resourceManager,
                                          IGpuAccessor &gpuAccessor, INode *node)
{
    TextureOperation &operation = *node->AsOperation()->AsTextureOperation();
    if (!Has(operation.Flags, TextureFlags::Gather))
        return node;
    // A precision of 0 means that the host needs no bias.
    int precision = gpuAccessor.QueryHostGatherBiasPrecision();
    if (precision == 0)
        return node;
    std::vector<Operand *> resource = ResourceSources(resourceManager, operation);
    // A cube is queried for two sizes only, so just its first two coordinates are biased.
    int count = Kind(operation.Type) == SamplerType::TextureCube
                    ? 2
                    : SamplerTypeExtensions::Dimensions(operation.Type);
    int coordsStart = static_cast<int>(resource.size());
    // Half a step of the host's sub-texel precision, so that rounding picks the guest's texels.
    float scale = static_cast<float>(static_cast<int32_t>(1u << ((precision + 1) & 31)));
    for (int i = 0; i < count; i++) {
        Operand *size = OperandHelper::Local();
        std::vector<Operand *> sources = resource;
        sources.push_back(OperandHelper::Const(0));
        // The query goes before node while the walk continues after it, so
        // InsertTextureSizeUnscale does not touch it: the bias is computed from the size the host
        // reports.
        InsertBefore(node, NewTextureOperation(Instruction::TextureQuerySize, operation,
                                               operation.Flags, i, {size}, std::move(sources)));
        Operand *steps = Emit(node, Instruction::Multiply | Instruction::FP32,
                              {GenerateI2f(node, size), OperandHelper::ConstF(scale)});
        Operand *bias = Emit(node, Instruction::Divide | Instruction::FP32,
                             {OperandHelper::ConstF(1.0f), steps});
        Operand *coord = Emit(node, Instruction::Add | Instruction::FP32,
                              {operation.GetSource(coordsStart + i), bias});
        // Written back into the operation so that the offset step builds on the biased coordinate.
        operation.SetSource(coordsStart + i, coord);
    }
    return node;
}

INode *TexturePass::InsertConstOffsets(ResourceManager &resourceManager, ShaderStage stage,
                                       INode *node)
{
    TextureOperation &operation = *node->AsOperation()->AsTextureOperation();
    TextureFlags flags = operation.Flags;
    bool hasOffsets = Has(flags, TextureFlags::Offsets);
    if (!Has(flags, TextureFlags::Offset) && !hasOffsets)
        return node;
    std::vector<Operand *> resource = ResourceSources(resourceManager, operation);
    OffsetLayout layout = LayoutOf(operation, static_cast<int>(resource.size()));
    std::vector<Operand *> offsets;
    std::vector<Operand *> sources;
    bool allConstant = true;
    // Splits the sources into offsets and the rest, keeping the order of both. The offsets lie
    // behind the coordinates, so taking them out does not move CoordsStart, and sources such as
    // those after the offsets close up behind it.
    for (int index = 0; index < operation.SourcesCount(); index++) {
        Operand *source = operation.GetSource(index);
        bool isOffset =
            index >= layout.OffsetsStart && index < layout.OffsetsStart + layout.OffsetsCount;
        if (isOffset) {
            offsets.push_back(source);
            allConstant = allConstant && source->Type() == OperandType::Constant;
        } else {
            sources.push_back(source);
        }
    }
    // Constant offsets can stay on the sample. A single non-constant one is enough to move them
    // into the coordinates, since the flags describe the offsets as a group.
    if (allConstant)
        return node;

    int dimensions = SamplerTypeExtensions::Dimensions(operation.Type);
    // Both flags must go along with the offset sources; otherwise the new sample would be read as
    // still having them, and every later source would be taken for the wrong thing.
    TextureFlags newFlags = flags & ~(TextureFlags::Offset | TextureFlags::Offsets);
    bool isGather = Has(flags, TextureFlags::Gather);
    INode *last = node;

    if (hasOffsets && isGather && !Has(operation.Type, SamplerType::Shadow)) {
        // Each of the four offsets picks one texel of the footprint: gather it alone.
        std::vector<Operand *> sizes = InsertTextureBaseSize(node, operation, resource, dimensions);
        int destIndex = 0;
        for (int component = 0; component < 4; component++) {
            // Index is a mask of the wanted components, while the destinations are packed. With
            // mask 0b0101 in 2D, component 0 uses offsets 0 and 1 and destination 0, and component
            // 2 uses offsets 4 and 5 and destination 1.
            if ((operation.Index & (1 << component)) == 0)
                continue;
            // A fresh copy for each component: its offset is written into the coordinates, and in
            // a shared list the offsets would add up from one component to the next.
            std::vector<Operand *> componentSources = sources;
            for (int j = 0; j < dimensions; j++) {
                Operand *&coord = componentSources[layout.CoordsStart + j];
                coord =
                    OffsetCoordinate(last, coord, offsets[component * dimensions + j], sizes[j]);
            }
            // Index 8 is 1 << 3, so each new gather returns its fourth component alone, which
            // matches its single destination.
            TextureOperation *sample =
                NewTextureOperation(Instruction::TextureSample, operation, newFlags, 8,
                                    {operation.GetDest(destIndex++)}, std::move(componentSources));
            InsertBefore(last, sample);
            last = sample;
        }
    } else {
        if (Has(flags, TextureFlags::IntCoords)) {
            for (int j = 0; j < dimensions; j++) {
                // Integer coordinates already count texels, so the offset is added as it is, with
                // no size query.
                Operand *&coord = sources[layout.CoordsStart + j];
                coord = Emit(node, Instruction::Add, {coord, offsets[j]});
            }
        } else {
            // Copies the coordinates before the loop below overwrites them: the level of detail is
            // worked out from the positions without offsets.
            std::vector<Operand *> coords(sources.begin() + layout.CoordsStart,
                                          sources.begin() + layout.CoordsStart + dimensions);
            std::vector<Operand *> sizes =
                isGather ? InsertTextureBaseSize(node, operation, resource, dimensions)
                         : InsertTextureLod(node, operation, coords, resource, dimensions, stage);
            for (int j = 0; j < dimensions; j++) {
                Operand *&coord = sources[layout.CoordsStart + j];
                coord = OffsetCoordinate(node, coord, offsets[j], sizes[j]);
            }
        }
        std::vector<Operand *> dests;
        // The new sample takes over all destinations and the same component mask, so readers of
        // the results need no change.
        for (int index = 0; index < operation.DestsCount(); index++)
            dests.push_back(operation.GetDest(index));
        TextureOperation *sample =
            NewTextureOperation(Instruction::TextureSample, operation, newFlags, operation.Index,
                                std::move(dests), std::move(sources));
        InsertBefore(node, sample);
        last = sample;
    }
    // Comes last because the code above reads the type, index, sources and destinations through
    // the reference to this operation.
    Utils::DeleteNode(&operation);
    return last;
}

std::vector<Operand *> TexturePass::InsertTextureBaseSize(INode *node,
                                                          const TextureOperation &operation,
                                                          const std::vector<Operand *> &resource,
                                                          int count)
{
    std::vector<Operand *> sizes;
    // One query per dimension, with the dimension as component index. The sizes come back in
    // coordinate order, so callers can pair sizes[j] with coordinate j.
    for (int i = 0; i < count; i++) {
        std::vector<Operand *> sources = resource;
        sources.push_back(OperandHelper::Const(0));
        Operand *size = OperandHelper::Local();
        InsertBefore(node, NewTextureOperation(Instruction::TextureQuerySize, operation,
                                               operation.Flags, i, {size}, std::move(sources)));
        sizes.push_back(size);
    }
    return sizes;
}

std::vector<Operand *> TexturePass::InsertTextureLod(INode *node, const TextureOperation &operation,
                                                     const std::vector<Operand *> &coords,
                                                     const std::vector<Operand *> &resource,
                                                     int count, ShaderStage stage)
{
    // The integer constant 0 has the same bits as the float 0.0, so the conversion to an integer
    // below also gives level 0 when no level is queried.
    Operand *lod = OperandHelper::Const(0);
    if (stage == ShaderStage::Fragment) {
        std::vector<Operand *> sources = resource;
        // The resource sources must lead, as NewTextureOperation requires. Only the plain
        // coordinates follow, without an array layer or a depth reference.
        sources.insert(sources.end(), coords.begin(), coords.end());
        lod = OperandHelper::Local();
        InsertBefore(node, NewTextureOperation(Instruction::Lod, operation, operation.Flags, 0,
                                               {lod}, std::move(sources)));
    }
    std::vector<Operand *> sizes;
    for (int i = 0; i < count; i++) {
        std::vector<Operand *> sources = resource;
        // The level of detail is a float, while the size query takes an integer level.
        sources.push_back(GenerateF2i(node, lod));
        Operand *size = OperandHelper::Local();
        InsertBefore(node, NewTextureOperation(Instruction::TextureQuerySize, operation,
                                               operation.Flags, i, {size}, std::move(sources)));
        sizes.push_back(size);
    }
    return sizes;
}

Operand *TexturePass::OffsetCoordinate(INode *node, Operand *coord, Operand *offset, Operand *size)
{
    Operand *offsetF = GenerateI2f(node, offset);
    Operand *sizeF = GenerateI2f(node, size);
    // Both values are converted first, since an integer division would give 0 for most offsets.
    // With coordinate 0.5, offset 3 and size 64 the result is 0.5 + 3 / 64 = 0.546875.
    Operand *delta = Emit(node, Instruction::Divide | Instruction::FP32, {offsetF, sizeF});
    return Emit(node, Instruction::Add | Instruction::FP32, {coord, delta});
}

Operand *TexturePass::GenerateI2f(INode *node, Operand *value)
{
    return Emit(node, Instruction::ConvertS32ToFP32, {value});
}

Operand *TexturePass::GenerateF2i(INode *node, Operand *value)
{
    return Emit(node, Instruction::ConvertFP32ToS32, {value});
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
