// A map from one node pointer to another, for the lookups of the structuring pass.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace Corvane::Graphics::Shader::StructuredIr
{

// Structuring looks every local variable an operation reads up in one map, several times per
// instruction; a node-based hash map costs an allocation per entry and a pointer chase per
// lookup. This one keeps its entries in one array with open addressing and linear probing, and
// grows to keep at most half of it full. Entries are only added and all cleared at once, which is
// what structuring a function needs. Keys are never null: null marks a free slot.
template <class Key, class Value>
class PointerMap
{
  public:
    // The value stored for key, or null.
    Value *Find(const Key *key) const
    {
        if (count_ == 0)
            return nullptr;
        for (size_t at = Home(key);; at = (at + 1) & Mask()) {
            const Entry &entry = entries_[at];
            if (entry.key == key)
                return entry.value;
            if (entry.key == nullptr)
                return nullptr;
        }
    }

    bool Contains(const Key *key) const { return Find(key) != nullptr; }

    // Stores value for key; key must not be in the map yet and value must not be null.
    void Add(const Key *key, Value *value)
    {
        if ((count_ + 1) * 2 > entries_.size())
            Grow();
        Place(key, value);
        count_++;
    }

    void Clear()
    {
        if (count_ == 0)
            return;
        entries_.assign(entries_.size(), Entry{});
        count_ = 0;
    }

    size_t Count() const { return count_; }

  private:
    struct Entry {
        const Key *key = nullptr;
        Value *value = nullptr;
    };

    static constexpr size_t FirstSize = 32;

    size_t Mask() const { return entries_.size() - 1; }

    // Nodes are aligned, so the low bits carry nothing; a multiplicative hash spreads the rest.
    size_t Home(const Key *key) const
    {
        const uint64_t bits = reinterpret_cast<uintptr_t>(key) >> 3;
        return (size_t)((bits * 0x9E3779B97F4A7C15ull) >> 32) & Mask();
    }

    void Place(const Key *key, Value *value)
    {
        size_t at = Home(key);
        while (entries_[at].key != nullptr)
            at = (at + 1) & Mask();
        entries_[at] = {key, value};
    }

    void Grow()
    {
        std::vector<Entry> old(entries_.empty() ? FirstSize : entries_.size() * 2);
        old.swap(entries_);
        for (const Entry &entry : old) {
            if (entry.key != nullptr)
                Place(entry.key, entry.value);
        }
    }

    std::vector<Entry> entries_;
    size_t count_ = 0;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
