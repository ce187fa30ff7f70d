// A map that keeps its entries in the order they were added.
#pragma once

#include <stddef.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace Corvane::Graphics::Shader::Decoders
{

// For the decoder's maps of pushes and pops (the pushes a pop can take, the blocks that pop a
// push): iterated in insertion order, looked up by hash, since one SYNC may be reached by
// thousands of SSYs.
template <class Key, class Value>
class OrderedMap
{
  public:
    using Entry = std::pair<Key, Value>;

    // The value of key, or null.
    Value *Find(const Key &key)
    {
        const auto position = positions_.find(key);
        return position == positions_.end() ? nullptr : &entries_[position->second].second;
    }
    const Value *Find(const Key &key) const { return const_cast<OrderedMap *>(this)->Find(key); }
    bool Contains(const Key &key) const { return positions_.contains(key); }

    // Adds the entry at the end; the caller checks that key is not there yet.
    Value &Add(Key key, Value value)
    {
        positions_.emplace(key, entries_.size());
        return entries_.emplace_back(std::move(key), std::move(value)).second;
    }

    // Gives the entry of key the key renamed, in its place; nothing when key is not there.
    void Rekey(const Key &key, Key renamed)
    {
        const auto position = positions_.find(key);
        if (position == positions_.end())
            return;
        const size_t index = position->second;
        positions_.erase(position);
        positions_.emplace(renamed, index);
        entries_[index].first = std::move(renamed);
    }

    // Moves every entry, in order, to the end of other.
    void MoveAllTo(OrderedMap &other)
    {
        for (Entry &entry : entries_)
            other.Add(std::move(entry.first), std::move(entry.second));
        entries_.clear();
        positions_.clear();
    }

    size_t Count() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<Key, size_t> positions_;
};

} // namespace Corvane::Graphics::Shader::Decoders
