#pragma once
// Memory and objects that a busy server takes and gives back for every request, kept by the
// thread that gave them back and handed out again: after the first few requests a thread
// takes nothing from the heap for them, and what it reuses was touched moments ago, so it is
// still in the CPU's caches.
//
// A shelf keeps at most `kKept` of them (the rest are deleted), so an idle thread holds a
// bounded amount. What one thread took may be given back on another: it then lands on that
// thread's shelf.
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace platform {

// Objects of type T kept for reuse with the memory they hold; the caller makes a taken
// object new for its next use.
template <class T, std::size_t kKept>
class ObjectShelf {
 public:
  // A kept object, or null when the shelf is empty.
  static std::unique_ptr<T> Take() {
    Shelf* shelf = Mine();
    if (shelf == nullptr || shelf->kept.empty()) return nullptr;
    std::unique_ptr<T> object(shelf->kept.back());
    shelf->kept.pop_back();
    return object;
  }
  // Keeps `object`, or deletes it when the shelf is full.
  static void Put(std::unique_ptr<T> object) noexcept {
    Shelf* shelf = Mine();
    if (shelf != nullptr && shelf->kept.size() < kKept) shelf->kept.push_back(object.release());  // reserved: no growth
  }

 private:
  struct Shelf {
    Shelf() { kept.reserve(kKept); }
    ~Shelf() {
      gone = true;
      for (T* object : kept) delete object;
    }
    std::vector<T*> kept;
  };
  // Null once the thread's shelf has been destroyed (objects given back during thread exit).
  static Shelf* Mine() {
    if (gone) return nullptr;
    thread_local Shelf shelf;
    return &shelf;
  }
  static inline thread_local bool gone = false;
};

// An allocator whose requests for at most `kBlock` bytes each get a whole block of `kBlock`
// bytes from a shelf of such blocks; larger requests go to the heap as usual.
template <class T, std::size_t kBlock, std::size_t kKept>
class RecyclingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RecyclingAllocator<U, kBlock, kKept>;
  };

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U, kBlock, kKept>&) noexcept {}

  T* allocate(std::size_t n) {
    if (!FromShelf(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
    std::unique_ptr<Block> block = Blocks::Take();
    return reinterpret_cast<T*>((block ? block.release() : new Block)->bytes);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!FromShelf(n)) {
      ::operator delete(p);
      return;
    }
    Blocks::Put(std::unique_ptr<Block>(reinterpret_cast<Block*>(p)));
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U, kBlock, kKept>&) const noexcept {
    return true;
  }

 private:
  struct Block {
    alignas(std::max_align_t) unsigned char bytes[kBlock];
  };
  using Blocks = ObjectShelf<Block, kKept>;
  static bool FromShelf(std::size_t n) { return n * sizeof(T) <= kBlock && alignof(T) <= alignof(std::max_align_t); }
};

}  // namespace platform
