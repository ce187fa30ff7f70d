/*
 * Checks how a resource path is split into a library and a path inside it, and what reading the
 * resource then yields. The first test covers the split alone, on paths that need not name a
 * stored resource. The others read real helper texts, by full path or by a library and inside path
 * given separately, and expect an empty optional when nothing matches.
 */
#include "Corvane.Common/EmbeddedResources.h"

#include <gtest/gtest.h>

namespace
{

using Corvane::Common::EmbeddedResources;

// Begins with the library name and ends with a slash, so a bare file name can be appended to give
// a full path.
const std::string Helpers = "Corvane.Graphics.Shader/CodeGen/Glsl/HelperFunctions/";

TEST(EmbeddedResources, PathsResolveToTheirLibrary)
{
    struct Case {
        std::string path, library, inside;
    };
    // A library name counts only with something after it: the bare "Corvane.Graphics.Shader" goes
    // whole to the default library.
    const Case cases[] = {
        {Helpers + "SwizzleAdd.glsl", "Corvane.Graphics.Shader",
         "CodeGen/Glsl/HelperFunctions/SwizzleAdd.glsl"},
        // An empty part in front is dropped before the library is looked for.
        {"/Corvane.Graphics.Shader/x.glsl", "Corvane.Graphics.Shader", "x.glsl"},
        // Not a library: the whole path in the default library.
        {"Other/CodeGen/x.glsl", "Corvane.Common", "Other/CodeGen/x.glsl"},
        {"Corvane.Graphics.Shader", "Corvane.Common", "Corvane.Graphics.Shader"},
    };
    for (const Case &c : cases) {
        const auto [library, inside] = EmbeddedResources::ResolveManifestPath(c.path);
        EXPECT_EQ(library, c.library) << c.path;
        EXPECT_EQ(inside, c.inside) << c.path;
    }
}

TEST(EmbeddedResources, HelperTextsAreStoredByteForByte)
{
    // The expected texts end at the closing brace with no final newline, so an editor that adds
    // one to a resource breaks these comparisons.
    EXPECT_EQ(EmbeddedResources::ReadAllText(Helpers + "MultiplyHighS32.glsl"),
              "int Helper_MultiplyHighS32(int x, int y)\n{\n    int msb;\n    int lsb;\n"
              "    imulExtended(x, y, msb, lsb);\n    return msb;\n}");
    EXPECT_EQ(EmbeddedResources::ReadAllText(Helpers + "MultiplyHighU32.glsl"),
              "uint Helper_MultiplyHighU32(uint x, uint y)\n{\n    uint msb;\n    uint lsb;\n"
              "    umulExtended(x, y, msb, lsb);\n    return msb;\n}");
    // The $SUBGROUP_INVOCATION$ marker must come back unreplaced, as reading does no substitution.
    EXPECT_EQ(EmbeddedResources::ReadAllText(Helpers + "SwizzleAdd.glsl"),
              "float Helper_SwizzleAdd(float x, float y, int mask)\n{\n"
              "    vec4 xLut = vec4(1.0, -1.0, 1.0, 0.0);\n"
              "    vec4 yLut = vec4(1.0, 1.0, -1.0, 1.0);\n"
              "    int lutIdx = (mask >> (int($SUBGROUP_INVOCATION$ & 3u) * 2)) & 3;\n"
              "    return x * xLut[lutIdx] + y * yLut[lutIdx];\n}");
    // Takes the two halves that the first case of the path test yields for this file.
    const auto stream = EmbeddedResources::GetStream(
        "Corvane.Graphics.Shader", "CodeGen/Glsl/HelperFunctions/SwizzleAdd.glsl");
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->back(), '}');
}

TEST(EmbeddedResources, AMissingResourceIsNothing)
{
    EXPECT_FALSE(EmbeddedResources::ReadAllText(Helpers + "Missing.glsl").has_value());
    EXPECT_FALSE(EmbeddedResources::ReadAllText("").has_value());
    // The stored name is not a path.
    EXPECT_FALSE(EmbeddedResources::ReadAllText(
                     "Corvane.Graphics.Shader.CodeGen.Glsl.HelperFunctions.SwizzleAdd.glsl")
                     .has_value());
}

} // namespace
