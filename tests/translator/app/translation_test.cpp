// Guest programs written with the test assembler, translated by the real translator program:
// every module it writes must satisfy spirv-val, and runs on the machine's Vulkan device.
#include <bit>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Json.h"
#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/vulkan_harness.h"

namespace
{

using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

// What the program wrote for one job.
struct Translated {
    ChildResult run;
    std::vector<uint8_t> module;
    Json report;
};

// Translates one program through a batch run of zyq_xlate; extra holds more members of the job.
Translated Translate(const std::string &source, const std::string &stage,
                     const std::string &extra = "")
{
    TempDir dir;
    const std::vector<uint8_t> code = MaxwellAssembler::Assemble(source).Bytes();
    write_text(dir / "code.bin", std::string(code.begin(), code.end()));
    write_text(dir / "jobs.json", "[{\"key\": \"job\", \"stage\": \"" + stage + "\", \"code\": \"" +
                                      dir / "code.bin" + "\"" + extra + "}]");
    Translated result;
    result.run = RunXlate({dir / "jobs.json", dir / "out"});
    if (std::filesystem::exists(dir / "out/job.spv")) {
        const std::string module = read_text(dir / "out/job.spv");
        result.module.assign(module.begin(), module.end());
        result.report = JsonDocument::Parse(read_text(dir / "out/job.res.json"));
    }
    return result;
}

testing::AssertionResult Succeeded(const Translated &translated)
{
    if (translated.run.exited && translated.run.status == 0 && !translated.module.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "zyq_xlate: status " << translated.run.status << "\n"
                                       << translated.run.out << translated.run.err;
}

TEST(TranslationThreads, AComputeProgramOfOneExitRuns)
{
    const Translated translated = Translate("EXIT\n", "cs");
    ASSERT_TRUE(Succeeded(translated));
    ASSERT_TRUE(spirv_valid(translated.module));
    std::vector<HarnessBuffer> none;
    EXPECT_TRUE(VulkanHarness::Get().Dispatch(translated.module, none));
}

// A fragment program that moves four constants into R0 to R3 writes them as the colour of
// target 0, exactly, over the whole target.
TEST(TranslationThreads, AFragmentProgramDrawsItsRegisters)
{
    const Translated translated = Translate(R"(
        .header fragment
        .headerword 18, 0xF
        MOV32I R0, 0x3E800000
        MOV32I R1, 0xBFC00000
        MOV32I R2, 0x4E6E6B28
        MOV32I R3, 0x3F800000
        EXIT
    )",
                                            "fs");
    ASSERT_TRUE(Succeeded(translated));
    ASSERT_TRUE(spirv_valid(translated.module));
    EXPECT_EQ(translated.report["frag_out_map"], 15);

    HarnessDraw draw;
    draw.fragment = translated.module;
    std::vector<HarnessBuffer> buffers;
    HarnessPicture picture;
    ASSERT_TRUE(VulkanHarness::Get().Draw(draw, buffers, picture));
    const float colour[4] = {0.25f, -1.5f, 1e9f, 1.0f};
    for (uint32_t y = 0; y < picture.height; y++)
        for (uint32_t x = 0; x < picture.width; x++)
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(picture.At(x, y)[c], colour[c]) << x << "," << y << " channel " << c;
}

// Whether the module declares capability (OpCapability, opcode 17).
bool DeclaresCapability(const std::vector<uint8_t> &module, uint32_t capability)
{
    for (const std::vector<uint32_t> &instruction : spirv_instructions(module))
        if ((instruction[0] & 0xFFFF) == 17 && instruction.size() == 2 &&
            instruction[1] == capability)
            return true;
    return false;
}

// Doubles of values that singles hold exactly: R0:R1 = 1.5 + 2.0 = 3.5, then 3.5 * 2.0 = 7.0,
// then 7.0 * 2.0 + 1.5 = 15.5; red is the low word of the last result, green its high word,
// blue and alpha the high words of the first two.
const char *const DoublesProgram = R"(
    .header fragment
    .headerword 18, 0xF
    MOV32I R5, 0x3FF80000
    MOV32I R7, 0x40000000
    DADD R8, R4, R6
    DMUL R10, R8, R6
    DFMA R0, R10, R6, R4
    MOV R2, R9
    MOV R3, R11
    EXIT
)";

// A host without 64-bit floats in shaders: no Float64 capability (10), the module is valid, and
// it draws the same as the one with native doubles.
TEST(TranslationThreads, SoftFloat64LeavesNoFloat64CapabilityAndDrawsTheSame)
{
    constexpr uint32_t Float64 = 10;
    const Translated native = Translate(DoublesProgram, "fs");
    const Translated soft = Translate(DoublesProgram, "fs", ", \"softfloat64\": true");
    ASSERT_TRUE(Succeeded(native));
    ASSERT_TRUE(Succeeded(soft));
    ASSERT_TRUE(spirv_valid(native.module));
    ASSERT_TRUE(spirv_valid(soft.module));
    EXPECT_TRUE(DeclaresCapability(native.module, Float64));
    EXPECT_FALSE(DeclaresCapability(soft.module, Float64));

    const float colour[4] = {0.0f, std::bit_cast<float>(0x402F0000u),
                             std::bit_cast<float>(0x400C0000u), std::bit_cast<float>(0x401C0000u)};
    for (const Translated *translated : {&native, &soft}) {
        HarnessDraw draw;
        draw.fragment = translated->module;
        std::vector<HarnessBuffer> buffers;
        HarnessPicture picture;
        ASSERT_TRUE(VulkanHarness::Get().Draw(draw, buffers, picture));
        for (int c = 0; c < 4; c++)
            EXPECT_EQ(picture.At(0, 0)[c], colour[c])
                << "channel " << c << (translated == &soft ? " without" : " with") << " doubles";
    }
}

TEST(TranslationThreads, FlowControlMakesValidModules)
{
    struct Case {
        const char *name;
        const char *source;
        const char *stage = "cs";
    };
    const Case cases[] = {
        {"branch", R"(
                @P0 BRA skip
                NOP
        skip:   EXIT
        )"},
        {"sync point", R"(
                SSY join
                @P0 BRA other
                NOP
                SYNC
        other:  NOP
                SYNC
        join:   EXIT
        )"},
        {"loop with break", R"(
                PBK done
        again:  @P0 BRK
                @P1 BRA again
                BRK
        done:   EXIT
        )"},
        {"loop with continue", R"(
                PCNT next
                PBK done
        body:   @P0 CONT
                BRK
        next:   @P1 BRA body
                BRK
        done:   EXIT
        )"},
        {"call and return", R"(
                CAL function
                EXIT
        function:
                @P0 RET
                NOP
                RET
        )"},
        {"kill", R"(
                .header fragment
                @P0 KIL
                EXIT
        )",
         "fs"},
        {"jump table", R"(
                .cb1 0, first - 0, second - 0
                BRX R0, 0
        first:  EXIT
        second: EXIT
        )"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Translated translated = Translate(c.source, c.stage);
        ASSERT_TRUE(Succeeded(translated));
        EXPECT_TRUE(spirv_valid(translated.module));
    }
}

// The called function reads predicates its caller leaves: they become its arguments, and the
// module passes them at every call.
TEST(TranslationThreads, CallsPassTheRegistersTheCalleeReads)
{
    const Translated translated = Translate(R"(
                CAL function
                @P2 CAL function
                EXIT
        function:
                @P0 BRA skip
                @P1 RET
        skip:   RET
    )",
                                            "cs");
    ASSERT_TRUE(Succeeded(translated));
    ASSERT_TRUE(spirv_valid(translated.module));
    std::vector<HarnessBuffer> none;
    EXPECT_TRUE(VulkanHarness::Get().Dispatch(translated.module, none));
}

// The texture or image entries of a report, each as "slot:handle type T format F array N",
// with " separate" for separate texture and sampler handles.
std::vector<std::string> Entries(const Json &list)
{
    std::vector<std::string> entries;
    for (const Json &entry : list)
        entries.push_back(std::to_string(entry["cbuf_slot"].get<int>()) + ":" +
                          std::to_string(entry["handle"].get<int>()) + " type " +
                          std::to_string(entry["type"].get<int>()) + " format " +
                          entry["format"].get<std::string>() + " array " +
                          std::to_string(entry["array"].get<int>()) +
                          (entry["separate"].get<bool>() ? " separate" : ""));
    return entries;
}

std::vector<int> Slots(const Json &list)
{
    return list.get<std::vector<int>>();
}

// The texture slots of the job are the handles 90 + 2 n (slot n); the report lists every
// texture and image the program binds, and exactly the slots whose kind or format the
// translation asked for, each once and in order.
TEST(TranslationThreads, TheReportListsTheTexturesAndImagesTheProgramUses)
{
    struct Case {
        const char *name;
        const char *source;
        const char *job;
        std::vector<std::string> textures;
        std::vector<std::string> images;
        std::vector<int> texQueried;
        std::vector<int> imgQueried;
    };
    const Case cases[] = {
        {"bound handles",
         R"(
            TXQ.Bits(22,6)=1.Bits(31,4)=3.Bits(36,13)=94 R12, R4
            TLD.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=92 R0, PT, R4, R8
            TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=90.Bits(55,3)=1 R0, PT, R4, R8
            TXQ.Bits(22,6)=1.Bits(31,4)=1.Bits(36,13)=94 R13, R5
            SULD.Bits(33,3)=3.Bits(20,4)=15.Bits(36,13)=96 R0, PT, R4
            SUATOM.Bits(33,3)=3.Bits(29,4)=0.Bits(51,3)=6.Bits(36,13)=98 R0, R4, R8
            SUST.D.Bits(33,3)=3.Bits(20,3)=4.Bits(36,13)=100 R0, R4
            EXIT
         )",
         R"(, "tex": {"1": "buffer", "2": "3d"}, "img": {"4": {"type": "2d", "fmt": "r32uint"}})",
         {"-1:94 type 4 format Unknown array 1", "-1:92 type 2 format Unknown array 1",
          "-1:90 type 3 format Unknown array 1"},
         {"-1:96 type 3 format Unknown array 1", "-1:98 type 3 format R32Uint array 1",
          "-1:100 type 3 format R32Uint array 1"},
         {1, 2},
         {4}},
        {"handles read from constant buffer 2",
         R"(
            MOV R8, c[2][0x178]
            TXQ.B.Bits(22,6)=1.Bits(31,4)=1 R12, R8
            MOV R9, c[2][0x168]
            TEX.B.Bits(28,3)=2.Bits(31,4)=15.Bits(37,3)=1 R0, PT, R4, R9
            MOV R10, c[2][0x188]
            SUATOM.B.Bits(33,3)=3.Bits(29,4)=0.Bits(36,3)=6 R14, R4, R8, R10
            STG.E.Bits(48,3)=4 R0, R20
            STG.E.Bits(48,3)=4 R12, R20
            EXIT
         )",
         R"(, "tex": {"2": "cube"}, "img": {"4": {"type": "2d", "fmt": "R32Sint"}})",
         {"2:94 type 5 format Unknown array 1", "2:90 type 3 format Unknown array 1"},
         {"2:98 type 3 format R32Sint array 1"},
         {2},
         {4}},
        {"a handle read from a storage buffer",
         R"(
            MOV R20, c[0][0x110]
            MOV R21, c[0][0x114]
            LDG.E.Bits(48,3)=4 R9, R20
            TEX.B.Bits(28,3)=2.Bits(31,4)=1.Bits(37,3)=1 R0, PT, R4, R9
            STG.E.Bits(48,3)=4 R0, R20
            EXIT
         )",
         "",
         {"0:1073741824 type 3 format Unknown array 32 separate",
          "0:1073741824 type 0 format Unknown array 32"},
         {},
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Translated translated = Translate(c.source, "cs", c.job);
        ASSERT_TRUE(Succeeded(translated));
        EXPECT_TRUE(spirv_valid(translated.module));
        EXPECT_EQ(Entries(translated.report["textures"]), c.textures);
        EXPECT_EQ(Entries(translated.report["images"]), c.images);
        EXPECT_EQ(Slots(translated.report["tex_queried"]), c.texQueried);
        EXPECT_EQ(Slots(translated.report["img_queried"]), c.imgQueried);
    }
}

} // namespace
