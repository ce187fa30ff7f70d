// A set that remembers the order in which its members were added.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <unordered_map>
#include <vector>

namespace Corvane::Graphics::Shader::StructuredIr
{

// The structured program's sets (locals, readers and writers of a variable, the inputs and
// outputs in use) are walked by the code generators, whose declarations must come out in the
// same order on every run; so iteration follows insertion, never the hash. Adding, removing and
// looking up take constant time (amortised), since the optimiser drops locals one by one from
// large sets.
//
// Most sets are the readers and writers of one variable, a few members each, and there is one
// pair per variable: the members lie in one array, in insertion order, where a removed member
// leaves a hole until holes make up half of it; a set looks its members up by a walk of the
// array until it grows past SmallCount members, and by an index of their places from then on.
template <class T>
class OrderedSet
{
  public:
    class const_iterator
    {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;

        const_iterator() = default;
        const T &operator*() const { return set_->slots_[at_]; }
        const T *operator->() const { return &set_->slots_[at_]; }
        const_iterator &operator++()
        {
            at_ = set_->NextLive(at_ + 1);
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator &other) const { return at_ == other.at_; }

      private:
        friend class OrderedSet;
        const_iterator(const OrderedSet *set, size_t at) : set_(set), at_(at) {}

        const OrderedSet *set_ = nullptr;
        size_t at_ = 0;
    };

    // Adds value at the end; false when it was a member already.
    bool Add(const T &value)
    {
        if (Find(value) != NotFound)
            return false;
        slots_.push_back(value);
        live_.push_back(true);
        count_++;
        if (indexed_)
            places_.emplace(value, slots_.size() - 1);
        else if (count_ > SmallCount)
            BuildIndex();
        return true;
    }

    // Takes value out, keeping the order of the others; false when it was not a member.
    bool Remove(const T &value)
    {
        const size_t at = Find(value);
        if (at == NotFound)
            return false;
        live_[at] = false;
        count_--;
        if (indexed_)
            places_.erase(value);
        if (2 * count_ < slots_.size())
            Compact();
        return true;
    }

    bool Contains(const T &value) const { return Find(value) != NotFound; }
    size_t Count() const { return count_; }
    bool Empty() const { return count_ == 0; }
    // A copy of the members in insertion order, to walk while the set changes.
    std::vector<T> Items() const { return std::vector<T>(begin(), end()); }
    const_iterator begin() const { return const_iterator(this, NextLive(0)); }
    const_iterator end() const { return const_iterator(this, slots_.size()); }

  private:
    static constexpr size_t SmallCount = 8;
    static constexpr size_t NotFound = SIZE_MAX;

    // The place of value in slots_, or NotFound.
    size_t Find(const T &value) const
    {
        if (indexed_) {
            const auto place = places_.find(value);
            return place == places_.end() ? NotFound : place->second;
        }
        for (size_t at = 0; at < slots_.size(); at++) {
            if (live_[at] && slots_[at] == value)
                return at;
        }
        return NotFound;
    }

    // The first place from at on that holds a member, or the end.
    size_t NextLive(size_t at) const
    {
        while (at < slots_.size() && !live_[at])
            at++;
        return at;
    }

    void BuildIndex()
    {
        indexed_ = true;
        places_.clear();
        places_.reserve(slots_.size());
        for (size_t at = 0; at < slots_.size(); at++) {
            if (live_[at])
                places_.emplace(slots_[at], at);
        }
    }

    // Closes the holes, keeping the order.
    void Compact()
    {
        size_t kept = 0;
        for (size_t at = 0; at < slots_.size(); at++) {
            if (live_[at])
                slots_[kept++] = slots_[at];
        }
        slots_.resize(kept);
        live_.assign(kept, true);
        if (indexed_)
            BuildIndex();
    }

    std::vector<T> slots_;
    // Whether each slot holds a member or the hole a removed one left.
    std::vector<bool> live_;
    size_t count_ = 0;
    bool indexed_ = false;
    std::unordered_map<T, size_t> places_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
