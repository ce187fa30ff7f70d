// A set that remembers the order in which its members were added.
#pragma once

#include <stddef.h>

#include <list>
#include <unordered_map>
#include <vector>

namespace Corvane::Graphics::Shader::StructuredIr
{

// The structured program's sets (locals, readers and writers of a variable, the inputs and
// outputs in use) are walked by the code generators, whose declarations must come out in the
// same order on every run; so iteration follows insertion, never the hash. Adding, removing and
// looking up take constant time, since the optimiser drops locals one by one from large sets.
template <class T>
class OrderedSet
{
  public:
    using const_iterator = typename std::list<T>::const_iterator;

    OrderedSet() = default;
    OrderedSet(const OrderedSet &other) { *this = other; }
    OrderedSet(OrderedSet &&other) = default;
    OrderedSet &operator=(OrderedSet &&other) = default;
    OrderedSet &operator=(const OrderedSet &other)
    {
        if (this != &other) {
            order_.clear();
            members_.clear();
            for (const T &value : other.order_)
                Add(value);
        }
        return *this;
    }

    // Adds value at the end; false when it was a member already.
    bool Add(const T &value)
    {
        if (members_.count(value) != 0)
            return false;
        members_.emplace(value, order_.insert(order_.end(), value));
        return true;
    }

    // Takes value out, keeping the order of the others; false when it was not a member.
    bool Remove(const T &value)
    {
        const auto member = members_.find(value);
        if (member == members_.end())
            return false;
        order_.erase(member->second);
        members_.erase(member);
        return true;
    }

    bool Contains(const T &value) const { return members_.count(value) != 0; }
    size_t Count() const { return order_.size(); }
    bool Empty() const { return order_.empty(); }
    // A copy of the members in insertion order, to walk while the set changes.
    std::vector<T> Items() const { return std::vector<T>(order_.begin(), order_.end()); }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }

  private:
    std::list<T> order_;
    std::unordered_map<T, typename std::list<T>::iterator> members_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
