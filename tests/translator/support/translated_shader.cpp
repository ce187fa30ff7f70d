/*
 * Wraps a short Maxwell program in loads and stores so that its results reach a storage buffer,
 * then translates it to SPIR-V or GLSL and checks the output. MakeWholeCase emits the bare program
 * once to learn which registers and predicates it names, and builds the wrapped source from that
 * list. TranslateWholeCase assembles and translates the source, and the two TranslatesTo functions
 * pass the result to the validator or to glslang.
 */
#include "tests/translator/support/translated_shader.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/glslang_tools.h"

namespace Corvane::Graphics::Shader::Testing
{

namespace
{

// The registers that every case program finds loaded and whose values are stored after it.
constexpr int KeptRegisters = 16;
// The registers of the wrapping: the row's address, and the predicates' 1 and value.
constexpr int Reserved[] = {20, 21, 24, 25};

// The numbers of the tokens of the IR text that name a register of the prefix ("r" or "p").
std::set<int> NamedInDump(const std::string &dump, char prefix)
{
    std::set<int> named;
    std::string token;
    std::istringstream tokens(dump);
    while (tokens >> token) {
        // Operands in the dump may end in commas, so "r5," becomes "r5" and yields 5.
        while (!token.empty() && token.back() == ',')
            token.pop_back();
        if (token.size() > 1 && token[0] == prefix &&
            std::all_of(token.begin() + 1, token.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            named.insert(std::stoi(token.substr(1)));
    }
    return named;
}

// Writes one LDG or STG line. The word index becomes a byte offset, so word 3 is at 12 from the
// address in R20.
std::string Transfer(const char *operation, int reg, size_t word)
{
    return std::string(operation) + ".E.Bits(48,3)=4.Bits(20,24)=" + std::to_string(4 * word) +
           " R" + std::to_string(reg) + ", R20\n";
}

} // namespace

WholeCase MakeWholeCase(std::string_view source, const EmissionSetup &setup)
{
    const std::string dump = EmittedShader(std::string(source) + "\nEXIT\n", setup).Dump();
    std::set<int> registers = NamedInDump(dump, 'r');
    for (int reg = 0; reg < KeptRegisters; reg++)
        registers.insert(reg);
    // A clash must stop here: the wrapping overwrites these registers, so the program's own values
    // would be lost.
    for (int reg : Reserved)
        if (registers.count(reg))
            throw std::invalid_argument("a case program names R" + std::to_string(reg) +
                                        ", which its wrapping uses");
    WholeCase whole;
    whole.Registers.assign(registers.begin(), registers.end());
    // P7 is Maxwell's constant true predicate, so it has no value worth storing.
    for (int predicate : NamedInDump(dump, 'p'))
        if (predicate < 7)
            whole.Predicates.push_back(predicate);

    std::string text = "MOV R20, c[0][0x110]\nMOV R21, c[0][0x114]\n";
    for (size_t word = 0; word < whole.Registers.size(); word++)
        text += Transfer("LDG", whole.Registers[word], word);
    text += std::string(source) + "\n";
    for (size_t word = 0; word < whole.Registers.size(); word++)
        text += Transfer("STG", whole.Registers[word], word);
    // SEL picks R25, which holds 1, or RZ, which reads 0. Predicates follow the registers: with 16
    // registers the first predicate goes to word 16, byte 64.
    text += "MOV32I R25, 1\n";
    for (size_t i = 0; i < whole.Predicates.size(); i++)
        text += "SEL R24, R25, RZ, P" + std::to_string(whole.Predicates[i]) + "\n" +
                Transfer("STG", 24, whole.Registers.size() + i);
    whole.Source = WithProgramHeader(text + "EXIT\n", setup.Stage);
    return whole;
}

testing::AssertionResult TranslateWholeCase(const WholeCase &whole, const EmissionSetup &setup,
                                            Translation::TargetLanguage language,
                                            std::optional<Translation::ShaderProgram> &program)
{
    const AssembledShader shader = MaxwellAssembler::Assemble(whole.Source);
    // The accessor must answer with the setup that MakeWholeCase emitted with, or the register
    // list may not fit the translated program.
    AssembledGpuAccessor accessor(shader);
    accessor.HostSubgroupSize = setup.HostSubgroupSize;
    accessor.SamplerTypes = setup.SamplerTypes;
    accessor.GraphicsState = setup.GraphicsState;
    try {
        Translation::TranslatorContext context(
            EmissionDefinitions(setup), accessor,
            {language, Translation::TargetGraphicsApi::Vulkan, setup.Flags}, shader.CodeStart());
        program = context.Translate(setup.AsCompute);
    } catch (const TranslatorException &error) {
        // Only the translator's own exceptions become a failed result; others pass through to the
        // test.
        return testing::AssertionFailure() << "translation failed: " << error.what();
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult TranslatesToValidSpirv(std::string_view source, const EmissionSetup &setup)
{
    std::optional<Translation::ShaderProgram> program;
    if (testing::AssertionResult made = TranslateWholeCase(
            MakeWholeCase(source, setup), setup, Translation::TargetLanguage::Spirv, program);
        !made)
        return made;
    return spirv_valid(program->BinaryCode());
}

testing::AssertionResult TranslatesToAcceptedGlsl(std::string_view source,
                                                  const EmissionSetup &setup)
{
    std::optional<Translation::ShaderProgram> program;
    if (testing::AssertionResult made = TranslateWholeCase(
            MakeWholeCase(source, setup), setup, Translation::TargetLanguage::Glsl, program);
        !made)
        return made;
    return glsl_accepted(program->Code(), setup.Stage);
}

} // namespace Corvane::Graphics::Shader::Testing
