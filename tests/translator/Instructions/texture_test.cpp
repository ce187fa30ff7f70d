// The texture emitters on assembled programs: the texture operation each form becomes (sampler
// type, flags, binding, component mask, sources and destinations) and the textures that the
// resource manager lists afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/translator/support/emitted_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using ::testing::IsEmpty;

struct TextureCase {
    const char *Name;
    const char *Source;
    const char *Ir;
};

// The IR of a compute shader made of source and EXIT, without the labels and the return.
std::string EmittedIr(const std::string &source, const EmissionSetup &setup = {})
{
    EmittedShader emitted(source + "\nEXIT\n", setup);
    EXPECT_THAT(emitted.Violations(), IsEmpty());
    std::string ir;
    for (size_t start = 0, end; start < emitted.Dump().size(); start = end + 1) {
        const std::string dump = emitted.Dump();
        end = dump.find('\n', start);
        const std::string line = dump.substr(start, end - start);
        if (line.rfind("MarkLabel", 0) != 0 && line != "Return") {
            ir += line + "\n";
        }
    }
    return ir;
}

void ExpectEmits(const TextureCase &test)
{
    SCOPED_TRACE(test.Name);
    EXPECT_EQ(EmittedIr(test.Source), test.Ir);
}

const TextureCase TexCases[] = {
    {"TEX.LZ on a 1D texture", "TEX.Bits(28,3)=0.Bits(31,4)=1.Bits(36,13)=5.Bits(55,3)=1 R0, PT, R4, R8", ""},
    {"TEX.LL.AOFFI.DC on a 2D array", "TEX.Bits(28,3)=3.Bits(31,4)=15.Bits(36,13)=5.Bits(55,3)=3.Aoffi.Dc R0, PT, R4, R8", ""},
    {"TEX.B.LB", "TEX.B.Bits(28,3)=2.Bits(31,4)=3.Bits(37,3)=2 R0, PT, R4, R8", ""},
};

TEST(TextureEmitters, Tex)
{
    for (const TextureCase &test : TexCases) {
        ExpectEmits(test);
    }
}

} // namespace
