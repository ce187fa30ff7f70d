// The destinations or sources of an operation: an array of operands that holds its first few in
// place.
#pragma once

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class Operand;

// Almost every operation has at most InlineCount destinations or sources; those live inside
// the operation, so making one allocates nothing beyond the operation itself. Longer lists (a
// call's arguments, a texture operation's coordinates) move to memory of their own.
template <size_t InlineCount>
class OperandList
{
  public:
    OperandList() = default;
    OperandList(std::initializer_list<Operand *> operands)
    {
        Append(operands.begin(), operands.size());
    }
    OperandList(const std::vector<Operand *> &operands)
    {
        Append(operands.data(), operands.size());
    }
    OperandList(const OperandList &other) { Append(other.data(), other.size_); }
    OperandList(OperandList &&other) noexcept { TakeFrom(other); }
    OperandList &operator=(const OperandList &other)
    {
        if (this != &other) {
            clear();
            Append(other.data(), other.size_);
        }
        return *this;
    }
    OperandList &operator=(OperandList &&other) noexcept
    {
        if (this != &other) {
            delete[] heap_;
            TakeFrom(other);
        }
        return *this;
    }
    ~OperandList() { delete[] heap_; }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Operand *operator[](size_t index) const { return data()[index]; }
    Operand *&operator[](size_t index) { return data()[index]; }
    Operand *const *begin() const { return data(); }
    Operand *const *end() const { return data() + size_; }

    void clear() { size_ = 0; }
    void push_back(Operand *operand)
    {
        Reserve(size_ + 1);
        data()[size_++] = operand;
    }
    // Puts operand at index (0 to size), moving the later ones one place on.
    void insert(size_t index, Operand *operand)
    {
        Reserve(size_ + 1);
        Operand **operands = data();
        for (size_t at = size_; at > index; at--)
            operands[at] = operands[at - 1];
        operands[index] = operand;
        size_++;
    }
    void erase(size_t index)
    {
        Operand **operands = data();
        for (size_t at = index; at + 1 < size_; at++)
            operands[at] = operands[at + 1];
        size_--;
    }

  private:
    Operand **data() { return heap_ != nullptr ? heap_ : inline_; }
    Operand *const *data() const { return heap_ != nullptr ? heap_ : inline_; }

    void Append(Operand *const *operands, size_t count)
    {
        Reserve(size_ + count);
        Operand **place = data() + size_;
        for (size_t index = 0; index < count; index++)
            place[index] = operands[index];
        size_ += count;
    }

    void Reserve(size_t count)
    {
        if (count > (heap_ != nullptr ? heapCapacity_ : InlineCount))
            Grow(count);
    }

    // Moves the operands to memory of their own for at least count of them. The rare path,
    // kept out of line.
    [[gnu::noinline]] void Grow(size_t count)
    {
        const size_t capacity = heap_ != nullptr ? heapCapacity_ : InlineCount;
        const size_t grown = std::max(count, capacity * 2);
        Operand **heap = new Operand *[grown];
        std::copy_n(data(), size_, heap);
        delete[] heap_;
        heap_ = heap;
        heapCapacity_ = grown;
    }

    // Takes other's operands and leaves it empty.
    void TakeFrom(OperandList &other)
    {
        size_ = other.size_;
        heap_ = other.heap_;
        heapCapacity_ = other.heapCapacity_;
        if (heap_ == nullptr)
            std::copy_n(other.inline_, InlineCount, inline_);
        other.heap_ = nullptr;
        other.heapCapacity_ = 0;
        other.size_ = 0;
    }

    Operand *inline_[InlineCount] = {};
    // The operands once there are more than InlineCount, else null.
    Operand **heap_ = nullptr;
    size_t heapCapacity_ = 0;
    size_t size_ = 0;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
