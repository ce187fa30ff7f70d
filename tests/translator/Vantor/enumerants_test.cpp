// The values of the builder's operand enumerations, checked against the names spirv-dis gives
// them. The probe modules only list enumerants for the disassembler (decorations of a float
// type, an entry point per execution model, ...): they are no shaders, so spirv-val is not asked.
#include "Vantor/Module.h"

#include "tests/translator/support/spirv_tools.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace Vantor;

// Pairs of a value and the name expected for it. The order counts: a probe emits the values in
// list order and compares the names read back position by position.
template <typename Enumeration>
using Enumerants = std::vector<std::pair<Enumeration, std::string>>;

// Only the macro of the wanted enumeration is defined before Spirv.def is included, so this list
// relies on the entries of the other enumerations expanding to nothing. The macro's value argument
// is dropped: the number under test is the one the enumerator itself carries into the module.
const Enumerants<Capability> Capabilities = {
#define VANTOR_CAPABILITY(name, value) {Capability::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<ExecutionModel> ExecutionModels = {
#define VANTOR_EXECUTION_MODEL(name, value) {ExecutionModel::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<ExecutionMode> ExecutionModes = {
#define VANTOR_EXECUTION_MODE(name, value) {ExecutionMode::name, #name},
#include "Vantor/Spirv.def"
};
// This list and MemoryModels feed no Probe. Both values sit in the single OpMemoryModel of a
// module, so they are tested in pairs, one module for each pair.
const Enumerants<AddressingModel> AddressingModels = {
#define VANTOR_ADDRESSING_MODEL(name, value) {AddressingModel::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<MemoryModel> MemoryModels = {
#define VANTOR_MEMORY_MODEL(name, value) {MemoryModel::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<StorageClass> StorageClasses = {
#define VANTOR_STORAGE_CLASS(name, value) {StorageClass::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<Decoration> Decorations = {
#define VANTOR_DECORATION(name, value) {Decoration::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<BuiltIn> BuiltIns = {
#define VANTOR_BUILT_IN(name, value) {BuiltIn::name, #name},
#include "Vantor/Spirv.def"
};
// The disassembler writes "1D", "2D", "3D", which are no C++ names.
const Enumerants<Dim> Dims = {
#define VANTOR_DIM(name, value)                                                                    \
    {Dim::name, std::string(#name).starts_with("Dim") ? std::string(#name).substr(3) : #name},
#include "Vantor/Spirv.def"
};
const Enumerants<ImageFormat> ImageFormats = {
#define VANTOR_IMAGE_FORMAT(name, value) {ImageFormat::name, #name},
#include "Vantor/Spirv.def"
};
// The values of the three mask enumerations are probed one at a time and never combined, because
// the disassembler joins several set bits into one word with "|", which would match no single
// name.
const Enumerants<FunctionControlMask> FunctionControls = {
#define VANTOR_FUNCTION_CONTROL_MASK(name, value) {FunctionControlMask::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<SelectionControlMask> SelectionControls = {
#define VANTOR_SELECTION_CONTROL_MASK(name, value) {SelectionControlMask::name, #name},
#include "Vantor/Spirv.def"
};
const Enumerants<LoopControlMask> LoopControls = {
#define VANTOR_LOOP_CONTROL_MASK(name, value) {LoopControlMask::name, #name},
#include "Vantor/Spirv.def"
};

// How many literal words an enumerant takes after it; those not listed take none.
template <typename Enumeration>
size_t ParameterCount(Enumeration value,
                      std::initializer_list<std::pair<Enumeration, size_t>> counts)
{
    // The first match wins, so an enumerant listed twice would take its earlier count.
    for (const auto &[enumerant, count] : counts)
        if (enumerant == value)
            return count;
    return 0;
}

template <typename Enumeration>
std::vector<std::string> NamesOf(const Enumerants<Enumeration> &enumerants)
{
    // Keeps the order of the list, which the comparison with the disassembly depends on.
    std::vector<std::string> names;
    for (const auto &enumerant : enumerants)
        names.push_back(enumerant.second);
    return names;
}

// One enumeration's probe: what to build with each enumerant, the instruction that shows it in
// the disassembly, and the word of that instruction that names it.
struct Probe {
    // Only labels a failure through SCOPED_TRACE; it takes no part in the check.
    const char *enumeration;
    std::function<void(Module &)> build;
    std::string opcode;
    // Counts from the opcode at 0, with the result id left out. In OpFunction, for example, 1 is
    // the result type and 2 the function control.
    size_t word;
    std::vector<std::string> names;
};

// The build function keeps a reference to the list but a copy of the callable, so the list must
// outlive the probe. The lists at namespace scope do; a temporary one would leave the reference
// dangling. The names are copied at once.
template <typename Enumeration, typename Build>
Probe MakeProbe(const char *enumeration, const Enumerants<Enumeration> &enumerants, Build each,
                const char *opcode, size_t word)
{
    return {enumeration,
            [&enumerants, each](Module &module) {
                for (const auto &enumerant : enumerants)
                    each(module, enumerant.first);
            },
            opcode, word, NamesOf(enumerants)};
}

// Gives entry points and execution modes a function to refer to. It is not passed to AddFunction,
// as these probes only read the instruction that mentions it.
Instruction *AnyFunction(Module &module)
{
    Instruction *voidType = module.TypeVoid();
    return module.Function(voidType, FunctionControlMask::None, module.TypeFunction(voidType, {}));
}

// Each probe builds a module with one instruction per enumerant, disassembles it and collects the
// chosen word of every instruction with the probe's opcode. A wrong value shows up as another name
// in its place, and a lost instruction shortens the list.
TEST(VantorEnumerants, CarryTheNamesTheDisassemblerGivesTheirValues)
{
    const Probe probes[] = {
        MakeProbe(
            "Capability", Capabilities,
            [](Module &module, Capability value) { module.AddCapability(value); }, "OpCapability",
            1),
        MakeProbe(
            "ExecutionModel", ExecutionModels,
            [](Module &module, ExecutionModel value) {
                // All entry points share the name "main" and an empty interface; only the
                // execution model changes, and that is the word compared.
                module.AddEntryPoint(value, AnyFunction(module), "main", {});
            },
            "OpEntryPoint", 1),
        MakeProbe(
            "ExecutionMode", ExecutionModes,
            [](Module &module, ExecutionMode value) {
                // Builds a vector of that many ones: LocalSize gets 1, 1, 1, Invocations a single
                // 1 and an unlisted mode nothing. The disassembler parses the literals each mode
                // calls for, so a wrong count would make the module unreadable rather than just
                // misnamed.
                const std::vector<int32_t> parameters(
                    ParameterCount(value, {{ExecutionMode::Invocations, 1},
                                           {ExecutionMode::LocalSize, 3},
                                           {ExecutionMode::OutputVertices, 1}}),
                    1);
                module.AddExecutionMode(AnyFunction(module), value, parameters);
            },
            "OpExecutionMode", 2),
        MakeProbe(
            "StorageClass", StorageClasses,
            [](Module &module, StorageClass value) {
                // The pointee stays a 32-bit float, so the pointer types differ in storage class
                // alone.
                module.TypePointer(value, module.TypeFloat(32));
            },
            "OpTypePointer", 1),
        MakeProbe(
            "Decoration", Decorations,
            [](Module &module, Decoration value) {
                // Each decoration listed here is followed by one literal, so count is 0 or 1. A
                // new decoration in Spirv.def that takes an operand needs an entry here too, or
                // its OpDecorate comes out too short to parse.
                const size_t count = ParameterCount(value, {{Decoration::ArrayStride, 1},
                                                            {Decoration::BuiltIn, 1},
                                                            {Decoration::Location, 1},
                                                            {Decoration::Component, 1},
                                                            {Decoration::Index, 1},
                                                            {Decoration::Binding, 1},
                                                            {Decoration::DescriptorSet, 1},
                                                            {Decoration::Offset, 1},
                                                            {Decoration::XfbBuffer, 1},
                                                            {Decoration::XfbStride, 1}});
                if (count == 0)
                    module.Decorate(module.TypeFloat(32), value);
                else
                    module.Decorate(module.TypeFloat(32), value, module.Literal(0));
            },
            "OpDecorate", 2),
        MakeProbe(
            "BuiltIn", BuiltIns,
            [](Module &module, BuiltIn value) {
                // The built-in is written as a plain literal. The disassembler prints it by name
                // because the word before it, the BuiltIn decoration, says how to read it; hence
                // word 3 and not 2.
                module.Decorate(module.TypeFloat(32), Decoration::BuiltIn, module.Literal(value));
            },
            "OpDecorate", 3),
        MakeProbe(
            "Dim", Dims,
            [](Module &module, Dim value) {
                // Only the dimension varies. Dim2D, for instance, is expected as "2D", the form
                // the Dims list makes by cutting the first three characters.
                module.TypeImage(module.TypeFloat(32), value, 0, 0, 0, 1, ImageFormat::Unknown);
            },
            "OpTypeImage", 2),
        MakeProbe(
            "ImageFormat", ImageFormats,
            [](Module &module, ImageFormat value) {
                // The format is the last operand of OpTypeImage, after sampled type, dimension,
                // depth, arrayed, multisampled and sampled, which makes it word 7.
                module.TypeImage(module.TypeFloat(32), Dim::Dim2D, 0, 0, 0, 2, value);
            },
            "OpTypeImage", 7),
        MakeProbe(
            "FunctionControlMask", FunctionControls,
            [](Module &module, FunctionControlMask value) {
                // Unlike AnyFunction, this adds the function to the module, since OpFunction
                // itself has to appear in the disassembly.
                Instruction *voidType = module.TypeVoid();
                module.AddFunction(
                    module.Function(voidType, value, module.TypeFunction(voidType, {})));
            },
            "OpFunction", 2),
        MakeProbe(
            "SelectionControlMask", SelectionControls,
            [](Module &module, SelectionControlMask value) {
                // The label has to go through AddLabel first: a label without an id cannot be
                // written as an operand and makes the write throw.
                module.SelectionMerge(module.AddLabel(module.Label()), value);
            },
            "OpSelectionMerge", 2),
        MakeProbe(
            "LoopControlMask", LoopControls,
            [](Module &module, LoopControlMask value) {
                // One label serves as both merge and continue target, which is enough for the
                // disassembler.
                Instruction *label = module.AddLabel(module.Label());
                // DependencyLength takes a length, which this probe does not write.
                if (value != LoopControlMask::DependencyLength)
                    module.LoopMerge(label, label, value);
            },
            "OpLoopMerge", 3),
    };
    for (const Probe &probe : probes) {
        SCOPED_TRACE(probe.enumeration);
        // A fresh module for each probe keeps instructions apart. The Decoration and BuiltIn
        // probes both look for OpDecorate, so a shared module would mix their names.
        Module module(0x00010300);
        probe.build(module);
        std::vector<std::string> names;
        // The size test guards the index: an instruction with the right opcode but too few words
        // is passed over and then shows as a missing name in the comparison.
        for (const std::vector<std::string> &words :
             spirv_disassembled_instructions(module.Generate()))
            if (words[0] == probe.opcode && words.size() > probe.word)
                names.push_back(words[probe.word]);
        // A copy, because the probe is const and the name the loop control probe skips must be
        // taken out. Without that the expected list would be one longer than the one read back.
        std::vector<std::string> expected = probe.names;
        if (probe.opcode == "OpLoopMerge")
            std::erase(expected, "DependencyLength");
        EXPECT_EQ(names, expected);
    }
}

TEST(VantorEnumerants, AddressingAndMemoryModelsCarryTheirDisassembledNames)
{
    // The loop walks both lists with one index, so they must be equally long. The pairs have no
    // meaning of their own; if one enumeration grows alone, the test stops here instead of reading
    // past the shorter list.
    ASSERT_EQ(AddressingModels.size(), MemoryModels.size());
    for (size_t i = 0; i < AddressingModels.size(); ++i) {
        Module module(0x00010300);
        module.SetMemoryModel(AddressingModels[i].first, MemoryModels[i].first);
        const auto instructions = spirv_disassembled_instructions(module.Generate());
        // The memory model is all that was set, so it must be the only instruction. This also
        // makes reading element 0 valid.
        ASSERT_EQ(instructions.size(), 1u);
        EXPECT_EQ(instructions[0],
                  (std::vector<std::string>{"OpMemoryModel", AddressingModels[i].second,
                                            MemoryModels[i].second}));
    }
}

} // namespace
