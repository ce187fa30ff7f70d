// A growable array that keeps its first few elements inside itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <concepts>
#include <initializer_list>
#include <new>
#include <ranges>
#include <stdexcept>
#include <type_traits>

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// The trees and the IR hold a great many short lists (an operation's sources, the readers and
// writers of one variable): most of them have one to four entries and are made and dropped by
// the ten thousand in a job. A std::vector allocates for each; this array keeps up to
// InlineCount elements in its own storage and goes to the heap only past that, so a short list
// costs no call of the allocator. The elements are trivially copyable (pointers and small
// records), so growing, copying and moving are copies of bytes. Its interface is the part of
// std::vector's that the lists use.
template <class T, size_t InlineCount>
class InlineVector
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    static_assert(InlineCount > 0);

  public:
    using value_type = T;
    using iterator = T *;
    using const_iterator = const T *;

    InlineVector() = default;
    InlineVector(std::initializer_list<T> values) { Append(values.begin(), values.size()); }
    InlineVector(const T *first, const T *last)
    {
        Append(first, static_cast<size_t>(last - first));
    }
    // The elements of another contiguous array of T (a std::vector, a span).
    template <class Range>
        requires std::ranges::contiguous_range<const Range> &&
                 std::same_as<std::ranges::range_value_t<Range>, T> &&
                 (!std::same_as<std::remove_cvref_t<Range>, InlineVector>)
    InlineVector(const Range &values)
    {
        Append(std::ranges::data(values), std::ranges::size(values));
    }
    InlineVector(const InlineVector &other) { Append(other.data_, other.size_); }
    InlineVector(InlineVector &&other) noexcept { Take(other); }
    InlineVector &operator=(const InlineVector &other)
    {
        if (this != &other) {
            size_ = 0;
            Append(other.data_, other.size_);
        }
        return *this;
    }
    InlineVector &operator=(InlineVector &&other) noexcept
    {
        if (this != &other) {
            Release();
            Take(other);
        }
        return *this;
    }
    ~InlineVector() { Release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    T &operator[](size_t index) { return data_[index]; }
    const T &operator[](size_t index) const { return data_[index]; }
    // std::out_of_range past the end, as std::vector::at.
    const T &at(size_t index) const
    {
        if (index >= size_)
            throw std::out_of_range("InlineVector::at");
        return data_[index];
    }
    T &back() { return data_[size_ - 1]; }
    const T &back() const { return data_[size_ - 1]; }

    void push_back(const T &value)
    {
        if (size_ == capacity_) {
            // value may be an element of this array, which the growth moves.
            const T copy = value;
            Grow(size_ + 1);
            data_[size_++] = copy;
            return;
        }
        data_[size_++] = value;
    }
    void pop_back() { size_--; }
    void clear() { size_ = 0; }
    void reserve(size_t count)
    {
        if (count > capacity_)
            Grow(count);
    }
    // Shrinks to count elements or grows with value-initialised ones.
    void resize(size_t count)
    {
        reserve(count);
        std::fill(data_ + std::min<size_t>(size_, count), data_ + count, T{});
        size_ = static_cast<uint32_t>(count);
    }
    // Puts value before position, moving the later elements one place on.
    T *insert(const T *position, const T &value)
    {
        const size_t index = static_cast<size_t>(position - data_);
        const T copy = value;
        reserve(size_ + 1);
        std::copy_backward(data_ + index, data_ + size_, data_ + size_ + 1);
        data_[index] = copy;
        size_++;
        return data_ + index;
    }
    // Removes the elements in [first, last), keeping the order of the others.
    T *erase(const T *first, const T *last)
    {
        T *at = data_ + (first - data_);
        T *tail = std::copy(data_ + (last - data_), end(), at);
        size_ = static_cast<uint32_t>(tail - data_);
        return at;
    }
    T *erase(const T *position) { return erase(position, position + 1); }

  private:
    bool OnHeap() const { return data_ != inline_; }

    void Append(const T *values, size_t count)
    {
        reserve(size_ + count);
        std::copy(values, values + count, data_ + size_);
        size_ += static_cast<uint32_t>(count);
    }

    // Room for at least count elements on the heap, at least twice the present capacity. Kept
    // out of line: it is the rare path, and inlined into a caller that just emptied an inline
    // array the compiler warns of copies past its end that cannot happen.
    [[gnu::noinline]] void Grow(size_t count)
    {
        const size_t capacity = std::max<size_t>(count, 2 * static_cast<size_t>(capacity_));
        T *grown = static_cast<T *>(::operator new(capacity * sizeof(T)));
        std::copy(data_, data_ + size_, grown);
        Release();
        data_ = grown;
        capacity_ = static_cast<uint32_t>(capacity);
    }

    void Release()
    {
        if (OnHeap())
            ::operator delete(data_);
        data_ = inline_;
        capacity_ = InlineCount;
    }

    // Takes other's elements (its heap array when it has one) and leaves it empty.
    void Take(InlineVector &other)
    {
        if (other.OnHeap()) {
            data_ = other.data_;
            capacity_ = other.capacity_;
            other.data_ = other.inline_;
            other.capacity_ = InlineCount;
        } else {
            // The whole inline storage, a fixed size the compiler sees stays within it.
            std::copy_n(other.inline_, InlineCount, inline_);
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    T *data_ = inline_;
    uint32_t size_ = 0;
    uint32_t capacity_ = InlineCount;
    T inline_[InlineCount] = {};
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
