// Emitting assembled test programs: decoded and turned into IR functions as the translation
// driver does, with the IR of each function as text and as a graph in SSA form.
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/ShaderEmission.h"
#include "Corvane.Graphics.Shader/Translation/Ssa.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"

namespace Corvane::Graphics::Shader::Testing
{

// The fake accessor with an assembled shader's code and constant buffer 1, keeping the
// messages it was given.
class AssembledGpuAccessor : public FakeGpuAccessor
{
  public:
    explicit AssembledGpuAccessor(const AssembledShader &shader)
        : constantBuffer1_(shader.ConstantBuffer1)
    {
        Code = shader.Bytes();
    }

    uint32_t ConstantBuffer1Read(int offset) override
    {
        uint32_t word = 0;
        if (offset >= 0 && static_cast<size_t>(offset) + 4 <= constantBuffer1_.size()) {
            std::memcpy(&word, constantBuffer1_.data() + offset, 4);
        }
        return word;
    }
    void Log(std::string_view message) override { Messages.emplace_back(message); }

    std::vector<std::string> Messages;

  private:
    std::vector<uint8_t> constantBuffer1_;
};

// What a test chooses of the translation: the stage, the flags and the fragment state.
struct EmissionSetup {
    ShaderStage Stage = ShaderStage::Compute;
    Translation::TranslationFlags Flags = Translation::TranslationFlags::None;
    bool InitializeOutputs = false;
    // A vertex or geometry stage run as a compute shader, and its output words per vertex.
    bool AsCompute = false;
    int OutputWords = 0;
    // Fragment stage: the written colour components, depth, and the graphics state.
    uint32_t OmapTargets = 0;
    bool OmapDepth = false;
    GpuGraphicsState GraphicsState = FakeGpuAccessor::DefaultGraphicsState();
    int HostSubgroupSize = 32;
    // The interpolation of each user input attribute of a fragment stage.
    std::array<Translation::ImapPixelType, 32> ImapTypes{};
    // What the accessor answers to sampler type queries by (handle, slot).
    std::map<std::pair<int, int>, SamplerType> SamplerTypes;
    // The outputs are one indexed array (ShaderDefinitions::SetIndexedOutputAccess).
    bool IndexedOutputs = false;
    // Changes the decoded program's attribute usage before emission, when set.
    std::function<void(Translation::AttributeUsage &)> EditAttributeUsage;
};

inline Translation::ShaderDefinitions EmissionDefinitions(const EmissionSetup &setup)
{
    if (setup.Stage == ShaderStage::Compute) {
        return Translation::ShaderDefinitions(ShaderStage::Compute, 1, 1, 1);
    }
    return Translation::ShaderDefinitions(setup.Stage, false, 1, OutputTopology::TriangleStrip, 3,
                                          setup.GraphicsState, setup.ImapTypes, setup.OmapTargets,
                                          false, setup.OmapDepth, true, 0, {}, nullptr);
}

// The graphics stages get a program header in front of their code; addresses stay relative
// to the code.
inline std::string WithProgramHeader(std::string_view source, ShaderStage stage)
{
    static const char *const names[] = {
        "", "vertex", "tessellation_control", "tessellation_evaluation", "geometry", "fragment"};
    if (stage == ShaderStage::Compute) {
        return std::string(source);
    }
    return ".header " + std::string(names[static_cast<int>(stage)]) + "\n" + std::string(source);
}

struct EmittedShader {
    explicit EmittedShader(std::string_view source, EmissionSetup setup = {})
        : Shader(MaxwellAssembler::Assemble(WithProgramHeader(source, setup.Stage))),
          Accessor(Shader), Translator(EmissionDefinitions(setup), Accessor,
                                       {Translation::TargetLanguage::Spirv,
                                        Translation::TargetGraphicsApi::Vulkan, setup.Flags},
                                       Shader.CodeStart()),
          Program(Translator.Program()), Resources(setup.Stage, Accessor, Reservations(setup)),
          Functions(Emit(setup))
    {
    }

    static Translation::ResourceReservations Reservations(const EmissionSetup &setup)
    {
        Translation::ResourceReservations reservations(false, setup.AsCompute);
        reservations.OutputSizePerInvocation = setup.OutputWords;
        return reservations;
    }

    std::vector<Translation::ShaderEmission::Operations> Emit(const EmissionSetup &setup)
    {
        Accessor.HostSubgroupSize = setup.HostSubgroupSize;
        Accessor.SamplerTypes = setup.SamplerTypes;
        Translator.Definitions().SetIndexedOutputAccess(setup.IndexedOutputs);
        if (setup.EditAttributeUsage) {
            setup.EditAttributeUsage(Program.AttributeUsage);
        }
        if (setup.AsCompute) {
            Resources.SetVertexAsComputeLocalMemories(setup.Stage,
                                                      Translator.Definitions().InputTopology());
        }
        return Translation::ShaderEmission::EmitShader(Translator, Resources, setup.AsCompute,
                                                       setup.InitializeOutputs,
                                                       InitializationOperations, Program);
    }

    // The operations of function index as text.
    std::string Dump(size_t index = 0) const
    {
        return IntermediateRepresentation::IrDump::Format(Functions.at(index));
    }

    std::vector<std::string> Violations(size_t index = 0) const
    {
        return IntermediateRepresentation::DefUseChecker::Violations(Functions.at(index));
    }

    // Function index as a control-flow graph in SSA form, as text.
    std::string SsaDump(size_t index = 0)
    {
        Graphs.push_back(std::make_unique<IntermediateRepresentation::ControlFlowGraph>(
            IntermediateRepresentation::ControlFlowGraph::Create(Functions.at(index))));
        IntermediateRepresentation::ControlFlowGraph &graph = *Graphs.back();
        IntermediateRepresentation::Dominance::FindDominators(graph);
        IntermediateRepresentation::Dominance::FindDominanceFrontiers(graph.Blocks());
        Translation::Ssa::Rename(graph.Blocks());
        SsaViolations = IntermediateRepresentation::DefUseChecker::Violations(graph.Blocks());
        return IntermediateRepresentation::IrDump::Format(graph.Blocks());
    }

    AssembledShader Shader;
    AssembledGpuAccessor Accessor;
    Translation::TranslatorContext Translator;
    // The context's, which is declared before the arena: the operations refer to the locals
    // of its pushes.
    Decoders::DecodedProgram &Program;
    IntermediateRepresentation::IrArena Arena;
    Translation::ResourceManager Resources;
    int InitializationOperations = -1;
    std::vector<Translation::ShaderEmission::Operations> Functions;
    std::vector<std::unique_ptr<IntermediateRepresentation::ControlFlowGraph>> Graphs;
    std::vector<std::string> SsaViolations;
};

} // namespace Corvane::Graphics::Shader::Testing
