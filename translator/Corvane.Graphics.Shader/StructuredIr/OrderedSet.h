// A set that remembers the order in which its members were added.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"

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
// Every operand of the tree carries two sets, most of them empty or of one or two members: so
// the first InlineCount members lie inside the set itself, and a set allocates nothing until it
// grows past them; the index only exists once it is needed. The
// index is one array of places in the member array, open-addressed with linear probing and kept
// at most half full, so that the large sets (a function's locals) allocate nothing per member.
template <class T, size_t InlineCount = 2>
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
    OrderedSet(const OrderedSet &other) : slots_(other.slots_), count_(other.count_)
    {
        AssignPlaces(other.placesSize_);
        std::copy(other.places_.get(), other.places_.get() + placesSize_, places_.get());
    }
    OrderedSet(OrderedSet &&other) noexcept
        : slots_(std::move(other.slots_)), places_(std::move(other.places_)),
          placesSize_(std::exchange(other.placesSize_, 0)), count_(std::exchange(other.count_, 0))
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
        placesSize_ = std::exchange(other.placesSize_, 0);
        return *this;
    }

    // Adds value at the end; false when it was a member already.
    bool Add(const T &value)
    {
        if (Find(value) != NotFound)
            return false;
        slots_.push_back(Slot{value, true});
        count_++;
        if (placesSize_ != 0 && 2 * slots_.size() <= placesSize_)
            Place(slots_.size() - 1);
        else if (placesSize_ != 0 || count_ > SmallCount)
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
        if (placesSize_ != 0)
            Unplace(at);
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
    // An index entry that holds no place.
    static constexpr uint32_t Free = UINT32_MAX;

    // The place of value in slots_, or NotFound.
    size_t Find(const T &value) const
    {
        if (placesSize_ != 0) {
            for (size_t at = Home(value);; at = (at + 1) & Mask()) {
                const uint32_t place = places_[at];
                if (place == Free)
                    return NotFound;
                if (slots_[place].Value == value)
                    return place;
            }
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

    size_t Mask() const { return placesSize_ - 1; }

    // The first index entry to probe for value: the hash spread by a multiplication, since
    // that of a pointer is its address, whose low bits are all alike.
    size_t Home(const T &value) const
    {
        const uint64_t hash = static_cast<uint64_t>(std::hash<T>{}(value));
        return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & Mask();
    }

    // Enters the live member at place into the index, which has room for it.
    void Place(size_t place)
    {
        size_t at = Home(slots_[place].Value);
        while (places_[at] != Free)
            at = (at + 1) & Mask();
        places_[at] = static_cast<uint32_t>(place);
    }

    // Takes place out of the index and moves later entries of its probe run back into the gap,
    // so that every lookup still reaches its entry before a free one.
    void Unplace(size_t place)
    {
        size_t gap = Home(slots_[place].Value);
        while (places_[gap] != place)
            gap = (gap + 1) & Mask();
        for (size_t at = (gap + 1) & Mask(); places_[at] != Free; at = (at + 1) & Mask()) {
            const size_t home = Home(slots_[places_[at]].Value);
            // The entry at at may fill the gap when its home does not lie in (gap, at].
            if (((at - home) & Mask()) >= ((at - gap) & Mask())) {
                places_[gap] = places_[at];
                gap = at;
            }
        }
        places_[gap] = Free;
    }

    void AssignPlaces(size_t size)
    {
        if (size != placesSize_) {
            places_ = size != 0 ? std::make_unique_for_overwrite<uint32_t[]>(size) : nullptr;
            placesSize_ = static_cast<uint32_t>(size);
        }
    }

    // Makes the index anew for the members, with room for as many again.
    void BuildIndex()
    {
        size_t size = 32;
        while (size < 4 * slots_.size())
            size *= 2;
        AssignPlaces(size);
        std::fill(places_.get(), places_.get() + size, Free);
        for (size_t at = 0; at < slots_.size(); at++) {
            if (slots_[at].Live)
                Place(at);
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
        slots_.resize(kept);
        if (placesSize_ != 0)
            BuildIndex();
    }

    // A member, or the hole a removed one left (Live false).
    struct Slot {
        T Value;
        bool Live;
    };

    IntermediateRepresentation::InlineVector<Slot, InlineCount> slots_;
    // The placesSize_ entries of the index (0 or a power of two): the places in slots_ of the
    // members, once the set grew past SmallCount members. The sizes are 32-bit, to keep the
    // set small.
    std::unique_ptr<uint32_t[]> places_;
    uint32_t placesSize_ = 0;
    uint32_t count_ = 0;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
