// A map that keeps its entries in the order they were added.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Corvane::Graphics::Shader::Decoders
{

// For the decoder's maps of pushes and pops (the pushes a pop can take, the blocks that pop a
// push): iterated in insertion order. Nearly every such map holds one or two entries, which a
// scan finds sooner than a hash does and which need no allocation beyond the entries; a map
// that grows past IndexedFrom entries is indexed by hash from then on, since one SYNC may be
// reached by thousands of SSYs.
template <class Key, class Value>
class OrderedMap
{
  public:
    using Entry = std::pair<Key, Value>;

    // The value of key, or null.
    Value *Find(const Key &key)
    {
        const size_t index = IndexOf(key);
        return index == entries_.size() ? nullptr : &entries_[index].second;
    }
    const Value *Find(const Key &key) const { return const_cast<OrderedMap *>(this)->Find(key); }
    bool Contains(const Key &key) const { return IndexOf(key) != entries_.size(); }

    // Adds the entry at the end; the caller checks that key is not there yet.
    Value &Add(Key key, Value value)
    {
        if (!positions_.empty()) {
            positions_.emplace(key, entries_.size());
        } else if (entries_.size() == IndexedFrom) {
            for (size_t index = 0; index < entries_.size(); index++)
                positions_.emplace(entries_[index].first, index);
            positions_.emplace(key, entries_.size());
        }
        return entries_.emplace_back(std::move(key), std::move(value)).second;
    }

    // Gives the entry of key the key renamed, in its place; nothing when key is not there.
    void Rekey(const Key &key, Key renamed)
    {
        const size_t index = IndexOf(key);
        if (index == entries_.size())
            return;
        if (!positions_.empty()) {
            positions_.erase(key);
            positions_.emplace(renamed, index);
        }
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
    // Whether the map took memory for entries, even for ones it has moved away since.
    bool HoldsMemory() const { return entries_.capacity() != 0; }
    bool Empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    static constexpr size_t IndexedFrom = 8;

    // The position of key's entry, or the count of entries when there is none.
    size_t IndexOf(const Key &key) const
    {
        if (positions_.empty()) {
            const auto found = std::ranges::find(entries_, key, &Entry::first);
            return static_cast<size_t>(found - entries_.begin());
        }
        const auto position = positions_.find(key);
        return position == positions_.end() ? entries_.size() : position->second;
    }

    std::vector<Entry> entries_;
    // Empty until the map holds more than IndexedFrom entries.
    std::unordered_map<Key, size_t> positions_;
};

} // namespace Corvane::Graphics::Shader::Decoders
