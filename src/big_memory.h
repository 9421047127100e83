#pragma once

// Memory for the large arrays (the input, cells, the row index): blocks of a
// few megabytes and more are pages of their own from the system, in huge
// pages where it offers them, so that filling them costs a page fault every
// two megabytes instead of every four kilobytes and reading them at random a
// page walk less. Smaller blocks come from the heap.
//
// BigVector holds such an array. Besides growing as a vector does (a mapped
// block is moved by the system, not copied), it can grow without touching
// the new elements, so that an array filled on several threads is also
// faulted in, page by page, on the threads that fill it rather than on the
// one that made it; a mapped block comes zeroed, so that an array of zeros
// costs memory only where it is written.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace big_memory {

void* allocate(std::size_t bytes);
// Whether a block of this size comes filled with zero bytes.
bool comes_zeroed(std::size_t bytes);
// Moves a block to one of `new_bytes`, keeping what fits of its bytes.
void* reallocate(void* block, std::size_t bytes, std::size_t new_bytes);
void release(void* block, std::size_t bytes);
// Gives the memory of the whole pages between bytes `from` and `to` of a
// block of `bytes` back to the system, where the block has pages of its own.
// Returns where the pages given back end (or `from`): a later call may go on
// from there.
std::size_t discard(void* block, std::size_t bytes, std::size_t from, std::size_t to);

}  // namespace big_memory

template <class T>
class BigVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  BigVector() = default;
  BigVector(const BigVector& other) { append(other.begin(), other.end()); }
  BigVector(BigVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BigVector& operator=(BigVector other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~BigVector() {
    if (data_ != nullptr) big_memory::release(data_, capacity_ * sizeof(T));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void clear() { size_ = 0; }

  // Makes room for `capacity` elements without changing the size.
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) reallocate(capacity);
  }

  // New elements are value-initialised, as in a vector.
  void resize(std::size_t size) {
    const std::size_t old = size_;
    resize_for_overwrite(size);
    if (size > old) std::uninitialized_value_construct(data_ + old, data_ + size);
  }

  // New elements hold whatever the memory holds: every one of them must be
  // written before it is read.
  void resize_for_overwrite(std::size_t size) {
    if (size > capacity_) reallocate(std::max(size, 2 * capacity_));
    size_ = size;
  }

  // New elements are zero bytes; those of a freshly mapped block are left
  // untouched.
  void resize_zeroed(std::size_t size) {
    const std::size_t old = size_;
    if (old == 0 && size > capacity_) {
      if (data_ != nullptr) big_memory::release(data_, capacity_ * sizeof(T));
      data_ = nullptr;
      capacity_ = 0;
      reallocate(size);
      size_ = size;
      if (!big_memory::comes_zeroed(size * sizeof(T))) std::memset(static_cast<void*>(data_), 0, size * sizeof(T));
      return;
    }
    resize_for_overwrite(size);
    if (size > old) std::memset(static_cast<void*>(data_ + old), 0, (size - old) * sizeof(T));
  }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == capacity_) reallocate(std::max<std::size_t>(2 * capacity_, 16));
    ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
  }

  // Gives the memory of the elements first .. last-1 back to the system, as
  // far as it is whole pages of the array's own; those elements must not be
  // read again. Returns the element where the pages given back end (or
  // `first`): a later call may go on from there.
  std::size_t discard(std::size_t first, std::size_t last) {
    return big_memory::discard(data_, capacity_ * sizeof(T), first * sizeof(T),
                               last * sizeof(T)) /
           sizeof(T);
  }

  void append(const T* first, const T* last) {
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (size_ + count > capacity_) reallocate(std::max(2 * capacity_, size_ + count));
    if (count > 0) std::memcpy(static_cast<void*>(data_ + size_), first, count * sizeof(T));
    size_ += count;
  }

 private:
  void reallocate(std::size_t capacity) {
    if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(data_ == nullptr ? big_memory::allocate(capacity * sizeof(T))
                                             : big_memory::reallocate(data_, capacity_ * sizeof(T),
                                                                      capacity * sizeof(T)));
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
