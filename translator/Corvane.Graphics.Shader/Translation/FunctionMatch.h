// Guest function matching. The console's fragment shaders emulate fragment-shader interlock
// with four small guest functions: one computes the address of a ticket word in global memory,
// one tells whether the calling lane is its warp's highest active lane, one spins until the
// ticket word reaches the pixel's ticket and one advances the ticket word. This pass recognises
// them by the shape of their dataflow, before any IR is emitted, and marks them by their kind:
// calls of the begin and end functions then emit the host's interlock, the address function
// and (once nothing else calls it) the last-lane function are not emitted. Runs on the decoded
// program, before emission: no IR and none of its analyses exist yet.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"
#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/Translation/PatternTrees.h"
#include "Corvane.Graphics.Shader/Translation/TreeBuilder.h"
#include "Corvane.Graphics.Shader/Translation/TreeNode.h"

namespace Corvane::Graphics::Shader::Translation
{

class FunctionMatch
{
  public:
    using Tree = TreeBuilder::Tree;
    // Entry 0: the last-lane function's result predicate; 1: the register with the low word of
    // the ticket address; 2: the register with the ticket increment; 3: the register with the
    // pixel's ticket.
    using ExternalRegisters = std::array<uint8_t, 4>;

    FunctionMatch() = delete;

    // Looks for the address function among program's functions other than the main one (the
    // first that matches with sound registers becomes Dropped); only when there is one, marks
    // the functions that match the begin and end patterns InterlockBegin and InterlockEnd and
    // takes them from their last-lane function's callers, which drops it when none is left.
    // Changes only the kinds and callers of program's functions.
    static void RunPass(Decoders::DecodedProgram &program);

  private:
    // Whether tree has as many roots as pattern and each matches its pattern root; the
    // external uses of pattern name the registers in externalRegisters.
    static bool Matches(const PatternTrees::Pattern &pattern, const Tree &tree,
                        const ExternalRegisters &externalRegisters = {});

    // Whether function (with its tree) starts with a call of the last-lane function, which
    // sets entry 0 of externalRegisters, and then matches pattern. On a match function is
    // removed from the last-lane function's callers.
    static bool MatchesFsi(const PatternTrees::Pattern &pattern,
                           Decoders::DecodedFunction &function, const Tree &tree,
                           ExternalRegisters &externalRegisters,
                           const Decoders::DecodedProgram &program);

    // The five patterns, built on first use.
    struct Patterns {
        PatternTrees::Pattern GetAddress = PatternTrees::GetFsiGetAddress();
        PatternTrees::Pattern GetAddressV2 = PatternTrees::GetFsiGetAddressV2();
        PatternTrees::Pattern IsLastWarpThread = PatternTrees::GetFsiIsLastWarpThread();
        PatternTrees::Pattern Begin = PatternTrees::GetFsiBeginPattern();
        PatternTrees::Pattern End = PatternTrees::GetFsiEndPattern();
    };
    static const Patterns &GetPatterns();

    // Sets entries 1 to 3 of externalRegisters from the first function that matches an
    // address-function shape with sound registers, and drops that function; false when there
    // is none.
    static bool FindAddressFunction(Decoders::DecodedProgram &program,
                                    ExternalRegisters &externalRegisters);
    // Whether tree is an address function; externalRegisters then holds its registers.
    static bool MatchesAddressFunction(const Tree &tree, ExternalRegisters &externalRegisters);
    static void MarkInterlockFunctions(Decoders::DecodedProgram &program,
                                       ExternalRegisters &externalRegisters);

    static bool NodeMatches(const IPatternTreeNode &pattern, const TreeNode &node,
                            const ExternalRegisters &externalRegisters);
    static bool UseMatches(const PatternTreeNodeUse &pattern, const TreeNodeUse &use,
                           const ExternalRegisters &externalRegisters);
};

} // namespace Corvane::Graphics::Shader::Translation
