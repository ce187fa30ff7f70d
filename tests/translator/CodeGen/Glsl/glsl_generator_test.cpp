/*
 * Checks the generator's whole output in two ways. Maxwell assembly for six shader stages is
 * assembled, decoded, translated to GLSL and handed to glslang, which only has to accept the text.
 * Hand-built syntax trees skip the translator and go straight to the generator, and their printed
 * text is compared with what is expected. The tree tests share a fixture whose program and host
 * are read anew at every print, so a test fills the tree, prints it, and may change a host
 * capability and print again. The last tests cover trees the generator must refuse.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/GlslGenerator.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstComment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/glslang_tools.h"
#include "tests/translator/support/maxwell_assembler.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandType;
using StructuredIr::AstBlock;
using StructuredIr::AstBlockType;
using StructuredIr::AstHelper;
using StructuredIr::AstOperand;
using StructuredIr::AstOperation;
using StructuredIr::StructuredFunction;
using Testing::FakeGpuAccessor;
using Testing::MaxwellAssembler;

// Assembles the source into the fake accessor's code and decodes it from address 0. The accessor
// is declared before the context made from it and so is destroyed after it. The language check is
// an EXPECT because googletest's fatal assertions cannot be used in a function that returns a
// value.
std::string TranslateToGlsl(const std::string &source, TranslationFlags flags)
{
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    TranslatorContext context = Translator::DecodeShader(
        0, accessor, {TargetLanguage::Glsl, TargetGraphicsApi::Vulkan, flags});
    const ShaderProgram program = context.Translate(false);
    EXPECT_EQ(program.Language(), TargetLanguage::Glsl);
    return program.Code();
}

// One assembly program and the stage whose rules its GLSL is compiled under.
struct StageProgram {
    ShaderStage Stage;
    const char *Source;
};

// The compute program combines a backward branch, a forward branch over one instruction and a
// call, so loops, conditions and a second function all reach the generator. The programs of the
// other stages open with a .header directive and read or write attributes; the compute one has
// neither.
const StageProgram Programs[] = {
    {ShaderStage::Compute, R"(
        MOV R0, c[0][0x110]
        MOV R1, c[0][0x114]
        LDG.E.Bits(48,3)=4 R2, R0
        MOV R4, RZ
loop:   IADD R4, R4, 1
        ISETP.Bits(49,3)=1 P0, PT, R4, 10, PT
        FADD R2, R2, 1.5
        @P0 BRA loop
        ISETP.Bits(49,3)=2 P1, PT, R2, 3, PT
        @P1 BRA skip
        FMUL R2, R2, -0.0
skip:   CAL function
        STG.E.Bits(48,3)=4 R2, R0
        EXIT
function:
        IMUL.Hilo R3, R2, R4
        FSWZADD R2, R2, R3
        RET
    )"},
    {ShaderStage::Vertex, R"(
        .header vertex
        ALD.Offset=0x80.Size=3 R0, RZ
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        AST.Offset=0x90.Size=3 R0, RZ, RZ
        EXIT
    )"},
    {ShaderStage::TessellationControl, R"(
        .header tessellation_control
        .headerword 2, 0x03000000
        ALD.O.Offset=0x80 R0, RZ
        AST.P.Offset=0x1FC R1, RZ, RZ
        EXIT
    )"},
    {ShaderStage::TessellationEvaluation, R"(
        .header tessellation_evaluation
        ALD.Offset=0x80.Vertex=3 R0, RZ
        AST.Offset=0x70 R0, RZ, RZ
        EXIT
    )"},
    {ShaderStage::Geometry, R"(
        .header geometry
        .headerword 2, 0x01000000
        .headerword 3, 0x07000000
        .headerword 4, 3
        ALD.Offset=0x70.Vertex=3 R0, RZ
        AST.Offset=0x70 R0, RZ, RZ
        OUT.Bits(39,1)=1 R0, RZ, 0
        OUT.Bits(40,1)=1 R0, RZ, 0
        EXIT
    )"},
    {ShaderStage::Fragment, R"(
        .header fragment
        .headerword 18, 0x000F
        IPA.Offset=0x80 R0, RZ, RZ, RZ
        IPA.Offset=0x84 R1, RZ, RZ, RZ
        FADD R2, R0, R1
        MOV R3, R0
        EXIT
    )"},
};

// The translation flag must match the program: the compute source has no header and needs the
// Compute flag, while the graphics stages go without it. A rejected stage is reported and the
// remaining ones are still tried.
TEST(GlslGenerator, StageProgramsAreAccepted)
{
    for (const StageProgram &program : Programs) {
        const std::string text = TranslateToGlsl(
            program.Source, program.Stage == ShaderStage::Compute ? TranslationFlags::Compute
                                                                  : TranslationFlags::None);
        EXPECT_TRUE(glsl_accepted(text, program.Stage));
    }
}

// Programs built as syntax trees, printed for a compute stage without resources.
class GlslGeneratorTree : public testing::Test
{
  protected:
    // The text behind the declarations: everything after the compute layout line and its blank
    // line.
    std::string Print()
    {
        // The local size of 1 x 1 x 1 ends up in the layout line that the search below looks for,
        // so the two must be changed together.
        const ShaderDefinitions definitions(ShaderStage::Compute, 1, 1, 1);
        AttributeUsage usage(accessor);
        const CodeGen::Glsl::CodeGenParameters parameters{
            usage, definitions, properties, host, accessor, TargetGraphicsApi::Vulkan};
        const std::string text = CodeGen::Glsl::GlslGenerator::Generate(program, parameters);
        // The end of the compute layout line serves as the marker, since it closes the
        // declarations. Text before it, such as the version and extension lines, can change
        // without touching the expected strings.
        const std::string layout = "local_size_z = 1) in;\n\n";
        return text.substr(text.find(layout) + layout.size());
    }

    // Returns a reference into the program's function list, which another call can invalidate when
    // the list grows. A test that keeps a reference across calls reserves room for its functions
    // first.
    StructuredFunction &AddFunction(const std::string &name,
                                    AggregateType returnType = AggregateType::Void,
                                    std::vector<AggregateType> in = {},
                                    std::vector<AggregateType> out = {})
    {
        program.Functions.emplace_back(AstBlock::New(AstBlockType::Main), name, returnType,
                                       std::move(in), std::move(out));
        return program.Functions.back();
    }

    // Adding the local to the function's list is what gets it declared in the printed text. Every
    // local is created with the value 0; the printed number comes from the printing order instead.
    AstOperand *Local(StructuredFunction &function, AggregateType type)
    {
        AstOperand *local = AstOperand::New(OperandType::LocalVariable, 0);
        local->VarType = type;
        function.Locals.Add(local);
        return local;
    }

    // An operation without sources, for barriers, returns and breaks that stand as statements of
    // their own.
    static AstOperation *Statement(Instruction instruction)
    {
        return AstOperation::New(instruction, {});
    }

    // No method names the arena, but as the first member it exists before the others are
    // constructed and outlives the program.
    IntermediateRepresentation::IrArena arena;
    FakeGpuAccessor accessor;
    StructuredIr::ShaderProperties properties;
    // Divergent barriers are allowed by default, so barriers print wherever the tree has them; the
    // barrier test turns this off midway.
    HostCapabilities host = [] {
        HostCapabilities capabilities;
        capabilities.SupportsShaderBarrierDivergence = true;
        return capabilities;
    }();
    StructuredIr::StructuredProgramInfo program;
};

// The first function becomes main whatever its name: it gets no prototype and is printed last. The
// others are declared first and then defined in list order. Output parameters continue the
// numbering of the inputs, so two inputs followed by one output give a0, a1 and a2.
TEST_F(GlslGeneratorTree, PrototypesThenBodiesThenMainLast)
{
    program.Functions.reserve(3);
    StructuredFunction &entry = AddFunction("fun0");
    StructuredFunction &second =
        AddFunction("fun1", AggregateType::S32, {AggregateType::S32, AggregateType::FP32},
                    {AggregateType::U32});
    AddFunction("fun2");
    // Locals are numbered through the whole program, in printing order.
    Local(second, AggregateType::U32);
    // The entry function's local becomes temp_1 because fun1 is printed before main, not because
    // it was added second.
    Local(entry, AggregateType::FP32);
    EXPECT_EQ(Print(), "int fun1(int a0, precise float a1, out uint a2);\n"
                       "void fun2();\n"
                       "\n"
                       "int fun1(int a0, precise float a1, out uint a2)\n"
                       "{\n"
                       "    uint temp_0;\n"
                       "}\n"
                       "\n"
                       "void fun2()\n"
                       "{\n"
                       "}\n"
                       "\n"
                       "void main()\n"
                       "{\n"
                       "    precise float temp_1;\n"
                       "}\n");

    // Reduced precision drops the precise qualifier. Only the prototype is searched for, which is
    // enough to show the changed parameter.
    host.ReducedPrecision = true;
    EXPECT_NE(Print().find("int fun1(int a0, float a1, out uint a2);\n"), std::string::npos);
}

// Builds one tree with the block types the generator prints and compares the full text,
// indentation included.
TEST_F(GlslGeneratorTree, BlocksAndStatements)
{
    StructuredFunction &entry = AddFunction("entry");
    AstOperand *value = Local(entry, AggregateType::FP32);
    AstOperand *flag = Local(entry, AggregateType::Bool);
    AstBlock *main = entry.MainBlock();
    main->AddLast(StructuredIr::AstComment::New("the loop"));
    main->AddLast(AstHelper::Assign(value, AstHelper::Const(0x3F800000)));
    // The condition is given when the block is made but is printed after the body, so it can read
    // the value that the body assigns to flag.
    AstBlock *loop = AstBlock::New(AstBlockType::DoWhile, flag);
    main->AddLast(loop);
    // An integer constant used as a condition prints as a boolean: 0 becomes false here, and 7
    // below becomes true.
    AstBlock *never = AstBlock::New(AstBlockType::If, AstHelper::Const(0));
    loop->AddLast(never);
    never->AddLast(Statement(Instruction::LoopBreak));
    // The else block is added to the loop right after its if block, as a sibling and not as a
    // child.
    AstBlock *otherwise = AstBlock::New(AstBlockType::Else);
    loop->AddLast(otherwise);
    otherwise->AddLast(AstHelper::Assign(flag, AstHelper::ConstBool(false)));
    AstBlock *always = AstBlock::New(AstBlockType::If, AstHelper::Const(7));
    main->AddLast(always);
    // These bits are the float -0.0, and the sign must survive in the text because 0.0 would be a
    // different value.
    always->AddLast(AstHelper::Assign(value, AstHelper::Const(static_cast<int32_t>(0x80000000))));
    main->AddLast(Statement(Instruction::Return));
    EXPECT_EQ(Print(), "\n"
                       "void main()\n"
                       "{\n"
                       "    precise float temp_0;\n"
                       "    bool temp_1;\n"
                       "    // the loop\n"
                       "    temp_0 = 1.0;\n"
                       "    do\n"
                       "    {\n"
                       "        if (false)\n"
                       "        {\n"
                       "            break;\n"
                       "        }\n"
                       "        else\n"
                       "        {\n"
                       "            temp_1 = false;\n"
                       "        }\n"
                       "    }\n"
                       "    while (temp_1);\n"
                       "    if (true)\n"
                       "    {\n"
                       "        temp_0 = -0.0;\n"
                       "    }\n"
                       "    return;\n"
                       "}\n");
}

// Puts four barriers into the tree: at the top of main, inside a branch, after a return and in a
// called function. A host that allows divergent barriers gets all four, and one that does not
// keeps just the first.
TEST_F(GlslGeneratorTree, BarriersStayWhereEveryInvocationReachesThemUnlessTheHostAllowsMore)
{
    program.Functions.reserve(2);
    StructuredFunction &entry = AddFunction("entry");
    StructuredFunction &callee = AddFunction("fun1");
    AstBlock *main = entry.MainBlock();
    main->AddLast(Statement(Instruction::Barrier));
    // The condition is constantly true, yet a barrier inside the branch still counts as one that
    // some invocations may not reach.
    AstBlock *branch = AstBlock::New(AstBlockType::If, AstHelper::ConstBool(true));
    main->AddLast(branch);
    branch->AddLast(Statement(Instruction::Barrier));
    main->AddLast(Statement(Instruction::Return));
    main->AddLast(Statement(Instruction::Barrier));
    callee.MainBlock()->AddLast(Statement(Instruction::Barrier));

    // Counts the barrier statements by searching on from one character past the previous match.
    auto count = [](const std::string &text) {
        int barriers = 0;
        for (size_t at = text.find("barrier();"); at != std::string::npos;
             at = text.find("barrier();", at + 1))
            ++barriers;
        return barriers;
    };
    EXPECT_EQ(count(Print()), 4);
    host.SupportsShaderBarrierDivergence = false;
    const std::string text = Print();
    EXPECT_EQ(count(text), 1);
    // The count alone would not tell which barrier was kept; this ties it to the one that stands
    // before the branch.
    EXPECT_NE(text.find("{\n    barrier();\n    if (true)"), std::string::npos) << text;
}

// Loops are printed from do-while blocks, so a while block is an error, and the message has to
// name the block type. If nothing is thrown, FAIL reports it.
TEST_F(GlslGeneratorTree, UnexpectedBlocksFail)
{
    StructuredFunction &entry = AddFunction("entry");
    entry.MainBlock()->AddLast(AstBlock::New(AstBlockType::While, AstHelper::ConstBool(true)));
    try {
        Print();
        FAIL() << "a while block was printed";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Found unexpected block type \"While\".");
    }
}

// The fixture's program starts out empty, so there is no first function to print as main and the
// access to it throws.
TEST_F(GlslGeneratorTree, AProgramWithoutFunctionsFails)
{
    EXPECT_THROW(Print(), IndexOutOfRangeException);
}

} // namespace
