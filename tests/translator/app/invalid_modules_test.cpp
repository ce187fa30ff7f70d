// Guest programs that once made modules the host refuses, translated by the real translator
// program: forms a stage or a texture cannot have fail the job naming the instruction and its
// address; the faults of code generation are mended and give modules that spirv-val accepts.
// Each program uses what it computes, so that no result is dropped as dead. Also the notes of
// the instructions a translation loses.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Json.h"
#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"

namespace
{

using Corvane::Graphics::Shader::Testing::AssembledShader;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

// One serve session for a test's jobs, each in a folder of its own.
class Jobs
{
  public:
    // The reply to the job of source for stage, with members added to the job object.
    std::string Reply(const std::string &source, const std::string &stage,
                      const std::string &members = "")
    {
        const AssembledShader shader = MaxwellAssembler::Assemble(source);
        const std::vector<uint8_t> code = shader.Bytes();
        // Every job uses this one code file and the key k, so Module and Report speak of the last
        // Reply alone.
        write_text(dir_ / "code.bin", std::string(code.begin(), code.end()));
        // Without this, a job that fails would leave the module of the job before it, and Module
        // would return that one. On the first call there is no folder yet, which remove_all takes
        // without an error.
        std::filesystem::remove_all(dir_ / "out");
        return serve_.Request("{\"job\": {\"key\": \"k\", \"stage\": \"" + stage +
                              "\", \"code\": \"" + dir_ / "code.bin" + "\"" + members +
                              "}, \"out\": \"" + dir_ / "out" + "\"}");
    }

    // Call this only after the reply "ok k": a failed job writes no module.
    std::vector<uint8_t> Module() const
    {
        const std::string bytes = read_text(dir_ / "out/k.spv");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    Json Report() const { return JsonDocument::Parse(read_text(dir_ / "out/k.res.json")); }

  private:
    // Members are destroyed in reverse order, so the session goes before the folder its jobs read
    // and write.
    TempDir dir_;
    ServeSession serve_;
};

struct Case {
    const char *name;
    const char *stage;
    const char *source;
    const char *reply; // after "fail k InvalidOperationException: "; null: "ok k"
    // Either empty or beginning with a comma, since Reply puts it straight after the code path.
    const char *members = "";
};

// The addresses in the replies leave out the header and count an 8-byte control word before every
// three instructions: the first three stand at 0x08, 0x10 and 0x18, the fourth at 0x28. In the
// recursive call, CAL, EXIT and NOP fill the first group, so the CAL inside f is the one at 0x28.
// Lines that begin with a dot and a header directive take no address.
TEST(XlateInvalidModules, StageIllegalFormsFailNamingTheInstruction)
{
    const Case cases[] = {
        {"thread id in a vertex shader", "vs",
         ".header vertex\nS2R.Bits(20,8)=0x21 R0\nAST.Offset=0x80 R0, RZ, RZ\nEXIT",
         "The instruction \"S2r\" at \"0x000008\" reads the thread or workgroup id, which only a "
         "compute shader has."},
        {"workgroup id in a fragment shader", "fs",
         ".header fragment\n.headerword 18, 0xF\nNOP\nS2R.Bits(20,8)=0x25 R0\nEXIT",
         "The instruction \"S2r\" at \"0x000010\" reads the thread or workgroup id, which only a "
         "compute shader has."},
        {"discard in a vertex shader", "vs", ".header vertex\n@P0 KIL\nEXIT",
         "The instruction \"Kil\" at \"0x000008\" discards a fragment outside a fragment "
         "shader."},
        {"vertex emission in a vertex shader", "vs",
         ".header vertex\nOUT.Bits(39,1)=1 R9, R9, RZ\nEXIT",
         "The instruction \"Out\" at \"0x000008\" emits a vertex or ends a primitive outside a "
         "geometry shader."},
        {"interpolation in a tessellation evaluation shader", "tes",
         ".header tessellation_evaluation\nIPA.Idx R0, R1, RZ, RZ\nAST.Offset=0x80 R0, RZ, "
         "RZ\nEXIT",
         "The instruction \"Ipa\" at \"0x000008\" interpolates an attribute outside a fragment "
         "shader."},
        {"workgroup barrier in a fragment shader", "fs", ".header fragment\nBAR R0, PT\nEXIT",
         "The instruction \"Bar\" at \"0x000008\" waits for a workgroup in a stage that has "
         "none."},
        {"level of detail in a vertex shader", "vs",
         ".header vertex\nTMML.Bits(28,3)=2.Bits(31,4)=3.Bits(36,13)=90 R0, R4, R8\n"
         "AST.Offset=0x80 R0, RZ, RZ\nEXIT",
         "The instruction \"Tmml\" at \"0x000008\" queries a level of detail outside a fragment "
         "shader."},
        {"level of detail in a compute shader", "cs",
         "TMML.Bits(28,3)=2.Bits(31,4)=3.Bits(36,13)=90 R0, R4, R8\nSTG R0, R10\nEXIT",
         "The instruction \"Tmml\" at \"0x000008\" queries a level of detail outside a fragment "
         "shader."},
        {"recursive call", "cs", "CAL f\nEXIT\nf: NOP\nCAL f\nRET",
         "The instruction \"Cal\" at \"0x000028\" makes a recursive call, which SPIR-V has no "
         "way to express."},
        {"texel fetch of a cube", "fs",
         ".header fragment\n.headerword 18, 0xF\n"
         "TLD.Bits(28,3)=6.Bits(31,4)=1.Bits(36,13)=92 R0, PT, R4, R8\nEXIT",
         "The instruction \"Tld\" at \"0x000008\" fetches a texel of a cube texture, which has "
         "no texel addresses."},
        {"gather from a 3D texture", "fs",
         ".header fragment\n.headerword 18, 0xF\n"
         "TLD4.Bits(28,3)=4.Bits(31,4)=15.Bits(36,13)=94 R0, PT, R4, R8\nEXIT",
         "The instruction \"Tld4\" at \"0x000008\" gathers from a texture that is neither 2D nor "
         "a cube."},
        {"depth comparison in a 3D texture", "fs",
         ".header fragment\n.headerword 18, 0xF\n"
         "TEX.Dc.Bits(28,3)=4.Bits(31,4)=1.Bits(36,13)=90 R0, PT, R4, R8\nEXIT",
         "The instruction \"Tex\" at \"0x000008\" compares with the depth of a 3D texture."},
    };
    // One session takes all the cases, so each reply after the first also shows that the session
    // outlived the failure before it.
    Jobs jobs;
    for (const Case &c : cases)
        EXPECT_EQ(jobs.Reply(c.source, c.stage),
                  std::string("fail k InvalidOperationException: ") + c.reply)
            << c.name;
}

// The branch that opens the 1024th level of nested Ifs is named: SPIR-V allows 1023.
TEST(XlateInvalidModules, NestingDeeperThanSpirvAllowsFailsNamingTheBranch)
{
    std::string source;
    // Each level is a conditional branch over everything up to its own end label. Levels count
    // from 0, so level 1023 is the 1024th, one more than allowed, and its branch gets the label to
    // look up.
    for (int level = 0; level < 1024; level++)
        source += (level == 1023 ? "deepest: " : "") + std::string("@P0 BRA end") +
                  std::to_string(level) + "\nNOP\n";
    // The end labels come innermost first, so that each branch encloses all deeper ones. In rising
    // order the branches would cross instead of nest.
    for (int level = 1023; level >= 0; level--)
        source += "end" + std::to_string(level) + ": NOP\n";
    source += "EXIT\n";
    // Reply assembles the same source again, so the label has the same address there. Two
    // instructions a level put the branch at index 2046: 682 full groups of 32 bytes, then 8 for
    // the control word, make 21832, or 0x005548.
    const uint64_t deepest = MaxwellAssembler::Assemble(source).Label("deepest");
    char address[16];
    snprintf(address, sizeof address, "0x%06llX", static_cast<unsigned long long>(deepest));
    Jobs jobs;
    EXPECT_EQ(jobs.Reply(source, "cs"),
              std::string("fail k InvalidOperationException: The instruction \"Bra\" at \"") +
                  address +
                  "\" opens a block nested deeper than the 1023 levels a SPIR-V module "
                  "may have.");
}

// This stands apart from the table of illegal forms because the failure is of another kind and
// names no instruction. The other tessellation control programs here set header word 2 to
// 0x03000000 and translate.
TEST(XlateInvalidModules, ATessellationControlHeaderOfNoOutputVerticesFails)
{
    Jobs jobs;
    EXPECT_EQ(jobs.Reply(".header tessellation_control\n.headerword 2, 0\nEXIT", "tcs"),
              "fail k ArgumentOutOfRangeException: The header of the tessellation control shader "
              "gives its patches \"0\" output vertices.");
}

// Each made an invalid module before its code generation was mended.
TEST(XlateInvalidModules, MendedCodeGenerationGivesValidModules)
{
    // The reply of each case is null, and the loop below expects "ok k" without reading it.
    // Results end in a store, STG or AST, where there are any; for the doubles the minimum passes
    // through DADD first, so that both halves, R6 and R7, are stored.
    const Case cases[] = {
        {"minimum of doubles under a predicate", "cs",
         "MOV R0, c[0][0]\nMOV R1, c[0][4]\nMOV R4, c[0][8]\nMOV R5, c[0][12]\n"
         "DMNMX R2, R0, R4, P0\nDADD R6, R2, R2\nSTG R6, R10\nSTG R7, R10\nEXIT",
         nullptr},
        {"register-indexed interpolation beside transform feedback", "fs",
         ".header fragment\n.headerword 18, 0xF\nIPA.Idx R0, R1, RZ, RZ\nEXIT", nullptr,
         ", \"xfb\": {\"words\": [0, 1], \"stride\": 8}"},
        {"patch outputs beside transform feedback", "tcs",
         ".header tessellation_control\n.headerword 2, 0x03000000\n"
         "AST.Offset=0x18.P R4, RZ, RZ\nAST.Offset=0x1C.P R5, RZ, RZ\nEXIT",
         nullptr, ", \"xfb\": {\"words\": [0, 1], \"stride\": 8}"},
        {"workgroup memory barrier in a vertex shader", "vs", ".header vertex\nMEMBAR\nEXIT",
         nullptr},
        {"workgroup memory barrier in a tessellation control shader", "tcs",
         ".header tessellation_control\n.headerword 2, 0x03000000\nMEMBAR\nEXIT", nullptr},
        {"tessellation control outputs beside transform feedback", "tcs",
         ".header tessellation_control\n.headerword 2, 0x03000000\nAST.Offset=0x80 R0, RZ, "
         "RZ\nEXIT",
         nullptr, ", \"xfb\": {\"words\": [32], \"stride\": 4}"},
        {"viewport index of a geometry shader", "gs",
         ".header geometry\n.headerword 3, 0x07000000\n.headerword 4, 3\n"
         "AST.Offset=0x68 R0, RZ, RZ\nOUT.Bits(39,1)=1 R9, R9, RZ\nEXIT",
         nullptr},
        {"instance id in a tessellation evaluation shader", "tes",
         ".header tessellation_evaluation\nALD.Offset=0x2F8 R0, RZ\nAST.Offset=0x80 R0, RZ, "
         "RZ\nEXIT",
         nullptr},
    };
    Jobs jobs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT ends the test here, since after a failed job there is no module to read; the
        // trace above tells which case it was.
        ASSERT_EQ(jobs.Reply(c.source, c.stage, c.members), "ok k");
        EXPECT_TRUE(spirv_valid(jobs.Module()));
    }
}

// The register-indexed loads of the attributes of a primitive's vertices address the vertex, the
// attribute and its component.
TEST(XlateInvalidModules, RegisterIndexedAttributesOfVerticesMakeValidModules)
{
    // In these three stages the inputs are arrays over the vertices of a primitive or patch, so a
    // load has to pick a vertex as well. R1 gives the attribute at run time, and the AST of R0
    // keeps the load from being dropped.
    const Case cases[] = {
        {"register-indexed load of a vertex's user attribute", "gs",
         ".header geometry\n.headerword 3, 0x07000000\n.headerword 4, 3\n"
         "ALD.Vertex=2 R0, R1\nAST.Offset=0x80 R0, RZ, RZ\nOUT.Bits(39,1)=1 R9, R9, RZ\nEXIT",
         nullptr},
        {"register-indexed load of a patch vertex's user attribute", "tcs",
         ".header tessellation_control\n.headerword 2, 0x03000000\n"
         "ALD.Vertex=2 R0, R1\nALD.O.Vertex=2 R4, R1\nAST.Offset=0x80 R0, RZ, RZ\nEXIT",
         nullptr},
        {"register-indexed load of a patch vertex's user attribute, evaluated", "tes",
         ".header tessellation_evaluation\nALD.Vertex=2 R0, R1\nAST.Offset=0x80 R0, RZ, "
         "RZ\nEXIT",
         nullptr},
    };
    Jobs jobs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(jobs.Reply(c.source, c.stage, c.members), "ok k");
        EXPECT_TRUE(spirv_valid(jobs.Module()));
    }
}

// Each instruction the translation drops is noted after the accessor's notes; one that never
// runs is not lost.
TEST(XlateInvalidModules, LostInstructionsAreNotedInTheReport)
{
    Jobs jobs;
    // The second PRMT, at 0x10, is guarded by @!PT, which is never true, and so gets no note. The
    // word at 0x18 fills the first group, which puts MOV at 0x28 and BRX at 0x30. Losing
    // instructions does not fail the job.
    ASSERT_EQ(jobs.Reply(R"(
        PRMT R0, R1, R2, R3
        @!PT PRMT R0, R1, R2, R3
        .word 0xFFFFFFFFFFF7FFFF
        MOV R1, R0
        BRX R1, base
base:   EXIT
    )",
                         "cs"),
              "ok k");
    EXPECT_TRUE(spirv_valid(jobs.Module()));
    // The copy is needed because Report returns a temporary. Comparing the whole array checks the
    // order of the notes and that there are no others.
    const Json notes = jobs.Report()["notes"];
    EXPECT_EQ(notes, Json::parse(R"([
        "Lost instruction Prmt at 0x000008: it has no translation.",
        "Lost instruction ??? at 0x000018: the word 0xFFFFFFFFFFF7FFFF matches no instruction.",
        "Lost instruction Brx at 0x000030: its jump targets were not found."
    ])"))
        << notes.dump();

    // A program that loses nothing keeps the notes the accessor made alone.
    ASSERT_EQ(jobs.Reply("MOV R1, R0\nEXIT", "cs"), "ok k");
    // The same session has just noted three losses, so an empty array also shows that notes do not
    // carry over to the next job.
    EXPECT_EQ(jobs.Report()["notes"], Json::array());
}

} // namespace
