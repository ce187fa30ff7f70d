// A set that remembers the order in which its members were added.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace Corvane::Graphics::Shader::StructuredIr
{

// The structured program's sets (locals, readers and writers of a variable, the inputs and
// outputs in use) are walked by the code generators, whose declarations must come out in the
// same order on every run; so iteration follows insertion, never the hash.
template <class T>
class OrderedSet
{
  public:
    using const_iterator = typename std::vector<T>::const_iterator;

    // Adds value at the end; false when it was a member already.
    bool Add(const T &value)
    {
        if (!members_.insert(value).second) {
            return false;
        }
        order_.push_back(value);
        return true;
    }

    // Takes value out, keeping the order of the others; false when it was not a member.
    bool Remove(const T &value)
    {
        if (members_.erase(value) == 0) {
            return false;
        }
        order_.erase(std::find(order_.begin(), order_.end(), value));
        return true;
    }

    bool Contains(const T &value) const { return members_.count(value) != 0; }
    size_t Count() const { return order_.size(); }
    bool Empty() const { return order_.empty(); }
    // The members in insertion order.
    const std::vector<T> &Items() const { return order_; }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }

  private:
    std::unordered_set<T> members_;
    std::vector<T> order_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
