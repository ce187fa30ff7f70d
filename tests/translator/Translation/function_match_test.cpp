// Guest function matching on assembled fragment shaders: the functions with which the console's
// compiler emulates fragment-shader interlock are recognised, their calls become the IR's
// interlock begin and end and the module carries the host's interlock; programs that differ
// from the compiler's functions in one point keep their calls.
#include "Corvane.Graphics.Shader/Translation/FunctionMatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/spirv_tools.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using Decoders::DecodedFunctionKind;
using ::testing::HasSubstr;
using ::testing::Not;

// The main function takes the ticket address, enters the critical section, adds to a register
// and leaves it.
constexpr const char *Main = R"(
        CAL.Bits(6,1)=1 address
        CAL.Bits(6,1)=1 begin
        IADD32I R0, R0, 1
        CAL.Bits(6,1)=1 end
        EXIT
)";

// The address function in its first shape: low address word R10, high R11, ticket R12,
// increment R13.
constexpr const char *Address = R"(
address:
        S2R.Bits(20,8)=28 R0
        S2R.Bits(20,8)=15 R1
        LOP32I R0, R0, 0xFF
        LOP32I R3, R1, 0xFF
        ISCADD.Bits(39,5)=8 R0, R0, R3
        ISCADD.WriteCC.Bits(39,5)=2 R10, R0, c[0][0x650]
        SHR.M R12, R1, 16
        LOP32I R5, R1, 0xFE00
        IADD32I R13, R5, 0x200
        IADD.X R11, RZ, c[0][0x654]
        RET.Bits(0,5)=15
)";

// The second shape, with the same registers.
constexpr const char *AddressV2 = R"(
address:
        S2R.Bits(20,8)=15 R1
        SHR.M R12, R1, 16
        LOP32I R5, R1, 0xFE00
        IADD32I R13, R5, 0x200
        S2R.Bits(20,8)=28 R0
        LOP32I R3, R1, 0xFF
        BFI R0, R0, 0x808, R3
        ISCADD.WriteCC.Bits(39,5)=2 R10, R0, c[0][0x650]
        IADD.X R11, RZ, c[0][0x654]
        RET.Bits(0,5)=15
)";

// P1: the lane is the highest live lane of its warp.
constexpr const char *LastLane = R"(
last:
        S2R.Bits(20,8)=19 R0
        LOP.NegB.Bits(41,2)=3 R1, PT, RZ, R0
        ISETP.Bits(49,3)=5 P0, PT, R1, RZ, PT
        VOTE.Bits(48,2)=1 R2, PT, P0
        FLO R3, R2
        S2R R4
        ISETP.Bits(49,3)=2 P1, PT, R3, R4, PT
        RET.Bits(0,5)=15
)";

// The load of the ticket word.
constexpr const char *TicketLoad = "LDG.E.Bits(46,2)=1.Bits(48,3)=4";

// The last lane returns at once when the ticket word's high half is the pixel's ticket, or
// after spinning until it is.
constexpr const char *Begin = R"(
begin:
        CAL.Bits(6,1)=1 last
        @!P1 RET.Bits(0,5)=15
        LDG.E.Bits(46,2)=1.Bits(48,3)=4 R4, R10
        SHR.M R5, R4, 16
        ISETP.Bits(49,3)=2 P2, PT, R5, R12, PT
        @P2 RET.Bits(0,5)=15
spin:
        LDG.E.Bits(46,2)=1.Bits(48,3)=4 R4, R10
        SHR.M R5, R4, 16
        ISETP.Bits(49,3)=2 P2, PT, R5, R12, PT
        @!P2 BRA spin
        RET.Bits(0,5)=15
)";

// The last lane of a warp without killed lanes adds the increment once per live lane.
constexpr const char *End = R"(
end:
        CAL.Bits(6,1)=1 last
        @!P1 RET.Bits(0,5)=15
        MEMBAR.Bits(8,2)=3
        S2R.Bits(20,8)=19 R0
        ISETP.Bits(49,3)=5 P2, PT, R0, RZ, PT
        @P2 RET.Bits(0,5)=15
        VOTE R4, PT, PT
        POPC R5, R4
        FLO R6, R4
        S2R R7
        ISETP.Bits(49,3)=2 P3, PT, R6, R7, PT
        XMAD R8, R13, R5, RZ
        XMAD.Mrg.HiloB R9, R13, R5, RZ
        XMAD.Psl.HiloA.HiloB.Bits(50,3)=4 R9, R13, R9, R8
        @P3 RED.E R9, R10
        RET.Bits(0,5)=15
)";

std::string Program(const char *address = Address)
{
    return std::string(Main) + address + LastLane + Begin + End;
}

// source with every one of the replacements made once; each must find its text.
std::string Edited(std::string source,
                   const std::vector<std::pair<std::string, std::string>> &edits)
{
    for (const auto &[from, to] : edits) {
        const size_t at = source.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            source.replace(at, from.size(), to);
    }
    return source;
}

EmissionSetup Fragment()
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::Fragment;
    return setup;
}

struct Kinds {
    DecodedFunctionKind Address, Last, Begin, End;
};

constexpr Kinds Replaced{DecodedFunctionKind::Dropped, DecodedFunctionKind::Dropped,
                         DecodedFunctionKind::InterlockBegin, DecodedFunctionKind::InterlockEnd};
constexpr Kinds Untouched{DecodedFunctionKind::User, DecodedFunctionKind::User,
                          DecodedFunctionKind::User, DecodedFunctionKind::User};

DecodedFunctionKind KindOf(const EmittedShader &emitted, const char *label)
{
    return emitted.Program.GetFunctionByAddress(emitted.Shader.Label(label))->Type;
}

void ExpectKinds(const EmittedShader &emitted, const Kinds &kinds)
{
    EXPECT_EQ(KindOf(emitted, "address"), kinds.Address);
    EXPECT_EQ(KindOf(emitted, "last"), kinds.Last);
    EXPECT_EQ(KindOf(emitted, "begin"), kinds.Begin);
    EXPECT_EQ(KindOf(emitted, "end"), kinds.End);
}

// The SPIR-V module of source, translated as the translator program does, as text.
std::string TranslatedModule(const std::string &source)
{
    FakeGpuAccessor accessor;
    accessor.Code =
        MaxwellAssembler::Assemble(WithProgramHeader(source, ShaderStage::Fragment)).Bytes();
    const Translation::ShaderProgram program =
        Translation::Translator::DecodeShader(0, accessor,
                                              {Translation::TargetLanguage::Spirv,
                                               Translation::TargetGraphicsApi::Vulkan,
                                               Translation::TranslationFlags::None})
            .Translate(false);
    EXPECT_TRUE(spirv_valid(program.BinaryCode()));
    return spirv_disassemble(program.BinaryCode());
}

// The main function without the address function's call, with the interlock in place of the
// calls of the begin and end functions.
constexpr const char *InterlockedMain = "MarkLabel L0\n"
                                        "MarkLabel L1\n"
                                        "FSIBegin\n"
                                        "MarkLabel L2\n"
                                        "%0 = Add r0, 1\n"
                                        "r0 = Copy %0\n"
                                        "FSIEnd\n"
                                        "MarkLabel L3\n"
                                        "Return\n";

TEST(FunctionMatch, BothAddressShapesGiveTheHostInterlock)
{
    for (const auto &[name, address] :
         {std::pair{"first shape", Address}, std::pair{"second shape", AddressV2}}) {
        SCOPED_TRACE(name);
        EmittedShader emitted(Program(address), Fragment());
        ExpectKinds(emitted, Replaced);
        ASSERT_EQ(emitted.Functions.size(), 1u);
        EXPECT_EQ(emitted.Dump(), InterlockedMain);

        const std::string module = TranslatedModule(Program(address));
        EXPECT_THAT(module, HasSubstr("OpCapability FragmentShaderPixelInterlockEXT\n"));
        EXPECT_THAT(module, HasSubstr("OpExtension \"SPV_EXT_fragment_shader_interlock\"\n"));
        EXPECT_THAT(module, HasSubstr(" PixelInterlockOrderedEXT\n"));
        EXPECT_THAT(module, HasSubstr("OpBeginInvocationInterlockEXT\n"));
        EXPECT_THAT(module, HasSubstr("OpEndInvocationInterlockEXT\n"));
        EXPECT_THAT(module, Not(HasSubstr("OpFunctionCall")));
    }
}

struct RefusedCase {
    const char *Name;
    std::vector<std::pair<std::string, std::string>> Edits;
    Kinds Expected;
};

const RefusedCase RefusedCases[] = {
    // Address functions with unsound registers: nothing is looked for further.
    {"high address word not beside the low one", {{"IADD.X R11", "IADD.X R14"}}, Untouched},
    {"ticket in the high address register", {{"SHR.M R12, R1", "SHR.M R11, R1"}}, Untouched},
    {"increment in the high address register", {{"IADD32I R13", "IADD32I R11"}}, Untouched},
    {"ticket and increment in one register", {{"SHR.M R12, R1", "SHR.M R13, R1"}}, Untouched},
    // Address functions that differ in one instruction.
    {"ticket shift in register form", {{"SHR.M R12, R1, 16", "SHR.M R12, R1, R2"}}, Untouched},
    {"other increment mask", {{"0xFE00", "0xFF00"}}, Untouched},
    {"other constant buffer word", {{"c[0][0x650]", "c[0][0x658]"}}, Untouched},
    {"address add without carry", {{"ISCADD.WriteCC.", "ISCADD."}}, Untouched},
    // Begin functions that differ in one point stay ordinary functions; the last-lane function
    // keeps the begin function as its caller.
    {"first block ending in a branch",
     {{"begin:\n        CAL", "begin:\n        @P6 BRA called\ncalled: CAL"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::User,
      DecodedFunctionKind::InterlockEnd}},
    {"first return on another predicate",
     {{"begin:\n        CAL.Bits(6,1)=1 last\n        @!P1",
       "begin:\n        CAL.Bits(6,1)=1 last\n        @!P0"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::User,
      DecodedFunctionKind::InterlockEnd}},
    {"first return not negated",
     {{"begin:\n        CAL.Bits(6,1)=1 last\n        @!P1",
       "begin:\n        CAL.Bits(6,1)=1 last\n        @P1"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::User,
      DecodedFunctionKind::InterlockEnd}},
    {"ticket compared with another register",
     {{"ISETP.Bits(49,3)=2 P2, PT, R5, R12, PT\n        @P2",
       "ISETP.Bits(49,3)=2 P2, PT, R5, R14, PT\n        @P2"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::User,
      DecodedFunctionKind::InterlockEnd}},
    // The loop's load comes before the loop's label.
    {"loop load in the first region",
     {{"@P2 RET.Bits(0,5)=15\nspin:\n        " + std::string(TicketLoad) +
           " R4, R10\n        SHR.M R5, R4, 16",
       std::string(TicketLoad) +
           " R6, R10\n        @P2 RET.Bits(0,5)=15\nspin:\n        SHR.M R5, R6, 16"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::User,
      DecodedFunctionKind::InterlockEnd}},
    // End functions that differ in one point.
    {"advance with another increment register",
     {{"XMAD R8, R13", "XMAD R8, R14"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::InterlockBegin,
      DecodedFunctionKind::User}},
    {"other barrier level",
     {{"MEMBAR.Bits(8,2)=3", "MEMBAR.Bits(8,2)=2"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::InterlockBegin,
      DecodedFunctionKind::User}},
    // A last-lane function that differs in one instruction is no last-lane function.
    {"last lane by a signed compare",
     {{"ISETP.Bits(49,3)=2 P1, PT, R3, R4, PT", "ISETP.Signed.Bits(49,3)=2 P1, PT, R3, R4, PT"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::User,
      DecodedFunctionKind::User}},
    // The main function calls the last-lane function too, which keeps it.
    {"third caller of the last-lane function",
     {{"IADD32I R0, R0, 1", "CAL.Bits(6,1)=1 last"}},
     {DecodedFunctionKind::Dropped, DecodedFunctionKind::User, DecodedFunctionKind::InterlockBegin,
      DecodedFunctionKind::InterlockEnd}},
};

TEST(FunctionMatch, ChangedFunctionsKeepTheirCalls)
{
    for (const RefusedCase &test : RefusedCases) {
        SCOPED_TRACE(test.Name);
        const std::string source = Edited(Program(), test.Edits);
        EmittedShader emitted(source, Fragment());
        ExpectKinds(emitted, test.Expected);
        const std::string module = TranslatedModule(source);
        const bool begins = test.Expected.Begin == DecodedFunctionKind::InterlockBegin;
        const bool ends = test.Expected.End == DecodedFunctionKind::InterlockEnd;
        EXPECT_EQ(module.find("OpBeginInvocationInterlockEXT") != std::string::npos, begins);
        EXPECT_EQ(module.find("OpEndInvocationInterlockEXT") != std::string::npos, ends);
        EXPECT_EQ(module.find(" PixelInterlockOrderedEXT") != std::string::npos, begins || ends);
    }
}

// Of two address functions only the first one with sound registers is taken.
TEST(FunctionMatch, FirstSoundAddressFunctionIsTaken)
{
    const std::string unsound =
        Edited(std::string(Address), {{"address:", "unsound:"}, {"IADD.X R11", "IADD.X R14"}});
    const std::string second = Edited(std::string(Address), {{"address:", "second:"}});
    const std::string source =
        Edited(Program(), {{"        CAL.Bits(6,1)=1 address\n",
                            "        CAL.Bits(6,1)=1 unsound\n        CAL.Bits(6,1)=1 address\n"
                            "        CAL.Bits(6,1)=1 second\n"}}) +
        unsound + second;
    EmittedShader emitted(source, Fragment());
    ExpectKinds(emitted, Replaced);
    EXPECT_EQ(KindOf(emitted, "unsound"), DecodedFunctionKind::User);
    EXPECT_EQ(KindOf(emitted, "second"), DecodedFunctionKind::User);
}

// Even with the address function's code, the main function is never taken.
TEST(FunctionMatch, MainFunctionAloneStaysAsItIs)
{
    EmittedShader emitted(std::string(Address).substr(std::string_view("\naddress:").size()),
                          Fragment());
    ASSERT_EQ(emitted.Functions.size(), 1u);
    EXPECT_EQ(emitted.Program.MainFunction().Type, DecodedFunctionKind::User);
}

} // namespace
