// A dictionary of the SPIR-V generation context: unique keys, enumerated in the order they were
// added (the entry point's interface list and the order of declarations depend on it).
#pragma once

#include <stddef.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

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
        if (!positions_.emplace(key, entries_.size()).second)
            throw ArgumentException("An entry with the same key is already in the table of " +
                                    name_ + ".");
        entries_.emplace_back(key, std::move(value));
    }

    // The value of key; a missing key raises KeyNotFoundException.
    const Value &At(const Key &key) const
    {
        const auto position = positions_.find(key);
        if (position == positions_.end())
            throw KeyNotFoundException("The table of " + name_ + " has no entry for the key.");
        return entries_[position->second].second;
    }

    // The value of key, or null.
    const Value *Find(const Key &key) const
    {
        const auto position = positions_.find(key);
        return position == positions_.end() ? nullptr : &entries_[position->second].second;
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
    std::string name_;
    std::unordered_map<Key, size_t, Hash> positions_;
    std::vector<Entry> entries_;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
