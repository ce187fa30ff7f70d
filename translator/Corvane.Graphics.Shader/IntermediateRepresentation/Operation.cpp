/*
 * Keeps an operation's operand lists and the links recorded on the operands in step. Constructors
 * fill the lists first and then link every entry, and later edits change the list and report the
 * change through Assign and Unassign for destinations, Use and Release for sources. The flag
 * passed with Use, Release and Unassign says whether the operation holds the operand in another
 * place too, so the order of searching and changing a list matters in each method. The New
 * factories run the same constructors inside the current arena.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

#include <algorithm>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Compares pointers, not values: two constant operands holding the same number count as different
// operands here.
template <typename Operands>
static bool Contains(const Operands &operands, const Operand *operand)
{
    return std::find(operands.begin(), operands.end(), operand) != operands.end();
}

// Raises the index error of the node accessors when index is not below count.
static void CheckIndex(int index, int count, const char *what)
{
    if (index < 0 || index >= count)
        throw ArgumentOutOfRangeException(
            "The index " + TranslatorException::Quote(std::to_string(index)) + " is outside the " +
            std::to_string(count) + " " + what + " of the operation.");
}

Operation::Operation(Sources sources)
    : Inst(static_cast<Instruction>(0)), sources_(std::move(sources))
{
    LinkAll();
}

Operation::Operation(Instruction inst, int32_t index, Dests dests, Sources sources)
    : Inst(inst), Index(index), dests_(std::move(dests)), sources_(std::move(sources))
{
    LinkAll();
}

// A null dest leaves the list empty, so DestsCount is 0, whereas a null inside a Dests list given
// to the other constructor keeps its slot and is counted.
Operation::Operation(Instruction inst, Operand *dest, Sources sources)
    : Inst(inst), sources_(std::move(sources))
{
    if (dest != nullptr)
        dests_.push_back(dest);
    LinkAll();
}

// The parameter type is qualified because the member StorageKind hides the enum of that name
// inside the class.
Operation::Operation(Instruction inst, IntermediateRepresentation::StorageKind storageKind,
                     Operand *dest, Sources sources)
    : Operation(inst, dest, std::move(sources))
{
    StorageKind = storageKind;
}

Operation *Operation::New(Sources sources)
{
    return IrArena::Current().Make<Operation>(std::move(sources));
}

Operation *Operation::New(Instruction inst, int32_t index, Dests dests, Sources sources)
{
    return IrArena::Current().Make<Operation>(inst, index, std::move(dests), std::move(sources));
}

Operation *Operation::New(Instruction inst, Operand *dest, Sources sources)
{
    return IrArena::Current().Make<Operation>(inst, dest, std::move(sources));
}

Operation *Operation::New(Instruction inst, IntermediateRepresentation::StorageKind storageKind,
                          Operand *dest, Sources sources)
{
    return IrArena::Current().Make<Operation>(inst, storageKind, dest, std::move(sources));
}

// The search for each source covers only the entries before it. With sources {a, b, a}, the first
// a and b pass false and the second a passes true, so a lists this operation once.
void Operation::LinkAll()
{
    for (Operand *dest : dests_)
        Assign(dest);
    for (size_t index = 0; index < sources_.size(); index++) {
        Operand *source = sources_[index];
        Use(source, std::find(sources_.begin(), sources_.begin() + index, source) !=
                        sources_.begin() + index);
    }
}

Operand *Operation::GetDest(int index) const
{
    CheckIndex(index, DestsCount(), "destinations");
    return dests_[index];
}

Operand *Operation::GetSource(int index) const
{
    CheckIndex(index, SourcesCount(), "sources");
    return sources_[index];
}

// The search for source must precede the write, or it would find the slot just filled; the search
// for old must follow it, so that only other slots count. Storing the operand already there passes
// true to both calls.
void Operation::SetSource(int index, Operand *source)
{
    CheckIndex(index, SourcesCount(), "sources");
    Operand *old = sources_[index];
    const bool alreadyRead = Contains(sources_, source);
    sources_[index] = source;
    Use(source, alreadyRead);
    Release(old, Contains(sources_, old));
}

// Unassign comes after the new list is in place, so an old destination that still stands in
// another slot, or is dest itself, is reported as still held.
void Operation::SetDest(int index, Operand *dest)
{
    CheckIndex(index, DestsCount(), "destinations");
    Operand *old = dests_[index];
    dests_[index] = dest;
    Assign(dest);
    Unassign(old, Contains(dests_, old));
}

// The old list is moved aside first. The clear is needed because a moved-from container is not
// guaranteed to be empty. An old destination equal to dest is passed as still held.
void Operation::SetDest(Operand *dest)
{
    Dests old = std::move(dests_);
    dests_.clear();
    if (dest != nullptr)
        dests_.push_back(dest);
    Assign(dest);
    for (Operand *operand : old)
        Unassign(operand, operand == dest);
}

void Operation::AppendDests(const std::vector<Operand *> &dests)
{
    for (Operand *dest : dests) {
        dests_.push_back(dest);
        Assign(dest);
    }
}

void Operation::AppendSources(const std::vector<Operand *> &sources)
{
    for (Operand *source : sources) {
        // Searched again for each entry, so a repeat within the appended sources is noticed as
        // well as one already in the list.
        const bool alreadyRead = Contains(sources_, source);
        sources_.push_back(source);
        Use(source, alreadyRead);
    }
}

void Operation::InsertSource(int index, Operand *source)
{
    // One more than the source count is allowed, so the end is a valid place: with 3 sources,
    // index 3 appends and index 4 throws.
    CheckIndex(index, SourcesCount() + 1, "source places");
    const bool alreadyRead = Contains(sources_, source);
    sources_.insert(sources_.begin() + index, source);
    Use(source, alreadyRead);
}

// The slot is erased before the search, so it cannot count as a remaining read. Removing index 0
// from {a, b, a} leaves {b, a}, and a is still reported as read.
void Operation::RemoveSource(int index)
{
    CheckIndex(index, SourcesCount(), "sources");
    Operand *old = sources_[index];
    sources_.erase(sources_.begin() + index);
    Release(old, Contains(sources_, old));
}

// The destinations, Index and StorageKind stay as they were. The new source is checked against the
// old list, since sources_ by then holds only source and would always match.
void Operation::TurnInto(Instruction inst, Operand *source)
{
    Inst = inst;
    Sources old = std::move(sources_);
    sources_.clear();
    sources_.push_back(source);
    Use(source, Contains(old, source));
    for (Operand *operand : old)
        Release(operand, operand == source);
}

void Operation::TurnDoubleIntoFloat()
{
    // Instructions carrying the flag finish here. The conversions below are whole instruction
    // codes of their own, so they have to be matched by name.
    if ((Inst & Instruction::FP64) != static_cast<Instruction>(0)) {
        Inst = (Inst & ~Instruction::FP64) | Instruction::FP32;
        return;
    }
    switch (Inst) {
    case Instruction::ConvertFP32ToFP64:
    case Instruction::ConvertFP64ToFP32:
        Inst = Instruction::Copy;
        break;
    case Instruction::ConvertFP64ToS32:
        Inst = Instruction::ConvertFP32ToS32;
        break;
    case Instruction::ConvertFP64ToU32:
        Inst = Instruction::ConvertFP32ToU32;
        break;
    case Instruction::ConvertS32ToFP64:
        Inst = Instruction::ConvertS32ToFP32;
        break;
    case Instruction::ConvertU32ToFP64:
        Inst = Instruction::ConvertU32ToFP32;
        break;
    default:
        break;
    }
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
