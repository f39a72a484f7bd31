// Ring: a bounded first-in first-out sequence of T.
//
// Values are appended at the back; once more than `bound` values are held the
// oldest is dropped. Position 0 is the oldest value held, size()-1 the
// newest. Storage grows geometrically on every path (at least doubling,
// capped at the bound), so appending n values through any mix of push() and
// reserve() costs O(n) copies in all and O(log n) storage changes (a
// reservation into empty storage takes exactly what it asks for). It is
// never reserved for `bound` values up front, so a huge bound costs nothing
// until values arrive; the capacity never exceeds max(4, 2 * size()) once
// the values a reserve() was made for have been appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace quelta {

template <class T>
class Ring {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Ring() = default;
  ~Ring() { std::free(data_); }
  Ring(const Ring& o) { copy_from(o); }
  Ring& operator=(const Ring& o) {
    if (this != &o) { std::free(data_); data_ = nullptr; cap_ = head_ = size_ = 0; copy_from(o); }
    return *this;
  }
  Ring(Ring&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)), size_(std::exchange(o.size_, 0)) {}
  Ring& operator=(Ring&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr); cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0); size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }

  // i = 0 is the oldest value held.
  const T& operator[](std::size_t i) const {
    std::size_t k = head_ + i;
    if (k >= cap_) k -= cap_;
    return data_[k];
  }
  const T& back() const { return (*this)[size_ - 1]; }

  // Appends `v`; drops the oldest value when more than `bound` are held.
  // `bound` must be at least 1. Throws std::bad_alloc only when growing.
  void push(const T& v, std::uint64_t bound) {
    if (size_ < cap_) {
      std::size_t k = head_ + size_;
      if (k >= cap_) k -= cap_;
      data_[k] = v;
      ++size_;
    } else if (static_cast<std::uint64_t>(cap_) < bound) {
      grow(bound);
      data_[size_] = v;  // grow() leaves the values unwrapped at 0..size_-1
      ++size_;
    } else {
      // Full at the bound: overwrite the oldest and advance.
      data_[head_] = v;
      if (++head_ == cap_) head_ = 0;
      return;
    }
    if (static_cast<std::uint64_t>(size_) > bound) {  // only when bound shrank below cap
      if (++head_ == cap_) head_ = 0;
      --size_;
    }
  }

  void clear() { head_ = size_ = 0; }

  // Makes room for min(n, bound) values at once, for a caller that knows
  // how many values the ring will hold after its next appends. Empty
  // storage is sized to exactly that; storage that must grow at least
  // doubles (capped at the bound), as push() grows it, so many small
  // reservations in a row still cost amortised constant time per value.
  // Never shrinks. Throws std::bad_alloc when the storage cannot be had (the
  // ring is unchanged).
  void reserve(std::size_t n, std::uint64_t bound) {
    if (static_cast<std::uint64_t>(n) > bound) n = static_cast<std::size_t>(bound);
    if (n <= cap_) return;
    grow_to(n > cap_ * 2 ? n : cap_ * 2, bound);
  }

 private:
  void grow(std::uint64_t bound) { grow_to(cap_ == 0 ? 4 : cap_ * 2, bound); }
  void grow_to(std::size_t want, std::uint64_t bound) {
    if (static_cast<std::uint64_t>(want) > bound) want = static_cast<std::size_t>(bound);
    reallocate(want);
  }
  // New storage of `want` >= size_ slots, values unwrapped at 0..size_-1.
  void reallocate(std::size_t want) {
    T* fresh = static_cast<T*>(std::malloc(want * sizeof(T)));
    if (fresh == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < size_; ++i) fresh[i] = (*this)[i];
    std::free(data_);
    data_ = fresh;
    cap_ = want;
    head_ = 0;
  }
  void copy_from(const Ring& o) {
    if (o.size_ == 0) return;
    data_ = static_cast<T*>(std::malloc(o.size_ * sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < o.size_; ++i) data_[i] = o[i];
    cap_ = size_ = o.size_;
    head_ = 0;
  }

  T* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quelta
