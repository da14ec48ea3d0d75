// Buffers for what must not outlive its use in the process's memory: the
// bearer token, its pieces while it is signed, and header lines that carry
// it. A core image or a read of the memory of kovad taken later, freed
// blocks included, finds none of it.
//
// Nothing here keeps state; every function may run on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kovad {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// drop as a dead store.
void wipe(void* data, size_t size);

// free() for blocks of malloc, calloc and realloc that may have held a
// secret: wipes the whole block (its usable size, which may exceed what was
// asked for) first. Null is ignored.
void wipeAndFree(void* block);

// realloc() that never leaves the old contents behind: the block always
// moves, and the old one goes through wipeAndFree. On failure returns null
// and leaves `block` as it was. A size of 0 gives a block of 1 byte.
void* wipeAndRealloc(void* block, size_t size);

// std::allocator, except that memory is wiped before it goes back: a
// container that grows leaves no copy behind in the block it moved out of.
template <typename T>
struct wipingAllocator {
  using value_type = T;

  wipingAllocator() = default;
  template <typename U>
  wipingAllocator(const wipingAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const wipingAllocator<U>&) const {
    return true;
  }
};

// A string whose every heap buffer is wiped when it is given up: on
// destruction, growth, and move-assignment over it. Contents of up to 15
// bytes live inside the object itself (the short-string buffer) and are not
// wiped: nothing secret is that short.
using secretString = std::basic_string<char, std::char_traits<char>, wipingAllocator<char>>;

}  // namespace kovad
