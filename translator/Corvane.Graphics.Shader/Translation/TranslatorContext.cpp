/*
 * Takes a decoded program to finished shader code. Translate declares the resources, emits
 * operations for the functions, builds their graphs, brings them into SSA form, optimises and
 * transforms them, and hands them to Generate, which structures them and calls the GLSL or SPIR-V
 * generator. One resource manager goes through all these steps and gives the descriptors at the
 * end. The branch origins and lost instructions recorded in the context are read late, by
 * Structure for its error text and by Generate for the notes of the result.
 */
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/GlslGenerator.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/SpirvGenerator.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/NestingTooDeepException.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgram.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"
#include "Corvane.Graphics.Shader/Translation/HostCapabilities.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/Optimizer.h"
#include "Corvane.Graphics.Shader/Translation/RegisterUsage.h"
#include "Corvane.Graphics.Shader/Translation/ShaderEmission.h"
#include "Corvane.Graphics.Shader/Translation/Ssa.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/DrawParametersReplace.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/ForcePreciseEnable.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/GeometryToCompute.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/SharedAtomicSignedCas.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/SharedStoreSmallIntCas.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/ShufflePass.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TexturePass.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformPasses.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/VectorComponentSelect.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/VertexToCompute.h"

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::ControlFlowGraph;
using IntermediateRepresentation::Dominance;
using IntermediateRepresentation::Function;
using IntermediateRepresentation::StorageKind;

namespace
{

// Vertex and geometry programs run as compute ones in groups of 32 x 32.
constexpr int AsComputeLocalSize = 32;

// The bits of feature must all be set, so a value made of several flags counts only when it is
// complete.
bool Uses(FeatureFlags features, FeatureFlags feature)
{
    return (features & feature) == feature;
}

// The primitive a geometry program's output topology makes: 2 for line strips, 3 for triangle
// strips, 1 for points and anything else.
int32_t VerticesPerPrimitive(OutputTopology topology)
{
    switch (topology) {
    case OutputTopology::LineStrip:
        return 2;
    case OutputTopology::TriangleStrip:
        return 3;
    default:
        return 1;
    }
}

// Dominators, frontiers and SSA form for a function's graph with blocks.
void PrepareFunction(ControlFlowGraph &graph)
{
    // The order is fixed: frontiers are worked out from the dominators, and building SSA form
    // relies on the frontiers.
    Dominance::FindDominators(graph);
    Dominance::FindDominanceFrontiers(graph.Blocks());
    Ssa::Rename(graph.Blocks());
}

// The whole optimiser, or without optimize only the rewrites code generation depends on.
void RunOptimizer(const Optimizations::OptimizerContext &context, bool optimize)
{
    Optimizations::Optimizer::RunPass(context, optimize
                                                   ? Optimizations::OptimizerPasses::All
                                                   : Optimizations::OptimizerPasses::LoweringOnly);
}

// The transform passes in their order; each runs only when it declares itself enabled.
void RunTransformPasses(const Transforms::TransformContext &context)
{
    using Transforms::TransformPasses;
    // Each enabled pass walks the blocks afresh and so meets what earlier passes inserted or
    // replaced; moving a line changes what the passes after it are given.
    TransformPasses::RunPass<Transforms::DrawParametersReplace>(context);
    TransformPasses::RunPass<Transforms::ForcePreciseEnable>(context);
    TransformPasses::RunPass<Transforms::VectorComponentSelect>(context);
    TransformPasses::RunPass<Transforms::TexturePass>(context);
    TransformPasses::RunPass<Transforms::SharedStoreSmallIntCas>(context);
    TransformPasses::RunPass<Transforms::SharedAtomicSignedCas>(context);
    TransformPasses::RunPass<Transforms::ShufflePass>(context);
    TransformPasses::RunPass<Transforms::VertexToCompute>(context);
    TransformPasses::RunPass<Transforms::GeometryToCompute>(context);
}

const char *LanguageName(TargetLanguage language)
{
    switch (language) {
    case TargetLanguage::Glsl:
        return "Glsl";
    case TargetLanguage::Spirv:
        return "Spirv";
    case TargetLanguage::Arb:
        return "Arb";
    }
    // An enum with a fixed underlying type can hold a number that none of its enumerators has, and
    // such a value falls through the switch to here.
    return "unknown";
}

} // namespace

// For a program that was decoded beforehand, as Translator::DecodeShader does. The definitions and
// the program are moved in, so the context owns them from here on.
TranslatorContext::TranslatorContext(uint64_t address, int size, int localMemorySize,
                                     std::unique_ptr<ShaderDefinitions> definitions,
                                     IGpuAccessor &gpuAccessor, Decoders::DecodedProgram program,
                                     TranslationOptions options)
    : address_(address), size_(size), localMemorySize_(localMemorySize),
      definitions_(std::move(definitions)), gpuAccessor_(gpuAccessor), program_(std::move(program)),
      options_(options)
{
}

// Decodes the program itself from codeAddress, with size and local memory left at 0. The
// initialiser of program_ reads *definitions_, so definitions_ has to be declared before program_
// in the class: members are initialised in the order of their declaration, not in the order
// written here.
TranslatorContext::TranslatorContext(ShaderDefinitions definitions, IGpuAccessor &gpuAccessor,
                                     TranslationOptions options, uint64_t codeAddress)
    : address_(codeAddress), size_(0), localMemorySize_(0),
      definitions_(std::make_unique<ShaderDefinitions>(std::move(definitions))),
      gpuAccessor_(gpuAccessor),
      program_(Decoders::Decoder::Decode(*definitions_, gpuAccessor, codeAddress)),
      options_(options)
{
}

ShaderProgram TranslatorContext::Translate(bool asCompute)
{
    TranslationBudget::Enter(TranslationBudget::Stage::Translation);
    // Every IR object of this translation, down to the structured program, lives in the arena.
    IntermediateRepresentation::IrArena arena;
    ResourceManager resourceManager = CreateResourceManager(asCompute);
    const FeatureFlags decodedFeatures = program_.UsedFeatures;
    resourceManager.SetCurrentLocalMemory(localMemorySize_,
                                          Uses(decodedFeatures, FeatureFlags::LocalMemory));
    // This is the stage of the guest program, so a vertex or geometry program translated as
    // compute does not get shared memory set here.
    if (definitions_->Stage() == ShaderStage::Compute)
        resourceManager.SetCurrentSharedMemory(gpuAccessor_.QueryComputeSharedMemorySize(),
                                               Uses(decodedFeatures, FeatureFlags::SharedMemory));

    int initializationOperations = 0;
    const std::vector<ShaderEmission::Operations> emitted = ShaderEmission::EmitShader(
        *this, resourceManager, asCompute, true, initializationOperations, program_);
    // The added flag travels in usedFeatures to the transform passes, where VertexToCompute
    // decides from the feature flags whether it is enabled.
    FeatureFlags usedFeatures =
        decodedFeatures | (asCompute ? FeatureFlags::VtgAsCompute : FeatureFlags::None);

    // Every function but the main one passes the guest registers it shares with its callers
    // as arguments.
    std::vector<ControlFlowGraph> graphs;
    // The first loop fills this for the whole program before the second one starts, because a
    // function may call one with a higher index and FixupCalls is given the entire list. Entry 0
    // keeps its empty lists, so the main function ends up with no arguments, in or out.
    std::vector<RegisterUsage::FunctionRegisters> registers(emitted.size());
    graphs.reserve(emitted.size());
    for (size_t i = 0; i < emitted.size(); i++) {
        graphs.push_back(ControlFlowGraph::Create(emitted[i]));
        if (i != 0)
            registers[i] = RegisterUsage::RunPass(graphs[i]);
    }

    // The list has a slot for every emitted function before the helper manager gets it, and the
    // loop below assigns by index, so function i keeps its place while the passes ask for helpers.
    std::vector<Function> functions(emitted.size(), Function({}, "", false, 0, 0));
    HelperFunctionManager helperFunctions(functions, definitions_->Stage());
    for (size_t i = 0; i < emitted.size(); i++) {
        ControlFlowGraph &graph = graphs[i];
        // A function without blocks skips the passes but still fills its slot below, so the
        // indices of the others hold.
        if (!graph.Blocks().empty()) {
            // Calls must carry their register arguments before PrepareFunction renames, since
            // renaming replaces registers by values that are assigned once; arguments added later
            // would miss it.
            RegisterUsage::FixupCalls(graph.Blocks(), registers);
            PrepareFunction(graph);
            RunOptimizer({helperFunctions, graph.Blocks(), resourceManager, gpuAccessor_,
                          options_.TargetApi, options_.TargetLanguage, definitions_->Stage()},
                         !HasFlag(TranslationFlags::NoOptimizations));
            // The passes are told the guest stage even when the output is a compute shader;
            // VertexToCompute tests it to find the programs it has to rewrite.
            RunTransformPasses({helperFunctions, graph.Blocks(), *definitions_, resourceManager,
                                gpuAccessor_, usedFeatures, options_.TargetApi,
                                options_.TargetLanguage, definitions_->Stage()});
        }
        functions[i] = Function(graph.Blocks(), "fun" + std::to_string(i), false,
                                static_cast<int>(registers[i].InArguments.size()),
                                static_cast<int>(registers[i].OutArguments.size()));
    }
    // Two sets of definitions go in. The first describes the shader to be generated, which is a
    // compute one when asCompute is set; the second describes the guest program and feeds the
    // program information. The object made by GetDefinitions is a temporary that lives until
    // Generate has returned.
    return Generate(functions, program_.AttributeUsage, *GetDefinitions(asCompute), *definitions_,
                    resourceManager, usedFeatures, program_.ClipDistancesWritten);
}

ShaderProgram TranslatorContext::Generate(
    const std::vector<Function> &functions, const AttributeUsage &attributeUsage,
    const ShaderDefinitions &structuringDefinitions, const ShaderDefinitions &definitions,
    ResourceManager &resourceManager, FeatureFlags usedFeatures, uint8_t clipDistancesWritten) const
{
    // Other target languages end here, before structuring, but after emission and the passes have
    // run.
    if (options_.TargetLanguage != TargetLanguage::Spirv &&
        options_.TargetLanguage != TargetLanguage::Glsl)
        throw NotImplementedException(LanguageName(options_.TargetLanguage));
    StructuredIr::StructuredProgramInfo structured =
        Structure(functions, attributeUsage, structuringDefinitions, resourceManager);
    // The descriptors are asked for after structuring, which also takes the resource manager by
    // mutable reference, so they reflect its state after that step. Stage, topology and vertex
    // counts are those of the guest program, so a vertex program run as compute is still reported
    // as a vertex one.
    ShaderProgramInfo info(
        resourceManager.GetConstantBufferDescriptors(),
        resourceManager.GetStorageBufferDescriptors(), resourceManager.GetTextureDescriptors(true),
        resourceManager.GetImageDescriptors(true), definitions.Stage(),
        VerticesPerPrimitive(definitions.OutputTopology()), definitions.MaxOutputVertices(),
        definitions.ThreadsPerInputPrimitive(), Uses(usedFeatures, FeatureFlags::FragCoordXY),
        Uses(usedFeatures, FeatureFlags::InstanceId),
        Uses(usedFeatures, FeatureFlags::DrawParameters), Uses(usedFeatures, FeatureFlags::RtLayer),
        clipDistancesWritten, definitions.OmapTargets());

    // Reduced precision and 64-bit floats are answered by the host through the accessor; the other
    // capabilities set here are fixed to true, so the generators take them as given on every host.
    HostCapabilities capabilities;
    capabilities.ReducedPrecision = gpuAccessor_.QueryHostReducedPrecision();
    capabilities.SupportsFragmentShaderInterlock = true;
    capabilities.SupportsGeometryShaderPassthrough = true;
    capabilities.SupportsShaderBallot = true;
    capabilities.SupportsShaderBarrierDivergence = true;
    capabilities.SupportsShaderFloat64 = gpuAccessor_.QueryHostSupportsShaderFloat64();
    capabilities.SupportsTextureShadowLod = true;
    capabilities.SupportsViewportMask = true;
    const CodeGen::Spirv::CodeGenParameters parameters{
        attributeUsage, structuringDefinitions, resourceManager.Properties(),
        capabilities,   gpuAccessor_,           options_.TargetApi};
    std::vector<std::string> lostNotes;
    // The notes keep the order in which the instructions were recorded and go with the result in
    // either language.
    for (const LostInstruction &lost : lostInstructions_)
        lostNotes.push_back(lost.Note());
    // info is moved in the same call that runs the generator. The order in which the arguments are
    // evaluated does not matter, because the generator gets structured and parameters and neither
    // is built from info.
    if (options_.TargetLanguage == TargetLanguage::Glsl)
        return ShaderProgram(std::move(info),
                             CodeGen::Glsl::GlslGenerator::Generate(structured, parameters),
                             std::move(lostNotes));
    return ShaderProgram(std::move(info),
                         CodeGen::Spirv::SpirvGenerator::Generate(structured, parameters),
                         std::move(lostNotes));
}

// A structuring that nests too deep fails naming the guest instruction of the branch.
StructuredIr::StructuredProgramInfo TranslatorContext::Structure(
    const std::vector<Function> &functions, const AttributeUsage &attributeUsage,
    const ShaderDefinitions &definitions, ResourceManager &resourceManager) const
{
    TranslationBudget::Enter(TranslationBudget::Stage::Structuring);
    try {
        return StructuredIr::StructuredProgram::MakeStructuredProgram(
            functions, attributeUsage, definitions, resourceManager, options_.TargetLanguage,
            HasFlag(TranslationFlags::DebugMode));
    } catch (const StructuredIr::NestingTooDeepException &failure) {
        // The exception carries a pointer to the branch operation. That operation is still alive,
        // since the arena belongs to Translate, which is waiting for this call, and the pointer
        // serves as the key for the lookup.
        const Decoders::InstOp *origin = BranchOrigin(failure.Branch());
        // Without a recorded guest instruction there is nothing to name, so the first exception
        // goes on unchanged.
        if (origin == nullptr)
            throw;
        throw InvalidOperationException(
            origin->Describe() + " opens a block nested deeper than the " +
            std::to_string(StructuredIr::NestingTooDeepException::MaxDepth) +
            " levels a SPIR-V module may have.");
    }
}

std::unique_ptr<ShaderDefinitions> TranslatorContext::GetDefinitions(bool asCompute) const
{
    // The caller gets a copy of its own in this case, so both cases return an object it owns.
    if (!asCompute)
        return std::make_unique<ShaderDefinitions>(*definitions_);
    return std::make_unique<ShaderDefinitions>(ShaderStage::Compute, AsComputeLocalSize,
                                               AsComputeLocalSize, 1);
}

ResourceReservations TranslatorContext::GetResourceReservations() const
{
    IoUsage usage = program_.GetIoUsage();
    // A passthrough geometry program hands on outputs of the stage before it. They are joined with
    // its own usage, so that the output map made below has room for them as well.
    if (definitions_->GpPassthrough())
        usage = usage.Combine(previousStageOutputs_);
    ResourceReservations reservations(IsTransformFeedbackEmulated(), true);
    // The input layout follows what the previous stage writes and not what this program reads, so
    // a value keeps its offset even when this program ignores some of its neighbours.
    // FillIoOffsetMap fills the map and returns the size that one invocation takes.
    reservations.InputSizePerInvocation =
        reservations.FillIoOffsetMap(StorageKind::Input, previousStageOutputs_);
    reservations.OutputSizePerInvocation = reservations.FillIoOffsetMap(StorageKind::Output, usage);
    return reservations;
}

ResourceManager TranslatorContext::CreateResourceManager(bool asCompute) const
{
    // The manager is made for the stage of the output, which is Compute when asCompute is set; the
    // guest stage is passed on its own to the declaration of the extra resources below.
    const ShaderStage stage = asCompute ? ShaderStage::Compute : definitions_->Stage();
    ResourceManager resourceManager(stage, gpuAccessor_, GetResourceReservations());
    if (asCompute)
        resourceManager.DeclareVertexAsComputeResources(definitions_->Stage(),
                                                        program_.AttributeUsage.UsedInputAttributes,
                                                        definitions_->InputTopology());
    return resourceManager;
}

void TranslatorContext::RecordBranchOrigin(const IntermediateRepresentation::Operation *branch,
                                           const Decoders::InstOp &op)
{
    // The instruction is copied, so the entry does not depend on how long op lives. The key is the
    // address of the operation, and a second record for the same address replaces the first.
    branchOrigins_.insert_or_assign(branch, op);
}

const Decoders::InstOp *
TranslatorContext::BranchOrigin(const IntermediateRepresentation::Operation *branch) const
{
    // The result points into the map entry, which the context goes on owning; null means that no
    // instruction was recorded for this branch.
    const auto found = branchOrigins_.find(branch);
    return found == branchOrigins_.end() ? nullptr : &found->second;
}

void TranslatorContext::RecordLostInstruction(const Decoders::InstOp &op,
                                              LostInstruction::Reason why)
{
    lostInstructions_.push_back({op, why});
}

int TranslatorContext::GetDepthRegister() const
{
    // Counts the set bits of the colour output mask and adds one. With a mask of 0xF the count is
    // 4 and the result 5, which leaves register 4 between the four outputs in registers 0 to 3 and
    // the depth; with an empty mask the result is 1.
    return std::popcount(definitions_->OmapTargets()) + 1;
}

} // namespace Corvane::Graphics::Shader::Translation
