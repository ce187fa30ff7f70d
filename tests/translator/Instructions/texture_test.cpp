// The texture emitters on assembled programs: the texture operation each form becomes (sampler
// type, flags, binding, component mask, sources and destinations) and the textures that the
// resource manager lists afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/translated_shader.h"

// The names of this file, apart from those of the other test files of its batch.
namespace texture_test
{

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using ::testing::IsEmpty;

// One row of the tables below. ExpectEmits reads all four members. The tests that translate whole
// programs read only Name and Source and set the fragment stage themselves, so the Stage of a row
// matters only for its dump comparison.
struct TextureCase {
    const char *Name;
    // One instruction without EXIT, which EmittedIr appends. It must start with the mnemonic and
    // no leading blanks, because EmittedIr recognises TMML at position 0. Bits(offset,width)=value
    // sets a raw field of the instruction word: Bits(31,4)=15 sets the four bits 31 to 34.
    const char *Source;
    // The whole expected dump, compared character by character, with a newline after each line.
    // Temporaries are numbered as they appear, so the order in which the emitter reads its
    // registers is part of the expectation. A row with no flags, or with component mask 0, shows
    // no flags or index field. An empty string means that nothing remains besides labels and the
    // return.
    const char *Ir;
    // A fragment shader for the level-of-detail queries, which need its derivatives.
    ShaderStage Stage = ShaderStage::Compute;
};

// The IR of a compute shader made of source and EXIT, without the labels and the return; the
// translation of its whole case must give a valid module. Compute shaders have no derivatives,
// so the level-of-detail queries (TMML) are translated whole only as fragment shaders (in
// ProgramsTranslateToValidSpirvInFragmentShaders).
std::string EmittedIr(const std::string &source, const EmissionSetup &setup = {})
{
    // The newline before EXIT ends the instruction's line, so sources can be written without one.
    // This appended text is used only for the dump; the translation below gets the source as it
    // was passed in.
    EmittedShader emitted(source + "\nEXIT\n", setup);
    // These checks are EXPECT and not ASSERT because gtest's fatal assertions need a function
    // returning void, and this one returns the dump. A failure is recorded and the text comparison
    // in the caller still runs.
    EXPECT_THAT(emitted.Violations(), IsEmpty());
    // rfind with position 0 can match only at the start, so this is a prefix test that covers TMML
    // and TMML.B alike. The test looks at the mnemonic and not at setup.Stage, so TMML rows skip
    // the translation here even though they ask for the fragment stage.
    if (source.rfind("TMML", 0) != 0) {
        EXPECT_TRUE(TranslatesToValidSpirv(source, setup));
    }
    std::string ir;
    // Walks the dump line by line, with end on the newline that closes the current line. It counts
    // on the last line ending in a newline too: end + 1 then equals the size and the loop stops.
    // The step reads end only after the body has set it, so end needs no initial value.
    for (size_t start = 0, end; start < emitted.Dump().size(); start = end + 1) {
        const std::string dump = emitted.Dump();
        end = dump.find('\n', start);
        const std::string line = dump.substr(start, end - start);
        // Labels are matched by prefix because more text follows the word on their lines, while
        // the return must be the entire line. Other instructions pass through unchanged and in
        // order.
        if (line.rfind("MarkLabel", 0) != 0 && line != "Return") {
            // substr left the newline out, so it is put back here. Each kept line therefore ends
            // in one, the last included, which is why the expected strings end in \n.
            ir += line + "\n";
        }
    }
    return ir;
}

// Runs one row through EmittedIr, which also checks the emitter's violations and, except for TMML,
// the SPIR-V translation. A row can therefore fail even when its text matches.
void ExpectEmits(const TextureCase &test)
{
    // The trace stays active during the call to EmittedIr, so failures of the checks in there also
    // carry the row's name.
    SCOPED_TRACE(test.Name);
    EmissionSetup setup;
    setup.Stage = test.Stage;
    EXPECT_EQ(EmittedIr(test.Source, setup), test.Ir);
}

const TextureCase TexCases[] = {
    {"TEX.LZ on a 1D texture",
     "TEX.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=5.Bits(55,3)=1 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "r0 = TextureSample Texture2D flags 0x20 set 0 binding 1 index 1 %0, 0, 0\n"},
    {"TEX.LL.AOFFI.DC on a 2D array",
     "TEX.Bits(28,3)=3.Bits(31,4)=15.Bits(36,13)=5.Bits(55,3)=3.Aoffi.Dc R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r6\n"
     "%3 = Copy r8\n"
     "%4 = Copy r9\n"
     "%5 = Copy r10\n"
     "%6 = BitfieldExtractS32 %4, 0, 4\n"
     "%7 = BitfieldExtractS32 %4, 4, 4\n"
     "r0, r1, r2, r3 = TextureSample 1283 flags 0x60 set 0 binding 1 index 15 %1, %2, %0, %5, %3, "
     "%6, %7\n"},
    {"TEX.B.LB", "TEX.B.Bits(28,3)=2.Bits(31,4)=3.Bits(37,3)=2 R0, PT, R4, R8",
     "%0 = Copy r8\n"
     "%1 = Copy r4\n"
     "%2 = Copy r5\n"
     "%3 = Copy r9\n"
     "r0, r1 = TextureSample Texture2D flags 0x11 set 0 binding 0 index 3 %0, %1, %2, %3\n"},
    {"TEX with lod mode 4 reads a level and adds none",
     "TEX.Bits(28,3)=4.Bits(31,4)=1.Bits(36,13)=5.Bits(55,3)=4 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r6\n"
     "%3 = Copy r8\n"
     "r0 = TextureSample Texture3D set 0 binding 1 index 1 %0, %1, %2\n"},
    {"TEX.AOFFI on a 1D array adds a zero offset",
     "TEX.Bits(28,3)=1.Bits(31,4)=1.Bits(36,13)=5.Aoffi R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = BitfieldExtractS32 %2, 0, 4\n"
     "r0 = TextureSample 259 flags 0x40 set 0 binding 1 index 1 %1, 0, %0, %3, 0\n"},
    {"TEX on a cube array, bias of the second code",
     "TEX.Bits(28,3)=7.Bits(31,4)=1.Bits(36,13)=5.Bits(55,3)=6 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r6\n"
     "%3 = Copy r7\n"
     "%4 = Copy r8\n"
     "r0 = TextureSample 261 flags 0x10 set 0 binding 1 index 1 %1, %2, %3, %0, %4\n"},
    {"the Ra registers run into RZ and read zeros past it",
     "TEX.Bits(28,3)=4.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R254, R8",
     "%0 = Copy r254\n"
     "%1 = Copy 0\n"
     "r0 = TextureSample Texture3D set 0 binding 1 index 1 %0, %1, 0\n"},
    {"the destinations stop before RZ",
     "TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=5 R253, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "r253, r254 = TextureSample Texture2D set 0 binding 1 index 15 %0, %1\n"},
    {"Rd = RZ emits nothing", "TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=5 RZ, PT, R4, R8", ""},
    {"component mask 0 has no destinations",
     "TEX.Bits(28,3)=2.Bits(31,4)=0.Bits(36,13)=5 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "TextureSample Texture2D set 0 binding 1 %0, %1\n"},
    {"TLD on a 2D texture at level zero",
     "TLD.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=5 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "r0, r1, r2, r3 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 15 %0, %1, 0\n"},
    {"TLD.LOD.TOFF on a 2D texture",
     "TLD.Lod.Toff.Bits(28,3)=2.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = Copy r9\n"
     "%4 = BitfieldExtractS32 %3, 0, 4\n"
     "%5 = BitfieldExtractS32 %3, 4, 4\n"
     "r0 = TextureSample Texture2D flags 0x68 set 0 binding 1 index 1 %0, %1, %2, %4, %5\n"},
    {"TLD.MS adds the sample index and no level",
     "TLD.Ms.Bits(28,3)=2.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "r0 = TextureSample 515 flags 0x8 set 0 binding 1 index 1 %0, %1, %2\n"},
    {"TLD.B of a 1D texture is a buffer fetch", "TLD.B.Bits(28,3)=0.Bits(31,4)=1 R0, PT, R4, R8",
     "%0 = Copy r8\n"
     "%1 = Copy r4\n"
     "r0 = TextureSample TextureBuffer flags 0x9 set 0 binding 0 index 1 %0, %1\n"},
    {"TLD of a 1D texture the host reports as 1D",
     "TLD.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "r0 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 1 %0, 0, 0\n"},
    {"TLD4.PTP on a 2D texture",
     "TLD4.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=5.Bits(54,2)=2.Bits(56,2)=1 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = Copy r9\n"
     "%4 = BitfieldExtractS32 %2, 0, 6\n"
     "%5 = BitfieldExtractS32 %2, 8, 6\n"
     "%6 = BitfieldExtractS32 %2, 16, 6\n"
     "%7 = BitfieldExtractS32 %2, 24, 6\n"
     "%8 = BitfieldExtractS32 %3, 0, 6\n"
     "%9 = BitfieldExtractS32 %3, 8, 6\n"
     "%10 = BitfieldExtractS32 %3, 16, 6\n"
     "%11 = BitfieldExtractS32 %3, 24, 6\n"
     "r0, r1, r2, r3 = TextureSample Texture2D flags 0x82 set 0 binding 1 index 15 %0, %1, %4, %5, "
     "%6, %7, %8, %9, %10, %11, 1\n"},
    {"TLD4.B.AOFFI.DC on a 2D array",
     "TLD4.B.Dc.Bits(28,3)=3.Bits(31,4)=15.Bits(36,2)=1.Bits(38,2)=3 R0, PT, R4, R8",
     "%0 = Copy r8\n"
     "%1 = Copy r4\n"
     "%2 = Copy r5\n"
     "%3 = Copy r6\n"
     "%4 = Copy r9\n"
     "%5 = Copy r10\n"
     "%6 = BitfieldExtractS32 %4, 0, 6\n"
     "%7 = BitfieldExtractS32 %4, 8, 6\n"
     "r0, r1, r2, r3 = TextureSample 1283 flags 0x43 set 0 binding 0 index 15 %0, %2, %3, %1, %5, "
     "%6, %7\n"},
    {"TLD4.AOFFI on a 1D texture",
     "TLD4.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=5.Bits(54,2)=1 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "%2 = BitfieldExtractS32 %1, 0, 6\n"
     "r0 = TextureSample Texture2D flags 0x42 set 0 binding 1 index 1 %0, 0, %2, 0, 0\n"},
    {"TMML with mask 0xF", "TMML.Bits(28,3)=2.Bits(31,4)=15.Bits(36,13)=5 R0, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Lod Texture2D set 0 binding 1 index 1 %0, %1\n"
     "%3 = Multiply.FP32 %2, 0x43800000\n"
     "%4 = ConvertFP32ToS32 %3\n"
     "r0 = Copy %4\n"
     "%5 = Lod Texture2D set 0 binding 1 %0, %1\n"
     "%6 = Multiply.FP32 %5, 0x43800000\n"
     "%7 = ConvertFP32ToS32 %6\n"
     "r1 = Copy %7\n"
     "Comment \"Unsupported component z or w found\"\n"
     "r2 = Copy 0\n"
     "Comment \"Unsupported component z or w found\"\n"
     "r3 = Copy 0\n",
     ShaderStage::Fragment},
    {"TMML.B on a 1D array", "TMML.B.Bits(28,3)=1.Bits(31,4)=2 R0, R4, R8",
     "%0 = Copy r8\n"
     "%1 = Copy r4\n"
     "%2 = Copy r5\n"
     "%3 = Lod 259 flags 0x1 set 0 binding 0 %0, %2, 0, %1\n"
     "%4 = Multiply.FP32 %3, 0x43800000\n"
     "%5 = ConvertFP32ToS32 %4\n"
     "r0 = Copy %5\n",
     ShaderStage::Fragment},
    {"TXD.TOFF on a 2D array", "TXD.Toff.Bits(28,3)=3.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r6\n"
     "%3 = BitwiseAnd %2, 65535\n"
     "%4 = Copy r8\n"
     "%5 = Copy r9\n"
     "%6 = Copy r10\n"
     "%7 = Copy r11\n"
     "%8 = BitfieldExtractS32 %2, 16, 4\n"
     "%9 = BitfieldExtractS32 %2, 20, 4\n"
     "r0 = TextureSample 259 flags 0x44 set 0 binding 1 index 1 %0, %1, %3, %4, %5, %6, %7, %8, "
     "%9\n"},
    {"TXD.B on a 1D texture", "TXD.B.Bits(28,3)=0.Bits(31,4)=1 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r6\n"
     "%3 = Copy r8\n"
     "%4 = Copy r9\n"
     "r0 = TextureSample Texture2D flags 0x5 set 0 binding 0 index 1 %0, %1, 0, %3, 0, %4, 0\n"},
    {"TXQ of the dimensions with mask 0x3", "TXQ.Bits(22,6)=1.Bits(31,4)=3.Bits(36,13)=5 R0, R4",
     "%0 = Copy r4\n"
     "%1 = TextureQuerySize Texture2D set 0 binding 1 %0\n"
     "r0 = Copy %1\n"
     "%2 = TextureQuerySize Texture2D set 0 binding 1 index 1 %0\n"
     "r1 = Copy %2\n"},
    {"TXQ of the texture type with mask 0x7 writes only Rd+2",
     "TXQ.Bits(22,6)=2.Bits(31,4)=7.Bits(36,13)=5 R0, R4",
     "%0 = Copy r4\n"
     "%1 = TextureQuerySamples Texture2D set 0 binding 1 %0\n"
     "r2 = Copy %1\n"},
    {"TXQ of the texture type without bit 2 binds and writes nothing",
     "TXQ.Bits(22,6)=2.Bits(31,4)=3.Bits(36,13)=5 R0, R4", "%0 = Copy r4\n"},
    {"TXQ of an unsupported query emits nothing",
     "TXQ.Bits(22,6)=3.Bits(31,4)=15.Bits(36,13)=5 R0, R4", "%0 = Copy r4\n"},
    {"TXQ.B of the dimensions with bit 2 queries a 3D texture",
     "TXQ.B.Bits(22,6)=1.Bits(31,4)=4 R0, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = TextureQuerySize Texture3D flags 0x1 set 0 binding 0 index 2 %0, %1\n"
     "r0 = Copy %2\n"},
    {"TXQ.B of the texture type is multisample", "TXQ.B.Bits(22,6)=2.Bits(31,4)=4 R0, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = TextureQuerySamples 515 flags 0x1 set 0 binding 0 %0, %1\n"
     "r0 = Copy %2\n"},
};

// Bits(53,4) is the target and each mnemonic reads it in its own way: target 12 is a 2D fetch with
// offsets for TLDS but a cube for TEXS. The component code in Bits(50,3) depends on Rd1: code 4
// gives mask 3 when Rd1 is RZ and mask 15 otherwise. The first two results go to Rd0 and Rd0+1,
// the others to Rd1 onwards. With Rd0 = RZ the first two land in temporaries, so Rd1 still gets
// the third. F16 packs the results in pairs, and mask 7 pairs the third with 0.
const TextureCase TexsCases[] = {
    {"TEXS target 1, code 4, Rd1 = RZ",
     "TEXS.Bits(53,4)=1.Bits(50,3)=4.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "r0, r1 = TextureSample Texture2D set 0 binding 1 index 3 %0, %1\n"},
    {"TEXS with Rd1 and code 4", "TEXS.Bits(53,4)=1.Bits(50,3)=4.Bits(36,13)=5 R0, R2, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "r0, r1, r2, r3 = TextureSample Texture2D set 0 binding 1 index 15 %0, %1\n"},
    {"TEXS mask 0x7 puts the third result in Rd1",
     "TEXS.Bits(53,4)=0.Bits(50,3)=0.Bits(36,13)=5 R0, R2, R4, R8",
     "%0 = Copy r4\n"
     "r0, r1, r2 = TextureSample Texture2D flags 0x20 set 0 binding 1 index 7 %0, 0, 0\n"},
    {"TEXS Rd0 = RZ with Rd1", "TEXS.Bits(53,4)=1.Bits(50,3)=4.Bits(36,13)=5 RZ, R2, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "%2, %3, r2, r3 = TextureSample Texture2D set 0 binding 1 index 15 %0, %1\n"},
    {"TEXS.F16 with mask 0x7", "TEXS.F16.Bits(53,4)=1.Bits(50,3)=0.Bits(36,13)=5 R0, R2, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "%2, %3, %4 = TextureSample Texture2D set 0 binding 1 index 7 %0, %1\n"
     "%5 = PackHalf2x16 %2, %3\n"
     "r0 = Copy %5\n"
     "%6 = PackHalf2x16 %4, 0\n"
     "r2 = Copy %6\n"},
    {"TEXS target 7 reads the layer first",
     "TEXS.Bits(53,4)=7.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "r0 = TextureSample 259 set 0 binding 1 index 1 %1, %2, %0\n"},
    {"TEXS target 9", "TEXS.Bits(53,4)=9.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = Copy r9\n"
     "r0 = TextureSample 1283 flags 0x20 set 0 binding 1 index 1 %1, %2, %0, %3, 0\n"},
    {"TEXS target 5", "TEXS.Bits(53,4)=5.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = Copy r9\n"
     "r0 = TextureSample 1027 flags 0x20 set 0 binding 1 index 1 %0, %1, %2, %3\n"},
    {"TEXS target 13", "TEXS.Bits(53,4)=13.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = Copy r9\n"
     "r0 = TextureSample TextureCube flags 0x20 set 0 binding 1 index 1 %0, %1, %2, %3\n"},
    {"TEXS code 5 with Rd1 has no destinations",
     "TEXS.Bits(53,4)=1.Bits(50,3)=5.Bits(36,13)=5 R0, R2, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "TextureSample Texture2D set 0 binding 1 %0, %1\n"},
    {"TEXS reserved target 14 emits nothing",
     "TEXS.Bits(53,4)=14.Bits(50,3)=4.Bits(36,13)=5 R0, R2, R4, R8", ""},
    {"TEXS with both destinations RZ emits nothing",
     "TEXS.Bits(53,4)=1.Bits(50,3)=4.Bits(36,13)=5 RZ, RZ, R4, R8", ""},
    {"TLDS target 1 uses its level register",
     "TLDS.Bits(53,4)=1.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "r0 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 1 %0, 0, %1\n"},
    {"TLDS target 5 uses its level register",
     "TLDS.Bits(53,4)=5.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "r0 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 1 %0, %1, %2\n"},
    {"TLDS target 12 reads offsets after the level",
     "TLDS.Bits(53,4)=12.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = Copy r9\n"
     "%4 = BitfieldExtractS32 %3, 0, 4\n"
     "%5 = BitfieldExtractS32 %3, 4, 4\n"
     "r0 = TextureSample Texture2D flags 0x68 set 0 binding 1 index 1 %0, %1, %2, %4, %5\n"},
    {"TLDS target 4 at level zero with offsets",
     "TLDS.Bits(53,4)=4.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = BitfieldExtractS32 %2, 0, 4\n"
     "%4 = BitfieldExtractS32 %2, 4, 4\n"
     "r0 = TextureSample Texture2D flags 0x68 set 0 binding 1 index 1 %0, %1, 0, %3, %4\n"},
    {"TLDS target 6 multisample", "TLDS.Bits(53,4)=6.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "r0 = TextureSample 515 flags 0x28 set 0 binding 1 index 1 %0, %1, %2\n"},
    {"TLDS target 8 2D array", "TLDS.Bits(53,4)=8.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "%2 = Copy r9\n"
     "r0 = TextureSample 259 flags 0x28 set 0 binding 1 index 1 %1, %2, %0, 0\n"},
    {"TLDS target 0 of a 1D texture", "TLDS.Bits(53,4)=0.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8",
     "%0 = Copy r4\n"
     "r0 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 1 %0, 0, 0\n"},
    {"TLDS reserved target 3 emits nothing",
     "TLDS.Bits(53,4)=3.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8", ""},
    {"TLD4S with Dc and Aoffi", "TLD4S.Dc.Aoffi.Bits(36,13)=5 R0, R2, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = BitfieldExtractS32 %2, 0, 6\n"
     "%4 = BitfieldExtractS32 %2, 8, 6\n"
     "%5 = Copy r9\n"
     "r0, r1, r2, r3 = TextureSample 1027 flags 0x42 set 0 binding 1 index 15 %0, %1, %5, %3, "
     "%4\n"},
    {"TLD4S of component 2", "TLD4S.Bits(52,2)=2.Bits(36,13)=5 R0, R2, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "r0, r1, r2, r3 = TextureSample Texture2D flags 0x2 set 0 binding 1 index 15 %0, %1, 2\n"},
    {"TLD4S.F16", "TLD4S.F16.Bits(52,2)=1.Bits(36,13)=5 R0, R2, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r8\n"
     "%2, %3, %4, %5 = TextureSample Texture2D flags 0x2 set 0 binding 1 index 15 %0, %1, 1\n"
     "%6 = PackHalf2x16 %2, %3\n"
     "r0 = Copy %6\n"
     "%7 = PackHalf2x16 %4, %5\n"
     "r2 = Copy %7\n"},
};

// The TMML rows bring their own fragment stage; the others run as compute. The checks are not
// fatal, so one failing row does not hide the rows after it.
TEST(TextureEmitters, SampleFetchGatherLodDerivativesAndQueries)
{
    for (const TextureCase &test : TexCases) {
        ExpectEmits(test);
    }
}

// No row of this table sets a stage or uses TMML, so each is emitted as compute and also
// translated to SPIR-V by EmittedIr. That includes the rows with empty IR, whose shaders must
// still translate when their instruction emits nothing.
TEST(TextureEmitters, CompactForms)
{
    for (const TextureCase &test : TexsCases) {
        ExpectEmits(test);
    }
}

// The programs of both tables, translated whole as fragment shaders (which have the derivatives
// of implicit levels of detail), make GLSL that glslang accepts.
TEST(TextureEmitters, ProgramsTranslateToAcceptedGlsl)
{
    // The fragment stage replaces the one in the rows, which this test does not read.
    // Implicit-level samples such as the plain TEX rows depend on it for their derivatives, and so
    // does TMML.
    EmissionSetup fragment;
    fragment.Stage = ShaderStage::Fragment;
    // The tables have different lengths and thus different array types. Naming the span type gives
    // both elements of the braced list one type, without which the range-for could not deduce it.
    // The spans only point at the tables, which live for the whole program.
    for (std::span<const TextureCase> table :
         {std::span<const TextureCase>(TexCases), std::span<const TextureCase>(TexsCases)})
        for (const TextureCase &test : table) {
            SCOPED_TRACE(test.Name);
            // Only acceptance is checked here, not the GLSL text. Source goes in without EXIT, as
            // it does in EmittedIr.
            EXPECT_TRUE(TranslatesToAcceptedGlsl(test.Source, fragment));
        }
}

// The same programs translated whole as fragment shaders make SPIR-V modules that spirv-val
// accepts: there the offsets of implicit-level samples are lowered through the level of detail.
// Their results are stored, so every component they ask for reaches code generation, with the
// optimiser and with only the rewrites code generation depends on.
TEST(TextureEmitters, ProgramsTranslateToValidSpirvInFragmentShaders)
{
    // The flags form the outer loop, so both tables run completely under one setting before the
    // next. None is the run with the optimiser, NoOptimizations the one without it.
    for (Translation::TranslationFlags flags :
         {Translation::TranslationFlags::None, Translation::TranslationFlags::NoOptimizations})
        for (std::span<const TextureCase> table :
             {std::span<const TextureCase>(TexCases), std::span<const TextureCase>(TexsCases)})
            for (const TextureCase &test : table) {
                // Each row runs twice, so its name alone would not tell which run failed; the
                // numeric value of the flags is added for that.
                SCOPED_TRACE(std::string(test.Name) + " with flags " +
                             std::to_string(static_cast<int32_t>(flags)));
                // Stage and flags are both set on a fresh setup for each row, so whatever else it
                // holds keeps its defaults. This is also where the TMML rows, left out of the
                // translation in EmittedIr, get their SPIR-V check.
                EmissionSetup fragment;
                fragment.Stage = ShaderStage::Fragment;
                fragment.Flags = flags;
                EXPECT_TRUE(TranslatesToValidSpirv(test.Source, fragment));
            }
}

// The host reports handle 5 as a buffer texture: the fetches of a 1D texture at level zero
// read it with one coordinate.
TEST(TextureEmitters, FetchesOfBufferTextures)
{
    EmissionSetup setup;
    // The key pairs the handle in Bits(36,13) with -1, the value that TextureDescriptors shows as
    // the slot of bound textures. A different handle in the sources below would miss this entry
    // and the test would no longer exercise the buffer case.
    setup.SamplerTypes[{5, -1}] = SamplerType::TextureBuffer;
    // The same instruction stands in TexCases without the host's report and gives Texture2D, flags
    // 0x28 and the operands %0, 0, 0. Here the padding coordinate and the level are both gone, and
    // flag 0x20 with them. EmittedIr passes the setup on to the SPIR-V check, so the buffer form
    // is translated as well.
    EXPECT_EQ(EmittedIr("TLD.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R4, R8", setup),
              "%0 = Copy r4\n"
              "r0 = TextureSample TextureBuffer flags 0x8 set 0 binding 1 index 1 %0\n");
    // Target 0 is the compact form of the same fetch and must give exactly the same text as the
    // TLD above.
    EXPECT_EQ(EmittedIr("TLDS.Bits(53,4)=0.Bits(50,3)=0.Bits(36,13)=5 R0, RZ, R4, R8", setup),
              "%0 = Copy r4\n"
              "r0 = TextureSample TextureBuffer flags 0x8 set 0 binding 1 index 1 %0\n");
    // An explicit level keeps the 1D form.
    EXPECT_EQ(EmittedIr("TLD.Lod.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R4, R8", setup),
              "%0 = Copy r4\n"
              "%1 = Copy r8\n"
              "r0 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 1 %0, 0, %1\n");
}

// The textures listed after emission: one per bound handle, whatever the operations on it;
// bindless forms and suppressed instructions add none.
TEST(TextureEmitters, TextureDescriptors)
{
    // The shader is built directly because EmittedIr returns only text, while this test needs the
    // resources left after emission. TEX and TLD4 share handle 5 and must yield one entry. TEX.B
    // is the bindless form. The TMML writes to RZ, so handle 9 must not appear in the list.
    EmittedShader emitted(R"(
        TEX.Bits(28,3)=2.Bits(31,4)=1.Bits(36,13)=5 R0, PT, R4, R8
        TLD4.Bits(28,3)=2.Bits(31,4)=1.Bits(36,13)=5 R1, PT, R4, R8
        TXQ.Bits(22,6)=1.Bits(31,4)=1.Bits(36,13)=7 R2, R4
        TEXS.Bits(53,4)=12.Bits(50,3)=0.Bits(36,13)=8 R3, RZ, R4, R8
        TEX.B.Bits(28,3)=2.Bits(31,4)=1 R5, PT, R4, R8
        TMML.Bits(28,3)=2.Bits(31,4)=1.Bits(36,13)=9 RZ, R4, R8
        EXIT
)");
    // The descriptors are flattened into one string so that a single comparison checks their
    // number, order and fields, and a mismatch prints the complete list.
    std::string listed;
    for (const TextureDescriptor &texture : emitted.Resources.GetTextureDescriptors(true)) {
        // Bindings count up from 1 in the order in which the handles first appear: 5, 7 and 8 get
        // 1, 2 and 3. Binding 0 is the one the bindless rows of the tables show, and it has no
        // entry here.
        listed += std::to_string(texture.Set) + ":" + std::to_string(texture.Binding) + " " +
                  SamplerTypeExtensions::Name(texture.Type) + " handle " +
                  std::to_string(texture.Handle) + " slot " + std::to_string(texture.CbufSlot) +
                  " flags " + std::to_string(static_cast<uint32_t>(texture.Flags)) + "\n";
    }
    // The size query marks its texture as needing the scale value (usage flag 2).
    EXPECT_EQ(listed, "0:1 Texture2D handle 5 slot -1 flags 0\n"
                      "0:2 Texture2D handle 7 slot -1 flags 2\n"
                      "0:3 TextureCube handle 8 slot -1 flags 0\n");
    // None of these instructions may register its texture as an image, not even the size query,
    // whose only extra mark is the usage flag above.
    EXPECT_THAT(emitted.Resources.GetImageDescriptors(true), IsEmpty());
}

} // namespace

} // namespace texture_test
