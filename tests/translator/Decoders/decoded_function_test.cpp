/*
 * Checks the two pieces of bookkeeping a decoded function does: its block list can be assigned a
 * single time, and its set of callers decides whether it is kept. Removing the last caller turns
 * the function's kind from User to Dropped.
 */
#include "Corvane.Graphics.Shader/Decoders/DecodedFunction.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

#include <gtest/gtest.h>

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Decoders;

TEST(DecodedFunction, BlocksAreSetOnce)
{
    DecodedFunction function(0x40);
    EXPECT_TRUE(function.Blocks().empty());
    Block block(0x40);
    function.SetBlocks({&block});
    ASSERT_EQ(function.Blocks().size(), 1u);
    EXPECT_EQ(function.Blocks()[0]->Address, 0x40u);
    try {
        // Even an empty list is refused the second time, and the first list survives the failed
        // call.
        function.SetBlocks({});
        FAIL();
    } catch (const InvalidOperationException &failure) {
        EXPECT_STREQ(failure.what(), "Blocks have already been set.");
    }
    EXPECT_EQ(function.Blocks().size(), 1u);
}

TEST(DecodedFunction, LosingTheLastCallerDropsIt)
{
    DecodedFunction callee(0x100);
    DecodedFunction first(0);
    DecodedFunction second(0x200);
    callee.AddCaller(first);
    callee.AddCaller(second);
    // Adding the same caller again leaves one entry in its original position, so a single
    // RemoveCaller is enough to take it out.
    callee.AddCaller(first);
    EXPECT_EQ(callee.Callers(), (std::vector<DecodedFunction *>{&first, &second}));

    callee.RemoveCaller(first);
    EXPECT_EQ(callee.Type, DecodedFunctionKind::User);
    // first is already gone, so this removal has no effect while second still calls the function.
    callee.RemoveCaller(first);
    EXPECT_EQ(callee.Type, DecodedFunctionKind::User);
    callee.RemoveCaller(second);
    EXPECT_EQ(callee.Type, DecodedFunctionKind::Dropped);
    EXPECT_TRUE(callee.Callers().empty());
}

// A function without callers stays as it is when one that never called it is removed.
TEST(DecodedFunction, RemovingANonCallerChangesNothing)
{
    DecodedFunction callee(0x100);
    DecodedFunction other(0);
    callee.RemoveCaller(other);
    EXPECT_EQ(callee.Type, DecodedFunctionKind::User);
}

} // namespace
