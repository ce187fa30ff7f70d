// The surface emitters on assembled programs: the image operation each form becomes (sampler
// type, format, flags, binding, sources and destinations), the failure of an undefined atomic
// operation and the images that the resource manager lists afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/translated_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using ::testing::IsEmpty;

// Checks the translation of surface loads, stores, atomics and reductions at three depths that
// share one table of cases. A row's assembly is first emitted to IR and compared as text with the
// dump the row expects; the same source is then translated whole, once to GLSL and once to SPIR-V,
// and the result is validated. Two further tests stand apart from the table: one expects an
// exception for an undefined operation code, the other reads back the images that emission left in
// the resource manager.
struct SurfaceCase {
    const char *Name;
    // Assembly without the EXIT, which EmittedIr appends. Bits(p,w)=v puts the value v into the
    // field of w bits that starts at bit p, so Bits(36,13)=5 names the bound handle 5.
    const char *Source;
    // Compared character by character, so the numbering of the temporaries, the order of the
    // copies and the newline after each line all count. An empty string expects that nothing is
    // emitted besides labels and the return.
    const char *Ir;
};

// The IR of a compute shader made of source and EXIT, without the labels and the return.
std::string EmittedIr(const std::string &source)
{
    EmittedShader emitted(source + "\nEXIT\n");
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The text comparison therefore still runs after a violation.
    EXPECT_THAT(emitted.Violations(), IsEmpty());
    const std::string dump = emitted.Dump();
    std::string ir;
    // Relies on every line of the dump, the last one too, ending in a newline, as start moves on
    // to one past the newline that was found.
    for (size_t start = 0, end; start < dump.size(); start = end + 1) {
        end = dump.find('\n', start);
        const std::string line = dump.substr(start, end - start);
        // A search from the right that starts at position 0 can match only there, so this is a
        // prefix test. It drops labels whatever their number, while the return must match the
        // whole line.
        if (line.rfind("MarkLabel", 0) != 0 && line != "Return") {
            ir += line + "\n";
        }
    }
    return ir;
}

// Byte addressing shifts only x, by the base-2 logarithm of the texel size: 0 for U8, 2 for 32
// bits, 4 for 128 bits. A 1D surface becomes a 2D image with y = 0, and in a 1D array that zero
// stands between x and the layer. Stored registers are packed: mask 0x5 takes R0 and R1 for the
// first and third components and fills the second with 0. The atomic operation code appears in the
// flags from bit 16 up, so MAX, code 2, gives 0x20000.
const SurfaceCase SurfaceCases[] = {
    {"SULD.P.2D with mask 0xF", "SULD.Bits(33,3)=3.Bits(20,4)=15.Bits(36,13)=5 R0, PT, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "r0, r1, r2, r3 = ImageLoad Texture2D set 0 binding 1 index 15 %0, %1\n"},
    {"SULD.D.U8 on a 1D surface with byte addressing",
     "SULD.D.Bits(33,3)=0.Bits(20,3)=0.Bits(23,1)=1.Bits(36,13)=5 R0, PT, R4",
     "%0 = Copy r4\n"
     "%1 = ShiftRightS32 %0, 0\n"
     "r0 = ImageLoad Texture2D format R8Uint set 0 binding 1 index 1 %1, 0\n"
     "%2 = BitwiseAnd r0, 255\n"
     "r0 = Copy %2\n"},
    {"SULD.D.S16 sign extends", "SULD.D.Bits(33,3)=3.Bits(20,3)=3.Bits(36,13)=5 R0, PT, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "r0 = ImageLoad Texture2D format R16Sint set 0 binding 1 index 1 %0, %1\n"
     "%2 = BitfieldExtractS32 r0, 0, 16\n"
     "r0 = Copy %2\n"},
    {"SULD.D.64 on a 2D array", "SULD.D.Bits(33,3)=4.Bits(20,3)=5.Bits(36,13)=5 R0, PT, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r6\n"
     "r0, r1 = ImageLoad 259 format R32G32Uint set 0 binding 1 index 3 %0, %1, %2\n"},
    {"SULD.B with the coherent cache operation",
     "SULD.B.Bits(33,3)=1.Bits(20,4)=1.Bits(24,2)=1 R0, PT, R4, R9",
     "%0 = Copy r9\n"
     "%1 = Copy r4\n"
     "r0 = ImageLoad TextureBuffer flags 0x101 set 0 binding 0 index 1 %0, %1\n"},
    {"SULD with Rd = RZ emits nothing", "SULD.Bits(33,3)=3.Bits(20,4)=15.Bits(36,13)=5 RZ, PT, R4",
     ""},
    {"SULD of dimension 6 emits nothing",
     "SULD.Bits(33,3)=6.Bits(20,4)=15.Bits(36,13)=5 R0, PT, R4", ""},
    {"SUST.P with mask 0x5", "SUST.Bits(33,3)=3.Bits(20,4)=5.Bits(36,13)=5 R0, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r0\n"
     "%3 = Copy r1\n"
     "ImageStore Texture2D set 0 binding 1 %0, %1, %2, 0, %3\n"},
    {"SUST.D.128 on a 3D surface with byte addressing",
     "SUST.D.Bits(33,3)=5.Bits(20,3)=6.Bits(23,1)=1.Bits(36,13)=5 R0, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r6\n"
     "%3 = ShiftRightS32 %0, 4\n"
     "%4 = Copy r0\n"
     "%5 = Copy r1\n"
     "%6 = Copy r2\n"
     "%7 = Copy r3\n"
     "ImageStore Texture3D format R32G32B32A32Uint set 0 binding 1 %3, %1, %2, %4, %5, %6, %7\n"},
    {"SUATOM.CAS.32", "SUATOM.CAS.Bits(33,3)=3.Bits(51,3)=0.Bits(36,13)=5 R0, PT, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = Copy r9\n"
     "%4 = ImageAtomic Texture2D format R32Uint flags 0x90000 set 0 binding 1 %0, %1, %2, %3\n"
     "r0 = Copy %4\n"},
    {"SUATOM.MAX on a 1D array with byte addressing",
     "SUATOM.Bits(33,3)=2.Bits(29,4)=2.Bits(28,1)=1.Bits(51,3)=1.Bits(36,13)=5 R0, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = ShiftRightS32 %0, 2\n"
     "%3 = Copy r8\n"
     "%4 = ImageAtomic 259 format R32Sint flags 0x20000 set 0 binding 1 %2, 0, %1, %3\n"
     "r0 = Copy %4\n"},
    {"SUATOM of F16x2 uses R16G16Float",
     "SUATOM.Bits(33,3)=3.Bits(29,4)=0.Bits(51,3)=4.Bits(36,13)=5 R0, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = ImageAtomic Texture2D format R16G16Float set 0 binding 1 %0, %1, %2\n"
     "r0 = Copy %3\n"},
    {"SUATOM with size 6 takes the host format",
     "SUATOM.Bits(33,3)=3.Bits(29,4)=8.Bits(51,3)=6.Bits(36,13)=5 R0, R4, R8",
     "%0 = Copy r4\n"
     "%1 = Copy r5\n"
     "%2 = Copy r8\n"
     "%3 = ImageAtomic Texture2D format R32Sint flags 0x80000 set 0 binding 1 %0, %1, %2\n"
     "r0 = Copy %3\n"},
    {"SUATOM.B.INC", "SUATOM.B.Bits(33,3)=3.Bits(29,4)=3.Bits(36,3)=0 R0, R4, R8, R9",
     "%0 = Copy r9\n"
     "%1 = Copy r4\n"
     "%2 = Copy r5\n"
     "%3 = Copy r8\n"
     "%4 = ImageAtomic Texture2D format R32Uint flags 0x30001 set 0 binding 0 %0, %1, %2, %3\n"
     "r0 = Copy %4\n"},
    {"SURED.B.ADD", "SURED.B.Bits(33,3)=3.Bits(24,3)=0.Bits(20,3)=0 R0, R4, R9",
     "%0 = Copy r9\n"
     "%1 = Copy r4\n"
     "%2 = Copy r5\n"
     "%3 = Copy r0\n"
     "%4 = ImageAtomic Texture2D format R32Uint flags 0x1 set 0 binding 0 %0, %1, %2, %3\n"},
    {"SURED.XOR", "SURED.Bits(33,3)=1.Bits(24,3)=7.Bits(20,3)=1.Bits(36,13)=5 R0, R4",
     "%0 = Copy r4\n"
     "%1 = Copy r0\n"
     "%2 = ImageAtomic TextureBuffer format R32Sint flags 0x70000 set 0 binding 1 %0, %1\n"},
};

TEST(SurfaceEmitters, LoadsStoresAtomicsAndReductions)
{
    for (const SurfaceCase &test : SurfaceCases) {
        SCOPED_TRACE(test.Name);
        EXPECT_EQ(EmittedIr(test.Source), test.Ir);
    }
}

// The programs, translated whole, make GLSL that glslang accepts.
TEST(SurfaceEmitters, ProgramsTranslateToAcceptedGlsl)
{
    for (const SurfaceCase &test : SurfaceCases) {
        SCOPED_TRACE(test.Name);
        EXPECT_TRUE(TranslatesToAcceptedGlsl(test.Source));
    }
}

// The programs, translated whole, make modules spirv-val accepts; an atomic on texels the host
// has no image atomic for fails the translation instead of giving a module the host refuses.
TEST(SurfaceEmitters, ProgramsTranslateToValidModules)
{
    // A std::string, so that the comparison with the row's Name below is by content and not by
    // pointer. It must stay equal to that row's name, or the row falls into the branch that
    // expects a valid module.
    const std::string halfPairAtomic = "SUATOM of F16x2 uses R16G16Float";
    for (const SurfaceCase &test : SurfaceCases) {
        SCOPED_TRACE(test.Name);
        // Kept as an AssertionResult instead of being tested at once, because the expected failure
        // is recognised by the text of its message.
        const testing::AssertionResult valid = TranslatesToValidSpirv(test.Source);
        if (test.Name != halfPairAtomic)
            EXPECT_TRUE(valid);
        else
            EXPECT_THAT(valid.message(),
                        ::testing::HasSubstr("The image atomic operation \"0\" on format "
                                             "\"R16G16Float\" has no form on the host."));
    }
}

// Operation codes 9 to 15 name no atomic operation: the translation fails rather than adding.
TEST(SurfaceEmitters, UndefinedAtomicOperationFails)
{
    // Caught by hand so that the message can be compared too. The constructor alone must throw, as
    // no other method of the temporary is called.
    try {
        EmittedShader("SUATOM.Bits(33,3)=3.Bits(29,4)=9.Bits(36,13)=5 R0, R4, R8\nEXIT\n");
        FAIL() << "no exception";
    } catch (const TranslatorException &error) {
        EXPECT_STREQ(error.what(), "The surface atomic operation \"9\" is not defined.");
    }
}

// The images listed after emission: one per bound handle, with the format of its operations.
TEST(SurfaceEmitters, ImageDescriptors)
{
    // The load and the store share handle 5 and must merge into one entry. The atomic uses handle
    // 6 with dimension 1, a buffer. SURED.B takes its handle from R9 and must not add an entry to
    // this list.
    EmittedShader emitted(R"(
        SULD.D.Bits(33,3)=3.Bits(20,3)=4.Bits(36,13)=5 R0, PT, R4
        SUST.D.Bits(33,3)=3.Bits(20,3)=4.Bits(36,13)=5 R0, R4
        SUATOM.Bits(33,3)=1.Bits(29,4)=0.Bits(51,3)=0.Bits(36,13)=6 R0, R4, R8
        SURED.B.Bits(33,3)=3.Bits(24,3)=0.Bits(20,3)=0 R0, R4, R9
        EXIT
)");
    // Joining the entries into one string lets a single comparison check their number, their order
    // and all of their listed fields.
    std::string listed;
    for (const TextureDescriptor &image : emitted.Resources.GetImageDescriptors(true)) {
        listed += SamplerTypeExtensions::Name(image.Type) + " format " +
                  std::to_string(static_cast<int>(image.Format)) + " handle " +
                  std::to_string(image.Handle) + " slot " + std::to_string(image.CbufSlot) + "\n";
    }
    EXPECT_EQ(listed, "Texture2D format 11 handle 5 slot -1\n"
                      "TextureBuffer format 11 handle 6 slot -1\n");
    // Surfaces must be listed as images only; an entry here would mean that one was registered as
    // a sampled texture as well.
    EXPECT_THAT(emitted.Resources.GetTextureDescriptors(true), IsEmpty());
}

} // namespace
