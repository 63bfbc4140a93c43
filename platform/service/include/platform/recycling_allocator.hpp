#pragma once
// An allocator that keeps freed blocks on a shelf of the freeing thread and hands them out
// again, for memory that a busy server takes and gives back for every request: after the
// first few requests a thread takes no memory from the heap for it, and what it reuses was
// touched moments ago, so it is still in the CPU's caches.
//
// Every request for at most `kBlock` bytes gets a whole block of `kBlock` bytes; larger ones
// go to the heap as usual. A shelf keeps at most `kShelved` blocks (the rest go back to the
// heap), so an idle thread holds at most kBlock * kShelved bytes of it. A block may be freed
// on another thread than the one that took it: it then lands on that thread's shelf.
#include <cstddef>
#include <new>
#include <vector>

namespace platform {

template <std::size_t kBlock, std::size_t kShelved>
class RecyclingShelf {
 public:
  static void* Take() {
    if (Shelf* shelf = Mine(); shelf != nullptr && !shelf->blocks.empty()) {
      void* block = shelf->blocks.back();
      shelf->blocks.pop_back();
      return block;
    }
    return ::operator new(kBlock);
  }
  static void Give(void* block) noexcept {
    Shelf* shelf = Mine();
    if (shelf != nullptr && shelf->blocks.size() < kShelved) {
      shelf->blocks.push_back(block);  // never grows: the capacity was reserved
      return;
    }
    ::operator delete(block);
  }

 private:
  struct Shelf {
    Shelf() { blocks.reserve(kShelved); }
    ~Shelf() {
      gone = true;
      for (void* block : blocks) ::operator delete(block);
    }
    std::vector<void*> blocks;
  };
  // Null once the thread's shelf has been destroyed (blocks freed during thread exit).
  static Shelf* Mine() {
    if (gone) return nullptr;
    thread_local Shelf shelf;
    return &shelf;
  }
  static inline thread_local bool gone = false;
};

template <class T, std::size_t kBlock = 256, std::size_t kShelved = 64>
class RecyclingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RecyclingAllocator<U, kBlock, kShelved>;
  };

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U, kBlock, kShelved>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes <= kBlock && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(RecyclingShelf<kBlock, kShelved>::Take());
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes <= kBlock && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      RecyclingShelf<kBlock, kShelved>::Give(p);
      return;
    }
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U, kBlock, kShelved>&) const noexcept {
    return true;
  }
};

}  // namespace platform
