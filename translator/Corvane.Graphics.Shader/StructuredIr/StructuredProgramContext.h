// The state of one structuring: the program being built, the function and block being filled,
// the enclosing blocks with their ends, and the goto temporaries.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlockType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/GotoStatement.h"
#include "Corvane.Graphics.Shader/StructuredIr/PointerMap.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// Blocks are entered in index order. A nested block closes when the block whose index is its
// end index is entered; a DoWhile's end index is also the loop end index of what it holds, so
// that no If may end exactly where an enclosing loop ends (the loop's condition is evaluated
// there). Branches that fit neither become gotos on a Bool temporary per target block.
class StructuredProgramContext
{
  public:
    // Adds the passthrough inputs of a geometry passthrough shader to the program's
    // definitions.
    StructuredProgramContext(const Translation::AttributeUsage &attributeUsage,
                             const Translation::ShaderDefinitions &definitions,
                             Translation::ResourceManager &resourceManager, bool debugMode);

    // Starts a function of blocksCount blocks: fresh per-function state and a Main block.
    void EnterFunction(int blocksCount, std::string name,
                       IntermediateRepresentation::AggregateType returnType,
                       std::vector<IntermediateRepresentation::AggregateType> inArguments,
                       std::vector<IntermediateRepresentation::AggregateType> outArguments);
    // Appends the current function to the program.
    void LeaveFunction();

    // Closes the blocks that end at block, places the goto label of block and opens the
    // DoWhile that block heads, if any.
    void EnterBlock(IntermediateRepresentation::BasicBlock *block);
    // Turns the branch ending block into an If around the blocks it skips, or into a goto.
    void LookForIfStatements(IntermediateRepresentation::BasicBlock *block,
                             IntermediateRepresentation::Operation *branch);
    // Raises NestingTooDeepException, naming the branch of the block or of the nearest block
    // around it that a branch made, when a block of the current function (gotos eliminated)
    // nests deeper than NestingTooDeepException::MaxDepth.
    void RequireNestingWithinLimit() const;

    // Appends node to the current block.
    void AddNode(IAstNode *node);
    // A new local of type, a member of the function's locals.
    AstOperand *NewTemp(IntermediateRepresentation::AggregateType type);
    // Null for null; the one node of an IR local variable in this function; a new node for any
    // other operand.
    AstOperand *GetOperand(const IntermediateRepresentation::Operand *operand);
    // A constant buffer word becomes a Load from the buffer's binding, which is marked used;
    // any other operand as GetOperand.
    IAstNode *GetOperandOrCbLoad(const IntermediateRepresentation::Operand *operand);

    AstBlock *CurrentBlock() const { return currentBlock_; }
    StructuredFunction &CurrentFunction() { return *currentFunction_; }
    std::vector<GotoStatement> &Gotos() { return gotos_; }
    StructuredProgramInfo &Info() { return info_; }
    const Translation::ShaderDefinitions &Definitions() const { return definitions_; }
    Translation::ResourceManager &ResourceManager() { return resourceManager_; }
    bool DebugMode() const { return debugMode_; }

  private:
    struct Enclosing {
        AstBlock *Block;
        int EndIndex;
        int LoopEndIndex;
    };

    void AddPassthroughInputs(const Translation::AttributeUsage &attributeUsage);
    void LookForDoWhileStatements(IntermediateRepresentation::BasicBlock *block);
    // Appends a block of type under condition to the current block and makes it current,
    // closing at endIndex; branch is the IR branch it stands for. Raises
    // NestingTooDeepException when it would nest deeper than SPIR-V allows.
    void NewBlock(AstBlockType type, IAstNode *condition, int endIndex,
                  IntermediateRepresentation::Operation *branch);
    void PushCurrentBlock();
    IAstNode *GetBranchCond(AstBlockType type, IntermediateRepresentation::Operation *branch);
    AstAssignment *GetGotoTempAsg(int index);
    void AddGotoTempReset(IntermediateRepresentation::BasicBlock *block, AstAssignment *asg);

    const Translation::ShaderDefinitions &definitions_;
    Translation::ResourceManager &resourceManager_;
    bool debugMode_;
    StructuredProgramInfo info_;

    std::unordered_set<const IntermediateRepresentation::BasicBlock *> loopTails_;
    // The predecessors of the block LookForDoWhileStatements looks at, latest first; one array
    // serves every block.
    std::vector<IntermediateRepresentation::BasicBlock *> latestPredecessors_;
    std::vector<Enclosing> blockStack_;
    PointerMap<IntermediateRepresentation::Operand, AstOperand> locals_;
    std::unordered_map<int, AstAssignment *> gotoTempAsgs_;
    std::vector<GotoStatement> gotos_;
    // The branch each If and DoWhile of the function was made for.
    std::unordered_map<const AstBlock *, const IntermediateRepresentation::Operation *>
        blockBranches_;
    AstBlock *currentBlock_ = nullptr;
    std::unique_ptr<StructuredFunction> currentFunction_;
    int currentEndIndex_ = 0;
    int loopEndIndex_ = 0;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
