// A small map that keeps its entries in the order they were added.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace Corvane::Graphics::Shader::Decoders
{

// For the decoder's few-entry maps (the pushes a pop can take, the blocks that pop a push):
// a list searched from the front, iterated in insertion order.
template <class Key, class Value>
class OrderedMap
{
  public:
    using Entry = std::pair<Key, Value>;

    // The value of key, or null.
    Value *Find(const Key &key)
    {
        const auto entry = Position(key);
        return entry == entries_.end() ? nullptr : &entry->second;
    }
    const Value *Find(const Key &key) const { return const_cast<OrderedMap *>(this)->Find(key); }
    bool Contains(const Key &key) const { return Find(key) != nullptr; }

    // Adds the entry at the end; the caller checks that key is not there yet.
    Value &Add(Key key, Value value)
    {
        return entries_.emplace_back(std::move(key), std::move(value)).second;
    }

    // Gives the entry of key the key renamed, in its place; nothing when key is not there.
    void Rekey(const Key &key, Key renamed)
    {
        const auto entry = Position(key);
        if (entry != entries_.end()) {
            entry->first = std::move(renamed);
        }
    }

    // Moves every entry, in order, to the end of other.
    void MoveAllTo(OrderedMap &other)
    {
        std::move(entries_.begin(), entries_.end(), std::back_inserter(other.entries_));
        entries_.clear();
    }

    size_t Count() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    auto Position(const Key &key) { return std::ranges::find(entries_, key, &Entry::first); }

    std::vector<Entry> entries_;
};

} // namespace Corvane::Graphics::Shader::Decoders
