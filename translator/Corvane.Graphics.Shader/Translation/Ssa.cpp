#include "Corvane.Graphics.Shader/Translation/Ssa.h"

#include <stdint.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::Register;
using Decoders::RegisterType;
using IntermediateRepresentation::BasicBlock;
using IntermediateRepresentation::InlineVector;
using IntermediateRepresentation::INode;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::PhiNode;

static constexpr int PredicateKeyBase = 255;
static constexpr int FlagKeyBase = 262;

static ArgumentOutOfRangeException NoKey(const std::string &what)
{
    return ArgumentOutOfRangeException("The register " + TranslatorException::Quote(what) +
                                       " has no SSA key.");
}

int Ssa::GetKeyFromRegister(Register reg)
{
    switch (reg.Type) {
    case RegisterType::GeneralPurpose:
        if (reg.Index >= 0 && reg.Index < PredicateKeyBase)
            return reg.Index;
        throw NoKey("R" + std::to_string(reg.Index));
    case RegisterType::Predicate:
        if (reg.Index >= 0 && reg.Index < FlagKeyBase - PredicateKeyBase)
            return PredicateKeyBase + reg.Index;
        throw NoKey("P" + std::to_string(reg.Index));
    default:
        if (reg.Index >= 0 && reg.Index < RegisterKeyCount - FlagKeyBase)
            return FlagKeyBase + reg.Index;
        throw NoKey("flag " + std::to_string(reg.Index) + " of type " +
                    std::to_string(static_cast<int>(reg.Type)));
    }
}

Register Ssa::GetRegisterFromKey(int key)
{
    if (key < 0 || key >= RegisterKeyCount)
        throw ArgumentOutOfRangeException("The SSA key " +
                                          TranslatorException::Quote(std::to_string(key)) +
                                          " is outside 0 to 265.");
    if (key < PredicateKeyBase)
        return {key, RegisterType::GeneralPurpose};
    if (key < FlagKeyBase)
        return {key - PredicateKeyBase, RegisterType::Predicate};
    return {key - FlagKeyBase, RegisterType::ConditionFlag};
}

namespace
{

// Values by register key, for the few keys one block has: an array sorted by key. A block
// defines a handful of the 266 registers, so this is smaller and faster than a hash map per
// block; the first two entries lie inside the map, so most blocks allocate nothing for it.
template <typename Value>
class KeyMap
{
  public:
    // The value of key, or null when key has none.
    const Value *Find(int key) const
    {
        const Entry *found = LowerBound(key);
        return found != entries_.end() && found->Key == key ? &found->Mapped : nullptr;
    }
    // Records key -> value unless key has a value already.
    void TryAdd(int key, Value value)
    {
        const Entry *found = LowerBound(key);
        if (found == entries_.end() || found->Key != key)
            entries_.insert(found, Entry{key, value});
    }

  private:
    struct Entry {
        int Key;
        Value Mapped;
    };

    const Entry *LowerBound(int key) const
    {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry &entry, int k) { return entry.Key < k; });
    }

    InlineVector<Entry, 2> entries_;
};

// One block's outgoing definitions, by register key, the keys that need a phi in it, and where
// a dominator walk from it for a key stops.
class DefMap
{
  public:
    // Records key -> operand unless the block already has a definition of key.
    void TryAdd(int key, Operand *operand) { definitions_.TryAdd(key, operand); }
    Operand *Find(int key) const
    {
        Operand *const *found = definitions_.Find(key);
        return found != nullptr ? *found : nullptr;
    }
    // Marks key as needing a phi; true when it was not marked yet.
    bool AddPhi(int key)
    {
        uint64_t bit = uint64_t{1} << (key % 64);
        bool added = (phiMasks_[key / 64] & bit) == 0;
        phiMasks_[key / 64] |= bit;
        return added;
    }
    bool HasPhi(int key) const { return (phiMasks_[key / 64] >> (key % 64) & 1) != 0; }

    // Where the walk from this block for key stops (null for nowhere up to the entry), or
    // nothing when no walk remembered it yet.
    std::optional<BasicBlock *> FindStop(int key) const
    {
        BasicBlock *const *found = stops_.Find(key);
        return found != nullptr ? std::optional<BasicBlock *>(*found) : std::nullopt;
    }
    void RememberStop(int key, BasicBlock *stop) { stops_.TryAdd(key, stop); }

  private:
    KeyMap<Operand *> definitions_;
    std::array<uint64_t, 5> phiMasks_{};
    KeyMap<BasicBlock *> stops_;
};

// The definitions made so far in the block being walked, cleared per block at the cost of the
// keys it filled.
class LocalDefMap
{
  public:
    Operand *Find(int key) const { return slots_[key]; }
    void Add(int key, Operand *operand)
    {
        if (slots_[key] == nullptr)
            keys_[count_++] = key;
        slots_[key] = operand;
    }
    void Clear()
    {
        for (int index = 0; index < count_; index++)
            slots_[keys_[index]] = nullptr;
        count_ = 0;
    }
    int Count() const { return count_; }
    int KeyAt(int index) const { return keys_[index]; }

  private:
    std::array<Operand *, Ssa::RegisterKeyCount> slots_{};
    std::array<int, Ssa::RegisterKeyCount> keys_{};
    int count_ = 0;
};

// Where a definition of a register was found: its block and operand.
struct Definition {
    BasicBlock *Block;
    Operand *Value;
};

class Renamer
{
  public:
    explicit Renamer(const std::vector<BasicBlock *> &blocks)
        : blocks_(blocks), defMaps_(blocks.size())
    {
    }

    void DefineAndPlacePhis();
    void ResolveReads();

  private:
    // The outcome of walking the dominators of a block for a register.
    struct Search {
        BasicBlock *Block; // where the walk stopped, null when it found nothing
        Operand *Value;    // the definition found there, null when that block needs a phi
    };

    DefMap &MapOf(const BasicBlock *block);
    static int KeyOf(const Operand *operand);
    void PlacePhis(BasicBlock *block, int key);
    Operand *FindDefinitionForCurrent(BasicBlock *block, int key);
    Definition FindDefinition(BasicBlock *block, int key);
    Search SearchDominators(BasicBlock *block, int key);
    Operand *InsertPhi(BasicBlock *block, int key);
    PhiNode *StartPhi(BasicBlock *block, int key);
    static void AddPhi(BasicBlock *block, PhiNode *phi);

    const std::vector<BasicBlock *> &blocks_;
    std::vector<DefMap> defMaps_;
    LocalDefMap local_;
    std::vector<const BasicBlock *> path_;
    // The blocks PlacePhis has still to visit.
    std::vector<BasicBlock *> phiQueue_;
};

DefMap &Renamer::MapOf(const BasicBlock *block)
{
    if (block->Index < 0 || static_cast<size_t>(block->Index) >= blocks_.size() ||
        blocks_[block->Index] != block)
        throw InvalidOperationException("Block " +
                                        TranslatorException::Quote(std::to_string(block->Index)) +
                                        " is not a block of the function.");
    return defMaps_[block->Index];
}

int Renamer::KeyOf(const Operand *operand)
{
    return Ssa::GetKeyFromRegister(operand->GetRegister());
}

static bool IsRegister(const Operand *operand)
{
    return operand != nullptr && operand->Type() == OperandType::Register;
}

// Calls visit(operation) on each operation of block, first to last.
template <typename Visit>
static void ForEachOperation(BasicBlock *block, Visit visit)
{
    for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode())
        if (Operation *operation = node->AsOperation())
            visit(operation);
}

// Calls visit(index, source) on each source of operation that is a register, in order.
template <typename Visit>
static void ForEachRegisterSource(Operation *operation, Visit visit)
{
    for (int index = 0; index < operation->SourcesCount(); index++) {
        Operand *source = operation->GetSource(index);
        if (IsRegister(source))
            visit(index, source);
    }
}

// First pass: within each block, reads after a write take the write's local and every write a
// new local; the block's last write of each register is its outgoing definition, and the
// blocks in the iterated dominance frontier of the definition are marked for a phi.
void Renamer::DefineAndPlacePhis()
{
    for (BasicBlock *block : blocks_) {
        ForEachOperation(block, [&](Operation *operation) {
            ForEachRegisterSource(operation, [&](int index, Operand *source) {
                if (Operand *local = local_.Find(KeyOf(source)))
                    operation->SetSource(index, local);
            });
            for (int index = 0; index < operation->DestsCount(); index++) {
                Operand *dest = operation->GetDest(index);
                if (!IsRegister(dest))
                    continue;
                Operand *local = OperandHelper::Local();
                local_.Add(KeyOf(dest), local);
                operation->SetDest(index, local);
            }
        });
        for (int index = 0; index < local_.Count(); index++) {
            int key = local_.KeyAt(index);
            MapOf(block).TryAdd(key, local_.Find(key));
            PlacePhis(block, key);
        }
        local_.Clear();
    }
}

void Renamer::PlacePhis(BasicBlock *block, int key)
{
    // First in, first out; one array serves every call.
    phiQueue_.assign(1, block);
    for (size_t next = 0; next < phiQueue_.size(); next++) {
        BasicBlock *current = phiQueue_[next];
        for (BasicBlock *frontier : current->DominanceFrontiers()) {
            TranslationBudget::Step();
            if (MapOf(frontier).AddPhi(key))
                phiQueue_.push_back(frontier);
        }
    }
}

// Second pass: every register still read is replaced by the definition that reaches it.
void Renamer::ResolveReads()
{
    for (BasicBlock *block : blocks_) {
        ForEachOperation(block, [&](Operation *operation) {
            ForEachRegisterSource(operation, [&](int index, Operand *source) {
                int key = KeyOf(source);
                Operand *local = local_.Find(key);
                if (local == nullptr) {
                    local = FindDefinitionForCurrent(block, key);
                    local_.Add(key, local);
                }
                operation->SetSource(index, local);
            });
        });
        local_.Clear();
    }
}

// A block marked for a phi gets one for the read, even when a lookup from another block gave
// it one already; its outgoing definition stays the first.
Operand *Renamer::FindDefinitionForCurrent(BasicBlock *block, int key)
{
    if (MapOf(block).HasPhi(key))
        return InsertPhi(block, key);
    if (block->ImmediateDominator == nullptr)
        throw InvalidOperationException("Block " +
                                        TranslatorException::Quote(std::to_string(block->Index)) +
                                        " has no immediate dominator.");
    if (block->ImmediateDominator != block)
        return FindDefinition(block->ImmediateDominator, key).Value;
    return OperandHelper::Undefined();
}

// Walks block, its immediate dominator, and so on up to the entry, stopping at the first that
// defines key or is marked for a phi of it. Those blocks are fixed once the first pass is
// done (the second only adds definitions to blocks marked for a phi), so where a walk from a
// block stops never changes: it is remembered for every block passed on the way, and later
// walks through them jump there at once. Deeply nested code thus costs no walk per block down
// the whole dominator chain.
Renamer::Search Renamer::SearchDominators(BasicBlock *block, int key)
{
    BasicBlock *stop = nullptr;
    path_.clear();
    for (BasicBlock *current = block;; current = current->ImmediateDominator) {
        TranslationBudget::Step();
        if (current == nullptr)
            throw InvalidOperationException(
                "Block " + TranslatorException::Quote(std::to_string(block->Index)) +
                " has no chain of immediate dominators up to the entry.");
        const DefMap &map = MapOf(current);
        if (const std::optional<BasicBlock *> known = map.FindStop(key)) {
            stop = *known;
            break;
        }
        if (map.Find(key) != nullptr || map.HasPhi(key)) {
            stop = current;
            break;
        }
        path_.push_back(current);
        if (current->ImmediateDominator == current)
            break;
    }
    for (const BasicBlock *passed : path_)
        MapOf(passed).RememberStop(key, stop);
    if (stop == nullptr)
        return {nullptr, nullptr};
    return {stop, MapOf(stop).Find(key)};
}

Definition Renamer::FindDefinition(BasicBlock *block, int key)
{
    Search search = SearchDominators(block, key);
    if (search.Block == nullptr)
        return {block, OperandHelper::Undefined()};
    if (search.Value == nullptr)
        return {search.Block, InsertPhi(search.Block, key)};
    return {search.Block, search.Value};
}

// A new phi at the start of block, after the phis already there; its result becomes the
// block's definition of key (unless it has one) before any predecessor is looked at, so that a
// lookup coming back to the block around a loop finds it.
PhiNode *Renamer::StartPhi(BasicBlock *block, int key)
{
    Operand *result = OperandHelper::Local();
    PhiNode *phi = PhiNode::New(result);
    AddPhi(block, phi);
    MapOf(block).TryAdd(key, result);
    return phi;
}

void Renamer::AddPhi(BasicBlock *block, PhiNode *phi)
{
    INode *lastPhi = nullptr;
    for (INode *node = block->Operations.First(); node != nullptr && node->AsPhiNode();
         node = node->NextNode())
        lastPhi = node;
    if (lastPhi != nullptr)
        block->Operations.AddAfter(lastPhi, phi);
    else
        block->Operations.AddFirst(phi);
}

// Fills the phi of block with the definition reaching the end of each predecessor. A
// predecessor whose definition needs a phi of its own opens a new frame rather than a nested
// call: phis are made and filled in the same order as a recursive walk would, on a heap stack.
Operand *Renamer::InsertPhi(BasicBlock *block, int key)
{
    struct Frame {
        BasicBlock *Block;
        PhiNode *Phi;
        size_t NextPredecessor;
        BasicBlock *Waiting; // the block whose phi the frame above makes for this one
    };
    std::vector<Frame> frames{{block, StartPhi(block, key), 0, nullptr}};
    Operand *finished = nullptr;
    while (!frames.empty()) {
        TranslationBudget::Step();
        Frame &frame = frames.back();
        if (finished != nullptr) {
            frame.Phi->AddSource(frame.Waiting, finished);
            frame.NextPredecessor++;
            finished = nullptr;
        }
        const std::vector<BasicBlock *> &predecessors = frame.Block->Predecessors();
        if (frame.NextPredecessor == predecessors.size()) {
            finished = frame.Phi->Dest();
            frames.pop_back();
            continue;
        }
        BasicBlock *predecessor = predecessors[frame.NextPredecessor];
        Search search = SearchDominators(predecessor, key);
        if (search.Block != nullptr && search.Value == nullptr) {
            frame.Waiting = search.Block;
            frames.push_back({search.Block, StartPhi(search.Block, key), 0, nullptr});
            continue;
        }
        if (search.Block == nullptr)
            frame.Phi->AddSource(predecessor, OperandHelper::Undefined());
        else
            frame.Phi->AddSource(search.Block, search.Value);
        frame.NextPredecessor++;
    }
    return finished;
}

} // namespace

void Ssa::Rename(const std::vector<BasicBlock *> &blocks)
{
    Renamer renamer(blocks);
    renamer.DefineAndPlacePhis();
    renamer.ResolveReads();
}

} // namespace Corvane::Graphics::Shader::Translation
