#include "Corvane.Graphics.Shader/StructuredIr/GotoElimination.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::Instruction;

namespace
{

// The nearest block that holds both a and b (or is one of them), and how many levels each lies
// below it. The levels the elimination compares count from there: only their differences
// matter, and walking up from both blocks until the paths meet costs what the blocks lie apart,
// where counting from the main block would cost their depth for every goto.
struct CommonBlock {
    AstBlock *Block;
    int LevelsA;
    int LevelsB;
};

// The blocks from one block up, each at the index of its level above it. A walk up meets the
// other walk within a few levels almost always: a short path is searched by a walk and keeps
// its blocks in place; a path longer than WalkedPath gets an index.
class UpwardPath
{
  public:
    explicit UpwardPath(const AstBlock *start) { blocks_.push_back(start); }

    void Add(const AstBlock *block)
    {
        blocks_.push_back(block);
        const int level = static_cast<int>(blocks_.size()) - 1;
        if (blocks_.size() == WalkedPath + 1)
            for (int index = 0; index <= level; index++)
                levels_.emplace(blocks_[index], index);
        else if (blocks_.size() > WalkedPath + 1)
            levels_.emplace(block, level);
    }

    // The level of block above the start, or -1 when the path does not hold it.
    int LevelOf(const AstBlock *block) const
    {
        if (blocks_.size() > WalkedPath) {
            const auto found = levels_.find(block);
            return found != levels_.end() ? found->second : -1;
        }
        for (size_t index = 0; index < blocks_.size(); index++)
            if (blocks_[index] == block)
                return static_cast<int>(index);
        return -1;
    }

  private:
    static constexpr size_t WalkedPath = 16;

    IntermediateRepresentation::InlineVector<const AstBlock *, WalkedPath> blocks_;
    std::unordered_map<const AstBlock *, int> levels_;
};

CommonBlock NearestCommonBlock(AstBlock *a, AstBlock *b)
{
    UpwardPath aboveA(a);
    UpwardPath aboveB(b);
    AstBlock *upA = a;
    AstBlock *upB = b;
    int levelsA = 0;
    int levelsB = 0;
    for (;;) {
        TranslationBudget::Step();
        if (const int met = aboveB.LevelOf(upA); met >= 0)
            return {upA, levelsA, met};
        if (const int met = aboveA.LevelOf(upB); met >= 0)
            return {upB, met, levelsB};
        if (upA->Parent() != nullptr) {
            upA = upA->Parent();
            aboveA.Add(upA);
            ++levelsA;
        }
        if (upB->Parent() != nullptr) {
            upB = upB->Parent();
            aboveB.Add(upB);
            ++levelsB;
        }
    }
}

AstBlock *ParentBlock(const IAstNode *node)
{
    return node->Parent();
}

// One of the blocks contains the other.
bool DirectlyRelated(AstBlock *a, AstBlock *b, int levelA, int levelB)
{
    if (levelA == levelB)
        return false;
    AstBlock *deeper = levelA > levelB ? a : b;
    AstBlock *shallower = levelA > levelB ? b : a;
    for (int level = std::max(levelA, levelB); level > std::min(levelA, levelB); level--)
        deeper = deeper->Parent();
    return deeper == shallower;
}

bool IndirectlyRelated(AstBlock *a, AstBlock *b, int levelA, int levelB)
{
    return a != b && !DirectlyRelated(a, b, levelA, levelB);
}

// The blocks from bottom up to, not including, top; bottom first.
std::vector<AstBlock *> BackwardsPath(AstBlock *top, AstBlock *bottom)
{
    std::vector<AstBlock *> path;
    for (AstBlock *block = bottom; block != top; block = block->Parent())
        path.push_back(block);
    return path;
}

// The label assignments of a function's gotos.
using Labels = std::unordered_set<const IAstNode *>;

bool IsLogicalNot(IAstNode *node, AstOperation *&operation)
{
    operation = node != nullptr ? node->AsOperation() : nullptr;
    return operation != nullptr && operation->Inst == Instruction::LogicalNot;
}

bool IsSameCond(IAstNode *a, IAstNode *b)
{
    AstOperation *notA;
    AstOperation *notB;
    if (!IsLogicalNot(a, notA))
        return a == b;
    return IsLogicalNot(b, notB) && notA->GetSource(0) == notB->GetSource(0);
}

bool BlockMatches(IAstNode *node, AstBlockType type, IAstNode *condition)
{
    AstBlock *block = node->AsBlock();
    return block != nullptr && block->Type() == type && IsSameCond(block->Condition(), condition);
}

// The terms combined into the conditions of blocks, so that a goto's temporary goes into a
// condition once (only when no two-input operation down the chain of left inputs has the same
// instruction and the term as its right input) without walking the chain again for every goto
// that passes the block: with many gotos the chains grow as long as the
// gotos are many. The operations of a chain never change and a chain grows only at its head, so
// the terms collected from a block's condition hold while that condition stays the head they
// were collected from; a block whose condition was replaced is collected again.
class ConditionTerms
{
  public:
    // Combines term into block's condition with inst (LogicalOr or LogicalAnd) unless the
    // condition's chain already has it.
    void Combine(AstBlock *block, Instruction inst, IAstNode *term)
    {
        Terms &terms = byBlock_[block];
        if (!terms.Collected || terms.Head != block->Condition())
            Collect(terms, block->Condition());
        if (!terms.Keys.insert(KeyOf(inst, term)).second)
            return;
        if (inst == Instruction::LogicalOr)
            block->OrCondition(term);
        else
            block->AndCondition(term);
        terms.Head = block->Condition();
    }

  private:
    // Terms are the same when they are the same node or the negations of the same node
    // (IsSameCond).
    struct Key {
        Instruction Inst;
        bool Negated;
        const IAstNode *Node;
        bool operator==(const Key &) const = default;
    };

    struct KeyHash {
        size_t operator()(const Key &key) const
        {
            return (std::hash<const void *>()(key.Node) * 31 + static_cast<size_t>(key.Inst)) * 2 +
                   (key.Negated ? 1 : 0);
        }
    };

    struct Terms {
        bool Collected = false;
        const IAstNode *Head = nullptr;
        std::unordered_set<Key, KeyHash> Keys;
    };

    static Key KeyOf(Instruction inst, IAstNode *term)
    {
        AstOperation *negation;
        if (IsLogicalNot(term, negation))
            return {inst, true, negation->GetSource(0)};
        return {inst, false, term};
    }

    static void Collect(Terms &terms, IAstNode *head)
    {
        terms.Keys.clear();
        for (AstOperation *operation = head != nullptr ? head->AsOperation() : nullptr;
             operation != nullptr && operation->SourcesCount() == 2;
             operation = operation->GetSource(0) != nullptr ? operation->GetSource(0)->AsOperation()
                                                            : nullptr) {
            TranslationBudget::Step();
            terms.Keys.insert(KeyOf(operation->Inst, operation->GetSource(1)));
        }
        terms.Collected = true;
        terms.Head = head;
    }

    std::unordered_map<const AstBlock *, Terms> byBlock_;
};

// The breaks and continues in block that belong to the loop around it: not those of the loops
// inside it; in source order. The walk keeps its own stack of the blocks it is in, so that no
// nesting of the guest code can exhaust the program's.
void CollectLoopExits(AstBlock *block, std::vector<AstOperation *> &exits)
{
    std::vector<IAstNode *> resume{block->First()};
    while (!resume.empty()) {
        IAstNode *node = resume.back();
        if (node == nullptr) {
            resume.pop_back();
            continue;
        }
        TranslationBudget::Step();
        resume.back() = node->Next();
        if (AstBlock *child = node->AsBlock()) {
            if (child->Type() != AstBlockType::DoWhile)
                resume.push_back(child->First());
        } else if (AstOperation *operation = node->AsOperation()) {
            if (operation->Inst == Instruction::LoopBreak ||
                operation->Inst == Instruction::LoopContinue)
                exits.push_back(operation);
        }
    }
}

// A new loop must not catch the breaks and continues that earlier eliminations placed in the
// code it encloses for the loop around it: each now leaves the new loop, and right after the
// new loop its guard, still true, repeats the original break or continue.
void KeepLoopExitsOutside(AstBlock *loop)
{
    std::vector<AstOperation *> exits;
    CollectLoopExits(loop, exits);
    IAstNode *position = loop;
    for (AstOperation *exit : exits) {
        AstBlock *guard = exit->Parent();
        if (guard->Type() != AstBlockType::If)
            throw InvalidOperationException("Found a loop exit outside its guard.");
        AstBlock *repeated = AstBlock::New(AstBlockType::If, guard->Condition());
        repeated->AddFirst(AstOperation::New(exit->Inst, {}));
        loop->Parent()->AddAfter(position, repeated);
        position = repeated;
        exit->Inst = Instruction::LoopBreak;
    }
}

// Moves the children of block from first up to, not including, last (null: the end) into a
// new block of type, placed where first was. An If runs when the goto is not taken, so its
// condition is inverted. Null when the run is empty.
AstBlock *Enclose(AstBlock *block, AstBlockType type, IAstNode *condition, IAstNode *first,
                  IAstNode *last)
{
    if (first == last)
        return nullptr;
    if (type == AstBlockType::If)
        condition = AstHelper::InverseCond(condition);
    if (first->Next() == last && BlockMatches(first, type, condition))
        return first->AsBlock();
    AstBlock *enclosed = AstBlock::New(type, condition);
    for (IAstNode *node = first; node != last;) {
        TranslationBudget::Step();
        IAstNode *next = node->Next();
        block->Remove(node);
        enclosed->AddLast(node);
        node = next;
    }
    if (last != nullptr)
        block->AddBefore(last, enclosed);
    else
        block->AddLast(enclosed);
    if (type == AstBlockType::DoWhile)
        KeepLoopExitsOutside(enclosed);
    return enclosed;
}

// Right after the goto: an If on the goto temporary holding inst (a break or a continue).
void EncloseSingleInst(GotoStatement &stmt, Instruction inst)
{
    AstBlock *guard = AstBlock::New(AstBlockType::If, stmt.Condition());
    guard->AddFirst(AstOperation::New(inst, {}));
    ParentBlock(stmt.Goto)->AddAfter(stmt.Goto, guard);
}

// The loop that repeats from first to the goto while the goto temporary is true: block itself
// when it is a loop starting at first, else a new one.
AstBlock *EncloseDoWhile(GotoStatement &stmt, AstBlock *block, IAstNode *first,
                         ConditionTerms &terms)
{
    if (block->Type() != AstBlockType::DoWhile || block->First() != first)
        return Enclose(block, AstBlockType::DoWhile, stmt.Condition(), first, stmt.Goto);
    if (block->Last() != stmt.Goto || block->Condition() != stmt.Condition())
        EncloseSingleInst(stmt, Instruction::LoopContinue);
    terms.Combine(block, Instruction::LogicalOr, stmt.Condition());
    return block;
}

void MoveGotoAfter(GotoStatement &stmt, AstBlock *block, IAstNode *position)
{
    ParentBlock(stmt.Goto)->Remove(stmt.Goto);
    block->AddAfter(position, stmt.Goto);
}

// The If of an Else on a goto's path; the Else must follow it.
AstBlock *MatchingIf(AstBlock *elseBlock)
{
    IAstNode *previous = elseBlock->Previous();
    AstBlock *ifBlock = previous != nullptr ? previous->AsBlock() : nullptr;
    if (ifBlock == nullptr || ifBlock->Type() != AstBlockType::If)
        throw InvalidOperationException("Found an else without a matching if.");
    return ifBlock;
}

// Takes the goto out of every loop between its level and targetLevel: a break guarded by the
// temporary leaves each loop, and the goto continues after it. Returns the goto's new level.
int MoveOutOfLoops(GotoStatement &stmt, int fromLevel, int targetLevel)
{
    AstBlock *block = ParentBlock(stmt.Goto);
    int gotoLevel = fromLevel;
    for (int level = fromLevel; level > targetLevel; level--) {
        AstBlock *parent = block->Parent();
        if (block->Type() == AstBlockType::DoWhile) {
            EncloseSingleInst(stmt, Instruction::LoopBreak);
            MoveGotoAfter(stmt, parent, block);
            gotoLevel = level - 1;
        }
        block = parent;
    }
    return gotoLevel;
}

// node, or a node inside it, is the label of a goto; walked with a stack of its own.
bool HoldsLabel(IAstNode *node, const Labels &labels)
{
    std::vector<IAstNode *> pending{node};
    while (!pending.empty()) {
        TranslationBudget::Step();
        IAstNode *current = pending.back();
        pending.pop_back();
        if (labels.count(current) != 0)
            return true;
        if (AstBlock *block = current->AsBlock())
            for (IAstNode *child : *block)
                pending.push_back(child);
    }
    return false;
}

// Everything after an If that an unconditional goto leaves runs only when the If was not
// entered, so it can become the If's Else; unless the code after the goto holds a label, since
// a jump to it enters the If and leaves it at the end without taking the goto.
bool CanInsertElse(const GotoStatement &stmt, const Labels &labels)
{
    AstBlock *block = ParentBlock(stmt.Goto);
    if (!stmt.IsUnconditional() || block->Type() != AstBlockType::If)
        return false;
    for (IAstNode *node = stmt.Goto->Next(); node != nullptr; node = node->Next()) {
        TranslationBudget::Step();
        if (HoldsLabel(node, labels))
            return false;
    }
    return true;
}

void MoveOutward(GotoStatement &stmt, const Labels &labels, int fromLevel, int targetLevel)
{
    AstBlock *origin = ParentBlock(stmt.Goto);
    const bool elseInsertion = CanInsertElse(stmt, labels);
    int level = MoveOutOfLoops(stmt, fromLevel, targetLevel);
    for (AstBlock *block = ParentBlock(stmt.Goto); level > targetLevel; level--) {
        Enclose(block, AstBlockType::If, stmt.Condition(), stmt.Goto->Next(), nullptr);
        AstBlock *child = block;
        IAstNode *next = block->Next();
        // A goto may not stand between an If and its Else.
        if (next != nullptr && next->AsBlock() != nullptr &&
            next->AsBlock()->Type() == AstBlockType::Else)
            child = next->AsBlock();
        AstBlock *parent = block->Parent();
        MoveGotoAfter(stmt, parent, child);
        if (elseInsertion && child == origin) {
            IAstNode *last =
                ParentBlock(stmt.Label) == parent && !stmt.IsLoop ? stmt.Label : nullptr;
            if (AstBlock *elseBlock =
                    Enclose(parent, AstBlockType::Else, nullptr, stmt.Goto->Next(), last))
                MoveGotoAfter(stmt, parent, elseBlock);
        }
        block = parent;
    }
}

// Moves the goto down the blocks that hold the label, outermost first, making each one run
// when the goto is taken and skipping the code before it.
void MoveInward(GotoStatement &stmt, ConditionTerms &terms)
{
    AstBlock *block = ParentBlock(stmt.Goto);
    const std::vector<AstBlock *> path = BackwardsPath(block, ParentBlock(stmt.Label));
    for (auto step = path.rbegin(); step != path.rend(); ++step) {
        AstBlock *pathBlock = *step;
        AstBlock *end = pathBlock;
        if (pathBlock->Type() == AstBlockType::If) {
            terms.Combine(pathBlock, Instruction::LogicalOr, stmt.Condition());
        } else if (pathBlock->Type() == AstBlockType::Else) {
            AstBlock *ifBlock = MatchingIf(pathBlock);
            terms.Combine(ifBlock, Instruction::LogicalAnd,
                          AstHelper::InverseCond(stmt.Condition()));
            end = ifBlock;
        }
        Enclose(block, AstBlockType::If, stmt.Condition(), stmt.Goto->Next(), end);
        block->Remove(stmt.Goto);
        pathBlock->AddFirst(stmt.Goto);
        block = pathBlock;
    }
}

// A backward goto whose label is deeper: the code from the outermost block towards the label
// up to the goto becomes a loop, and the goto moves to the loop's start, from where it jumps
// forward into the loop.
void Lift(GotoStatement &stmt, ConditionTerms &terms)
{
    AstBlock *block = ParentBlock(stmt.Goto);
    AstBlock *outermost = BackwardsPath(block, ParentBlock(stmt.Label)).back();
    if (outermost->Type() == AstBlockType::Else)
        outermost = MatchingIf(outermost);
    AstBlock *loop = EncloseDoWhile(stmt, block, outermost, terms);
    ParentBlock(stmt.Goto)->Remove(stmt.Goto);
    loop->AddFirst(stmt.Goto);
    stmt.IsLoop = false;
}

void EliminateOne(GotoStatement &stmt, const Labels &labels, ConditionTerms &terms)
{
    AstBlock *gotoBlock = ParentBlock(stmt.Goto);
    AstBlock *labelBlock = ParentBlock(stmt.Label);
    const CommonBlock common = NearestCommonBlock(gotoBlock, labelBlock);
    int gotoLevel = common.LevelsA;
    int labelLevel = common.LevelsB;
    if (IndirectlyRelated(gotoBlock, labelBlock, gotoLevel, labelLevel)) {
        // The first block up from the goto's that contains or lies in the label's is the
        // nearest block that holds both: a block below it on the goto's side neither holds the
        // label's block (it would be nearer) nor lies in it (so would the goto's block, and the
        // two would be related directly).
        const int relatedLevel = 0;
        AstBlock *related = common.Block;
        MoveOutward(stmt, labels, gotoLevel, relatedLevel);
        IAstNode *previous = stmt.Goto->Previous();
        AstBlock *elseBlock = previous != nullptr ? previous->AsBlock() : nullptr;
        if (elseBlock != nullptr && elseBlock->Type() == AstBlockType::Else) {
            // The related block, level 0, still holds the label.
            labelBlock = ParentBlock(stmt.Label);
            labelLevel = NearestCommonBlock(labelBlock, related).LevelsA;
            if (elseBlock == labelBlock ||
                DirectlyRelated(elseBlock, labelBlock, relatedLevel + 1, labelLevel))
                stmt.IsLoop = true;
        }
        gotoBlock = related;
        gotoLevel = relatedLevel;
    }
    if (DirectlyRelated(gotoBlock, labelBlock, gotoLevel, labelLevel)) {
        if (gotoLevel > labelLevel) {
            MoveOutward(stmt, labels, gotoLevel, labelLevel);
        } else {
            if (stmt.IsLoop)
                Lift(stmt, terms);
            MoveInward(stmt, terms);
        }
    }
    gotoBlock = ParentBlock(stmt.Goto);
    if (stmt.IsLoop)
        EncloseDoWhile(stmt, gotoBlock, stmt.Label, terms);
    else
        Enclose(gotoBlock, AstBlockType::If, stmt.Condition(), stmt.Goto->Next(), stmt.Label);
    ParentBlock(stmt.Goto)->Remove(stmt.Goto);
}

} // namespace

void GotoElimination::Eliminate(std::vector<GotoStatement> &gotos)
{
    Labels labels;
    for (const GotoStatement &stmt : gotos)
        labels.insert(stmt.Label);
    ConditionTerms terms;
    for (auto stmt = gotos.rbegin(); stmt != gotos.rend(); ++stmt)
        EliminateOne(*stmt, labels, terms);
}

} // namespace Corvane::Graphics::Shader::StructuredIr
