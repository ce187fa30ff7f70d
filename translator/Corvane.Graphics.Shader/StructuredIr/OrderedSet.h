// A set that remembers the order in which its members were added.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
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
// Every operand of the tree carries two sets, most of them empty: so an empty set allocates
// nothing and a small one makes one allocation, the index only exists once it is needed.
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
        const T &operator*() const { return set_->slots_[at_].Value; }
        const T *operator->() const { return &set_->slots_[at_].Value; }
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

    OrderedSet() = default;
    OrderedSet(const OrderedSet &other)
        : slots_(other.slots_), count_(other.count_),
          places_(other.places_ != nullptr ? std::make_unique<Index>(*other.places_) : nullptr)
    {
    }
    OrderedSet(OrderedSet &&other) noexcept
        : slots_(std::move(other.slots_)), count_(std::exchange(other.count_, 0)),
          places_(std::move(other.places_))
    {
        other.slots_.clear();
    }
    OrderedSet &operator=(const OrderedSet &other)
    {
        if (this != &other)
            *this = OrderedSet(other);
        return *this;
    }
    OrderedSet &operator=(OrderedSet &&other) noexcept
    {
        if (this == &other)
            return *this;
        slots_ = std::move(other.slots_);
        other.slots_.clear();
        count_ = std::exchange(other.count_, 0);
        places_ = std::move(other.places_);
        return *this;
    }

    // Adds value at the end; false when it was a member already.
    bool Add(const T &value)
    {
        if (Find(value) != NotFound)
            return false;
        slots_.push_back(Slot{value, true});
        count_++;
        if (places_ != nullptr)
            places_->emplace(value, slots_.size() - 1);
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
        slots_[at].Live = false;
        count_--;
        if (places_ != nullptr)
            places_->erase(value);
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
        if (places_ != nullptr) {
            const auto place = places_->find(value);
            return place == places_->end() ? NotFound : place->second;
        }
        for (size_t at = 0; at < slots_.size(); at++) {
            if (slots_[at].Live && slots_[at].Value == value)
                return at;
        }
        return NotFound;
    }

    // The first place from at on that holds a member, or the end.
    size_t NextLive(size_t at) const
    {
        while (at < slots_.size() && !slots_[at].Live)
            at++;
        return at;
    }

    void BuildIndex()
    {
        if (places_ == nullptr)
            places_ = std::make_unique<Index>();
        places_->clear();
        places_->reserve(slots_.size());
        for (size_t at = 0; at < slots_.size(); at++) {
            if (slots_[at].Live)
                places_->emplace(slots_[at].Value, at);
        }
    }

    // Closes the holes, keeping the order.
    void Compact()
    {
        size_t kept = 0;
        for (size_t at = 0; at < slots_.size(); at++) {
            if (slots_[at].Live)
                slots_[kept++] = slots_[at];
        }
        slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(kept), slots_.end());
        if (places_ != nullptr)
            BuildIndex();
    }

    // A member, or the hole a removed one left (Live false).
    struct Slot {
        T Value;
        bool Live;
    };
    using Index = std::unordered_map<T, size_t>;

    std::vector<Slot> slots_;
    size_t count_ = 0;
    // The places of the members, once the set grew past SmallCount members.
    std::unique_ptr<Index> places_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
