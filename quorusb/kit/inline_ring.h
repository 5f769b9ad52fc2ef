// A first-in first-out list of plain values that keeps its first N inline:
// the transfers of a register run come and go by the dozen for every
// register access, and a list that allocates costs them more than the bus.
// Past N it moves to the heap, doubling as it needs. Not copyable: it may
// point into itself.
#ifndef QUORUSB_KIT_INLINE_RING_H
#define QUORUSB_KIT_INLINE_RING_H

#include <cstddef>
#include <memory>
#include <type_traits>

namespace quor::kit {

template <class T, size_t N>
class InlineRing {
    static_assert(std::is_trivially_copyable<T>::value, "values are copied bytewise as the ring grows");
    static_assert(N != 0 && (N & (N - 1)) == 0, "the capacity stays a power of two");

public:
    InlineRing() = default;
    InlineRing(const InlineRing&) = delete;
    InlineRing& operator=(const InlineRing&) = delete;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& front() { return data_[head_]; }
    const T& front() const { return data_[head_]; }
    T& back() { return data_[(head_ + size_ - 1) & (capacity_ - 1)]; }

    void push_back(const T& value)
    {
        if (size_ == capacity_) grow();
        data_[(head_ + size_) & (capacity_ - 1)] = value;
        ++size_;
    }
    void pop_front()
    {
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }
    void pop_back() { --size_; }
    void clear() { head_ = size_ = 0; }

private:
    void grow()
    {
        std::unique_ptr<T[]> bigger(new T[capacity_ * 2]);
        for (size_t i = 0; i < size_; ++i) bigger[i] = data_[(head_ + i) & (capacity_ - 1)];
        heap_ = std::move(bigger);
        data_ = heap_.get();
        capacity_ *= 2;
        head_ = 0;
    }

    T inline_[N];
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_;
    size_t capacity_ = N;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace quor::kit

#endif
