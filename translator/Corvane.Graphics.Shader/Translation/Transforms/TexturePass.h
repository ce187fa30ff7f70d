// Rewrites texture and image operations so that the host program behaves like the guest GPU:
// scaled render targets, gather precision and non-constant texel offsets.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// What a rewrite needs goes in front of (or, for a size query, right after) the texture
// operation inside its block: keeps the def-use links (users of a rescaled size read the new
// value), the blocks, their order and edges, and the dominators.
class TexturePass
{
  public:
    TexturePass() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Rewrites the texture operation at node, inserting what it needs in node's block; returns
    // the node the walk goes on after (node itself, or the last sample that replaced it).
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node)
    {
        return RunPass(context.Hfm, context.ResourceManager, context.GpuAccessor, context.Stage,
                       node);
    }

  private:
    static IntermediateRepresentation::INode *RunPass(HelperFunctionManager &hfm,
                                                      ResourceManager &resourceManager,
                                                      IGpuAccessor &gpuAccessor, ShaderStage stage,
                                                      IntermediateRepresentation::INode *node);

    using INode = IntermediateRepresentation::INode;
    using Operand = IntermediateRepresentation::Operand;
    using TextureOperation = IntermediateRepresentation::TextureOperation;

    static INode *InsertTexelFetchScale(HelperFunctionManager &hfm,
                                        ResourceManager &resourceManager, ShaderStage stage,
                                        INode *node);
    static INode *InsertTextureSizeUnscale(HelperFunctionManager &hfm,
                                           ResourceManager &resourceManager, ShaderStage stage,
                                           INode *node);
    static INode *InsertCoordNormalization(INode *node);
    static INode *InsertCoordGatherBias(ResourceManager &resourceManager, IGpuAccessor &gpuAccessor,
                                        INode *node);
    static INode *InsertConstOffsets(ResourceManager &resourceManager, ShaderStage stage,
                                     INode *node);

    // The level-0 sizes of the first count dimensions of operation's texture; resource holds the
    // sources naming the texture (handle and sampler index, when the operation has them).
    static std::vector<Operand *> InsertTextureBaseSize(INode *node,
                                                        const TextureOperation &operation,
                                                        const std::vector<Operand *> &resource,
                                                        int count);
    // The sizes at the level of detail the coordinates select (level 0 outside fragment
    // shaders, which have no implicit level).
    static std::vector<Operand *> InsertTextureLod(INode *node, const TextureOperation &operation,
                                                   const std::vector<Operand *> &coords,
                                                   const std::vector<Operand *> &resource,
                                                   int count, ShaderStage stage);
    // coord + offset / size in floats, inserted before node.
    static Operand *OffsetCoordinate(INode *node, Operand *coord, Operand *offset, Operand *size);
    static Operand *GenerateI2f(INode *node, Operand *value);
    static Operand *GenerateF2i(INode *node, Operand *value);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
