// A dictionary of the SPIR-V generation context: unique keys, enumerated in the order they were
// added (the entry point's interface list and the order of declarations depend on it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

// The locals' table takes an entry per variable of the program and a lookup per read, so the
// positions of the entries are found through one open-addressed array (linear probing, at most
// half full) rather than a node per entry.
template <class Key, class Value, class Hash = std::hash<Key>>
class ContextTable
{
  public:
    using Entry = std::pair<Key, Value>;

    // name says what the table holds, for the messages of failed lookups.
    explicit ContextTable(std::string name) : name_(std::move(name)) {}

    // Adds the entry at the end; a key that is there already raises ArgumentException.
    void Add(const Key &key, Value value)
    {
        if (Position(key) != NotFound)
            throw ArgumentException("An entry with the same key is already in the table of " +
                                    name_ + ".");
        entries_.emplace_back(key, std::move(value));
        if (2 * entries_.size() > positions_.size())
            Reindex();
        else
            Place(entries_.size() - 1);
    }

    // The value of key; a missing key raises KeyNotFoundException.
    const Value &At(const Key &key) const
    {
        const size_t position = Position(key);
        if (position == NotFound)
            throw KeyNotFoundException("The table of " + name_ + " has no entry for the key.");
        return entries_[position].second;
    }

    // The value of key, or null.
    const Value *Find(const Key &key) const
    {
        const size_t position = Position(key);
        return position == NotFound ? nullptr : &entries_[position].second;
    }

    void Clear()
    {
        positions_.clear();
        entries_.clear();
    }

    size_t Count() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    static constexpr size_t NotFound = SIZE_MAX;
    // A slot of positions_ that holds no position.
    static constexpr uint32_t Free = UINT32_MAX;

    size_t Mask() const { return positions_.size() - 1; }

    // The first slot to probe for key: the hash spread by a multiplication, since that of a
    // pointer is its address, whose low bits are all alike.
    size_t Home(const Key &key) const
    {
        const uint64_t hash = static_cast<uint64_t>(Hash{}(key));
        return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & Mask();
    }

    // The position of key's entry, or NotFound.
    size_t Position(const Key &key) const
    {
        if (positions_.empty())
            return NotFound;
        for (size_t at = Home(key);; at = (at + 1) & Mask()) {
            const uint32_t position = positions_[at];
            if (position == Free)
                return NotFound;
            if (entries_[position].first == key)
                return position;
        }
    }

    void Place(size_t position)
    {
        size_t at = Home(entries_[position].first);
        while (positions_[at] != Free)
            at = (at + 1) & Mask();
        positions_[at] = static_cast<uint32_t>(position);
    }

    // Makes the index anew with room for as many entries again.
    void Reindex()
    {
        positions_.assign(positions_.empty() ? 16 : 2 * positions_.size(), Free);
        for (size_t position = 0; position < entries_.size(); position++)
            Place(position);
    }

    std::string name_;
    std::vector<Entry> entries_;
    // The position in entries_ of each key, at its hash.
    std::vector<uint32_t> positions_;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
