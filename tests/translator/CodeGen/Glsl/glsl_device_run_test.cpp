// Programs built as IR that the translator's passes never make from guest code, taken through
// structuring and both generators and run on the Vulkan device: the GLSL, compiled by glslang,
// must compute what the SPIR-V generator's module does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/GlslGenerator.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/SpirvGenerator.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgram.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/Ssa.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/glslang_tools.h"
#include "tests/translator/support/ir_test_support.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/vulkan_harness.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

// The compute program (8 x 4 invocations) that write emits into a function, given the binding
// of the one storage buffer it may use; it has 16 words of shared memory (id 0). Its module
// through the SPIR-V generator, or through the GLSL generator and glslang.
testing::AssertionResult Module(const std::function<void(EmitterContext &, int)> &write,
                                Translation::TargetLanguage language, std::vector<uint8_t> &module)
{
    IntermediateRepresentation::IrArena arena;
    TranslationInputs translation;
    Translation::ResourceReservations reservations(false, false);
    Translation::ResourceManager resources(ShaderStage::Compute, translation.Accessor,
                                           reservations);
    int binding = 0;
    if (!resources.TryGetStorageBufferBinding(0, 0x10, true, binding))
        return testing::AssertionFailure() << "no storage buffer";
    resources.SetCurrentSharedMemory(64, true);
    EmitterContext context;
    write(context, binding);
    Return(context);
    IntermediateRepresentation::ControlFlowGraph graph = GraphWithDominance(context);
    Translation::Ssa::Rename(graph.Blocks());
    const std::vector<IntermediateRepresentation::Function> functions = {
        IntermediateRepresentation::Function(graph.Blocks(), "main", false, 0, 0)};
    StructuredIr::StructuredProgramInfo program =
        StructuredIr::StructuredProgram::MakeStructuredProgram(
            functions, translation.AttributeUsage, translation.Definitions, resources, language,
            false);
    const CodeGen::Spirv::CodeGenParameters parameters{
        translation.AttributeUsage, translation.Definitions,
        resources.Properties(),     translation.Host,
        translation.Accessor,       Translation::TargetGraphicsApi::Vulkan};
    if (language == Translation::TargetLanguage::Glsl)
        return glsl_compiled(CodeGen::Glsl::GlslGenerator::Generate(program, parameters),
                             ShaderStage::Compute, module);
    module = CodeGen::Spirv::SpirvGenerator::Generate(program, parameters);
    return spirv_valid(module);
}

Operand *Const(int value)
{
    return OperandHelper::Const(value);
}

// Runs the program of write through both generators on words, the storage buffer's words;
// words then hold what the SPIR-V run left, which the GLSL run must have left too.
void ExpectBothGeneratorsAlike(const std::function<void(EmitterContext &, int)> &write,
                               std::vector<uint32_t> &words)
{
    std::vector<std::vector<uint32_t>> results;
    for (Translation::TargetLanguage language :
         {Translation::TargetLanguage::Spirv, Translation::TargetLanguage::Glsl}) {
        std::vector<uint8_t> module;
        ASSERT_TRUE(Module(write, language, module));
        std::vector<HarnessBuffer> buffers = {
            {0, 1, false, std::vector<uint8_t>(words.size() * 4)}};
        std::memcpy(buffers[0].data.data(), words.data(), buffers[0].data.size());
        ASSERT_TRUE(VulkanHarness::Get().Dispatch(module, buffers));
        results.emplace_back(words.size());
        std::memcpy(results.back().data(), buffers[0].data.data(), buffers[0].data.size());
    }
    for (size_t i = 0; i < words.size(); i++)
        EXPECT_EQ(results[1][i], results[0][i]) << "word " << i << " of the GLSL run";
    words = results[0];
}

// The invocation's index, 0 to 31.
Operand *InvocationIndex(EmitterContext &c)
{
    using IntermediateRepresentation::IoVariable;
    Operand *x =
        Insts::Load(c, StorageKind::Input, Const(static_cast<int>(IoVariable::GlobalId)), Const(0));
    Operand *y =
        Insts::Load(c, StorageKind::Input, Const(static_cast<int>(IoVariable::GlobalId)), Const(1));
    return Insts::IAdd(c, x, Insts::IMultiply(c, y, Const(8)));
}

void AddBarrier(EmitterContext &c)
{
    c.Add(IntermediateRepresentation::Operation::New(Instruction::Barrier, nullptr, {}));
}

// The signed minimum and maximum of the invocations' words (words 0 to 31, of either sign) with
// 5 and -5, in the words they end in: words 100 and 101 of the storage buffer, and words 102 and
// 103 copied from shared memory. Each invocation keeps the old values it was given in words
// 32 + id and 64 + id (of the storage buffer's atomics) and 104 + id and 136 + id (of shared
// memory's).
class SignedAtomicsThreads : public testing::Test
{
  protected:
    static void Write(EmitterContext &c, int binding)
    {
        const StorageKind Buffer = StorageKind::StorageBuffer;
        const StorageKind Shared = StorageKind::SharedMemory;
        Operand *id = InvocationIndex(c);
        Operand *value = Insts::Load(c, Buffer, binding, Const(0), id);
        Operand *min = Insts::AtomicMinS32(c, Buffer, binding, Const(0), Const(100), value);
        Insts::Store(c, Buffer, binding, Const(0), Insts::IAdd(c, id, Const(32)), min);
        Operand *max = Insts::AtomicMaxS32(c, Buffer, binding, Const(0), Const(101), value);
        Insts::Store(c, Buffer, binding, Const(0), Insts::IAdd(c, id, Const(64)), max);

        Insts::Store(c, Shared, 0, Const(0), Const(5));
        Insts::Store(c, Shared, 0, Const(1), Const(-5));
        AddBarrier(c);
        Operand *sharedMin = Insts::AtomicMinS32(c, Shared, Const(0), Const(0), value);
        Insts::Store(c, Buffer, binding, Const(0), Insts::IAdd(c, id, Const(104)), sharedMin);
        Operand *sharedMax = Insts::AtomicMaxS32(c, Shared, Const(0), Const(1), value);
        Insts::Store(c, Buffer, binding, Const(0), Insts::IAdd(c, id, Const(136)), sharedMax);
        AddBarrier(c);
        Insts::Store(c, Buffer, binding, Const(0), Const(102), Insts::Load(c, Shared, 0, Const(0)));
        Insts::Store(c, Buffer, binding, Const(0), Const(103), Insts::Load(c, Shared, 0, Const(1)));
    }

    static void ExpectOldValuesBetween(const std::vector<uint32_t> &words, int first, int32_t low,
                                       int32_t high)
    {
        for (int i = 0; i < 32; i++) {
            EXPECT_GE(int32_t(words[first + i]), low) << "word " << first + i;
            EXPECT_LE(int32_t(words[first + i]), high) << "word " << first + i;
        }
    }
};

TEST_F(SignedAtomicsThreads, CompareSignedOnStorageBuffersAndSharedMemory)
{
    std::vector<uint32_t> words(192);
    std::vector<int32_t> values;
    for (int32_t i = 0; i < 32; i++) {
        values.push_back((i * 37 % 64 - 32) * 0x1000001);
        words[i] = uint32_t(values.back());
    }
    words[100] = 5;
    words[101] = uint32_t(-5);
    ASSERT_NO_FATAL_FAILURE(ExpectBothGeneratorsAlike(Write, words));
    const int32_t least = std::min(*std::min_element(values.begin(), values.end()), 5);
    const int32_t most = std::max(*std::max_element(values.begin(), values.end()), -5);
    for (int word : {100, 102})
        EXPECT_EQ(int32_t(words[word]), least) << "word " << word;
    for (int word : {101, 103})
        EXPECT_EQ(int32_t(words[word]), most) << "word " << word;
    // Every old value lies between the first and the last value of its word.
    ExpectOldValuesBetween(words, 32, least, 5);
    ExpectOldValuesBetween(words, 64, -5, most);
    ExpectOldValuesBetween(words, 104, least, 5);
    ExpectOldValuesBetween(words, 136, -5, most);
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
