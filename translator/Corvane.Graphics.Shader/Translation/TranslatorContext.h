// One job's decoded shader, from which the translation builds the program in the target
// language.
#pragma once

#include <stdint.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/IoUsage.h"
#include "Corvane.Graphics.Shader/Translation/LostInstruction.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "Corvane.Graphics.Shader/Translation/ShaderProgram.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation
{

class TranslatorContext
{
  public:
    TranslatorContext(uint64_t address, int size, int localMemorySize,
                      std::unique_ptr<ShaderDefinitions> definitions, IGpuAccessor &gpuAccessor,
                      Decoders::DecodedProgram program, TranslationOptions options);
    // A context over the code at codeAddress decoded with the given definitions, for emission
    // without a job; its size and local memory size are 0.
    TranslatorContext(ShaderDefinitions definitions, IGpuAccessor &gpuAccessor,
                      TranslationOptions options, uint64_t codeAddress);
    TranslatorContext(const TranslatorContext &) = delete;
    TranslatorContext &operator=(const TranslatorContext &) = delete;
    TranslatorContext(TranslatorContext &&) = default;

    // Emits, optimises and generates the program; asCompute runs a vertex or geometry program
    // as a compute one.
    ShaderProgram Translate(bool asCompute = false);
    // Structures the functions and generates the program in the target language.
    ShaderProgram Generate(const std::vector<IntermediateRepresentation::Function> &functions,
                           const AttributeUsage &attributeUsage,
                           const ShaderDefinitions &structuringDefinitions,
                           const ShaderDefinitions &definitions, ResourceManager &resourceManager,
                           FeatureFlags usedFeatures, uint8_t clipDistancesWritten) const;

    // The job's definitions, or for asCompute new compute definitions of 32 x 32 x 1.
    std::unique_ptr<ShaderDefinitions> GetDefinitions(bool asCompute) const;
    ResourceReservations GetResourceReservations() const;
    ResourceManager CreateResourceManager(bool asCompute) const;
    // The register after the colour outputs' registers, which holds the fragment depth.
    int GetDepthRegister() const;
    // The host captures transform feedback itself.
    bool IsTransformFeedbackEmulated() const { return false; }

    uint64_t Address() const { return address_; }
    // Bytes from the address to the end of the decoded code, the header included.
    int Size() const { return size_; }
    int LocalMemorySize() const { return localMemorySize_; }
    ShaderDefinitions &Definitions() { return *definitions_; }
    const ShaderDefinitions &Definitions() const { return *definitions_; }
    IGpuAccessor &GpuAccessor() const { return gpuAccessor_; }
    Decoders::DecodedProgram &Program() { return program_; }
    const Decoders::DecodedProgram &Program() const { return program_; }
    const TranslationOptions &Options() const { return options_; }
    // The guest instruction a branch operation was emitted for; null for a branch that no
    // instruction made (passes, prologues) or that was not recorded.
    void RecordBranchOrigin(const IntermediateRepresentation::Operation *branch,
                            const Decoders::InstOp &op);
    const Decoders::InstOp *BranchOrigin(const IntermediateRepresentation::Operation *branch) const;

    // The instructions the translation drops, in the order they were emitted; the program it
    // makes carries their notes.
    void RecordLostInstruction(const Decoders::InstOp &op, LostInstruction::Reason why);
    const std::vector<LostInstruction> &LostInstructions() const { return lostInstructions_; }

    bool HasFlag(TranslationFlags flag) const
    {
        return (options_.Flags & flag) != TranslationFlags::None;
    }

  private:
    StructuredIr::StructuredProgramInfo
    Structure(const std::vector<IntermediateRepresentation::Function> &functions,
              const AttributeUsage &attributeUsage, const ShaderDefinitions &definitions,
              ResourceManager &resourceManager) const;

    uint64_t address_;
    int size_;
    int localMemorySize_;
    std::unique_ptr<ShaderDefinitions> definitions_;
    IGpuAccessor &gpuAccessor_;
    Decoders::DecodedProgram program_;
    // What the stage before this one writes: taken to be every user attribute.
    IoUsage previousStageOutputs_{FeatureFlags::None, 0, 0xFFFFFFFFu};
    TranslationOptions options_;
    std::unordered_map<const IntermediateRepresentation::Operation *, Decoders::InstOp>
        branchOrigins_;
    std::vector<LostInstruction> lostInstructions_;
};

} // namespace Corvane::Graphics::Shader::Translation
