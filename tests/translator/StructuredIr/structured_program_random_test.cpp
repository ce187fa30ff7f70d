// Structuring must not change what a program does: random control-flow graphs (loops, gotos
// into and out of loops and conditions, irreducible cycles) run on the block interpreter and,
// after SSA and structuring, on the tree interpreter, and both traces must match.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/Translation/Ssa.h"
#include "tests/translator/support/ast_text.h"
#include "tests/translator/support/program_interpreters.h"
#include "tests/translator/support/random_program.h"
#include "tests/translator/support/structuring_fixture.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Testing;

// Random loops need not end, so a run is bounded by this limit; both interpreters get the same
// one, or their traces could differ in length alone.
constexpr size_t MaxTraceValues = 200;
// Each program runs this often, with other conditions each time, to take different paths through
// the same graph.
constexpr int ConditionSeedsPerProgram = 4;

struct RandomCase {
    const char *Name;
    int MaxBlocks;
    int Programs;
    bool DebugMode;
};

const RandomCase RandomCases[] = {
    {"small graphs", 6, 3000, false},
    {"medium graphs", 16, 3000, false},
    {"large graphs", 40, 1000, false},
    {"medium graphs in debug mode", 16, 1000, true},
};

// The graph of the program of seed, or nothing when some of its blocks cannot be reached.
std::optional<ControlFlowGraph> RandomGraph(uint32_t seed, int maxBlocks)
{
    // The seed alone fixes the generator's sequence, so a seed named in a failure, with the same
    // maxBlocks, gives the same program again.
    std::mt19937 random(seed);
    const std::vector<Operation *> operations = RandomProgram(random, maxBlocks);
    try {
        return ControlFlowGraph::Create(operations);
    } catch (const InvalidOperationException &) {
        return std::nullopt;
    }
}

uint32_t ConditionSeed(uint32_t programSeed, int run)
{
    // Runs stay below 31, so neighbouring programs share no condition seed: program 1 uses 31 to
    // 34, program 2 uses 62 to 65.
    return programSeed * 31 + static_cast<uint32_t>(run);
}

TEST(StructuredProgramRandom, TreesRunLikeTheirGraphs)
{
    for (const RandomCase &test : RandomCases) {
        SCOPED_TRACE(test.Name);
        int tested = 0;
        // The loop counts programs tested, not seeds: a rejected graph uses up a seed but not a
        // place, so seed may pass test.Programs.
        for (uint32_t seed = 1; tested < test.Programs; seed++) {
            StructuringFixture fixture;
            std::optional<ControlFlowGraph> graph = RandomGraph(seed, test.MaxBlocks);
            if (!graph)
                continue;
            tested++;
            // The text and the expected traces are taken here because the passes below work on
            // these same blocks; later they would no longer describe the program as generated.
            const std::string original = IrDump::Format(graph->Blocks());
            std::vector<ExecutionTrace> expected;
            for (int run = 0; run < ConditionSeedsPerProgram; run++)
                expected.push_back(
                    RunBlocks(graph->Blocks(), ConditionSeed(seed, run), MaxTraceValues));

            // The order matters: frontiers are computed from the dominators, and the renaming to
            // SSA form rests on both.
            Dominance::FindDominators(*graph);
            Dominance::FindDominanceFrontiers(graph->Blocks());
            Translation::Ssa::Rename(graph->Blocks());
            StructuredIr::StructuredProgramInfo info;
            try {
                info = fixture.Structure(graph->Blocks(), test.DebugMode);
            } catch (const TranslatorException &error) {
                // FAIL leaves the test function, so the first program that cannot be structured
                // ends the whole test, with its seed and graph printed.
                FAIL() << "seed " << seed << ": " << error.what() << "\n" << original;
            }
            StructuredIr::AstBlock *tree = info.Functions.at(0).MainBlock();
            for (int run = 0; run < ConditionSeedsPerProgram; run++) {
                // The reference run must itself have succeeded, or two traces with the same
                // failure would count as a match.
                ASSERT_EQ(expected[run].Failure, "") << "seed " << seed;
                const ExecutionTrace actual =
                    RunTree(tree, ConditionSeed(seed, run), MaxTraceValues);
                ASSERT_EQ(actual, expected[run]) << "seed " << seed << ", run " << run << "\n"
                                                 << original << "\n"
                                                 << AstText(tree);
            }
        }
    }
}

} // namespace
