/*
 * Feeds hand-made and assembled blocks to TreeBuilder::Build and checks the list of roots it
 * returns. An instruction whose result a later one reads hangs below its reader through a use,
 * which holds the defining node, an index and an inversion flag; what nobody reads stays a root,
 * in program order. One case checks the exception for a destination the builder does not know,
 * another the order number that ties some instructions to the label before them.
 */
#include "Corvane.Graphics.Shader/Translation/TreeBuilder.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/emitted_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using Translation::TreeBuilder;

// Uses read the last definition, through output 1 for the register of an instruction that also
// writes a predicate; values from outside the function have -(number + 2), predicates keep
// their negation; read definitions stop being roots.
TEST(TreeBuilder, TreesLinkUsesToDefinitions)
{
    EmittedShader emitted(R"(
        @!P3 IADD32I R1, R2, 1
        ISETP P0, PT, R1, RZ, PT
        LOP R4, P5, R1, R1
        FLO R6, R4
        @P0 EXIT
        EXIT
)");
    // Six instructions leave three roots: ISETP reads the IADD32I result, FLO reads LOP and the
    // guarded EXIT reads ISETP, so only FLO and the two EXITs remain.
    const TreeBuilder::Tree tree = TreeBuilder::Build(emitted.Program.MainFunction().Blocks());
    ASSERT_EQ(tree.size(), 3u);
    const Translation::TreeNode &flo = *tree[0];
    const Translation::TreeNode &exit = *tree[1];
    EXPECT_EQ(flo.Op.Name, Decoders::InstName::Flo);
    ASSERT_EQ(flo.Uses.size(), 2u);
    ASSERT_NE(flo.Uses[1].Node, nullptr);
    EXPECT_EQ(flo.Uses[1].Node->Op.Name, Decoders::InstName::Lop);
    EXPECT_EQ(flo.Uses[1].Index, 1);

    ASSERT_EQ(exit.Uses.size(), 1u);
    const Translation::TreeNode &isetp = *exit.Uses[0].Node;
    EXPECT_EQ(isetp.Op.Name, Decoders::InstName::Isetp);
    EXPECT_EQ(exit.Uses[0].Index, 0);
    EXPECT_FALSE(exit.Uses[0].Inverted);
    ASSERT_EQ(isetp.Uses.size(), 4u);
    // PT and RZ are constants that no instruction defines. They get -1, which cannot clash with an
    // outside value, since -(number + 2) starts at -2 for number 0.
    EXPECT_EQ(isetp.Uses[0].Index, -1);
    EXPECT_EQ(isetp.Uses[3].Index, -1);
    const Translation::TreeNode &add = *isetp.Uses[2].Node;
    EXPECT_EQ(add.Op.Name, Decoders::InstName::Iadd32i);
    ASSERT_EQ(add.Uses.size(), 2u);
    EXPECT_EQ(add.Uses[0].Node, nullptr);
    // The guard comes first: P3 gives -5 and its "!" sets Inverted. R2 follows with -4.
    EXPECT_EQ(add.Uses[0].Index, -(3 + 2));
    EXPECT_TRUE(add.Uses[0].Inverted);
    EXPECT_EQ(add.Uses[1].Index, -(2 + 2));
    EXPECT_EQ(tree[2]->Op.Name, Decoders::InstName::Exit);
}

TEST(TreeBuilder, UnknownPredicateDestinationFails)
{
    Decoders::Block block(0);
    Decoders::InstOp op;
    op.Name = Decoders::InstName::Mov;
    // 0x300 is the 768 of the message. Rd is set beside it, so the message also shows that only
    // the predicate part is reported.
    op.Props = static_cast<Decoders::InstProps>(0x300) | Decoders::InstProps::Rd;
    block.Ops.push_back(op);
    try {
        TreeBuilder::Build({&block});
        FAIL() << "no exception";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Table has unknown predicate destination 768.");
    }
}

// After a label, loads and atomics of memory that other invocations write lie in the label's
// region; every other instruction has none.
TEST(TreeBuilder, LoadsAndAtomicsDependOnTheirPlace)
{
    using Decoders::InstName;
    // The flag is the expected dependence on the label.
    const std::pair<InstName, bool> cases[] = {
        {InstName::Atom, true}, {InstName::AtomsCas, true}, {InstName::Ld, true},
        {InstName::Ldg, true},  {InstName::Lds, true},      {InstName::SuatomB, true},
        {InstName::Suld, true}, {InstName::Ldc, false},     {InstName::Red, false},
        {InstName::Stg, false}, {InstName::Sured, false},   {InstName::Iadd, false},
    };
    Decoders::Block first(0);
    Decoders::Block second(8);
    // Entered by two edges, the second block starts with a label.
    second.Predecessors = {&first, &first};
    // None of these instructions reads another's result, so each stays a root of its own and the
    // tree keeps the order of the table.
    for (const auto &[name, dependent] : cases) {
        Decoders::InstOp op;
        op.Name = name;
        op.Props = Decoders::InstProps::NoPred;
        second.Ops.push_back(op);
    }
    const TreeBuilder::Tree tree = TreeBuilder::Build({&first, &second});
    // Twelve cases and the label make 13 roots. The check must stop the test on failure, because
    // the loop below indexes the tree by the table's size, shifted by one for the label.
    ASSERT_EQ(tree.size(), std::size(cases) + 1);
    EXPECT_EQ(tree[0]->Type, Translation::TreeNodeType::Label);
    for (size_t index = 0; index < std::size(cases); index++) {
        const auto &[name, dependent] = cases[index];
        EXPECT_EQ(tree[index + 1]->Order, dependent ? 1 : 0) << Decoders::ToString(name);
    }
}

} // namespace
