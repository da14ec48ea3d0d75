/*
 * Frees and reallocates heap blocks with a wipe sized by what the allocator itself reports, so
 * neither call needs the old length.
 */
#include "secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace kovad {
namespace {

size_t usableSize(void* block) {
#if defined(__APPLE__)
  return malloc_size(block);
#else
  return malloc_usable_size(block);
#endif
}

}  // namespace

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipeAndFree(void* block) {
  if (block == nullptr) return;
  wipe(block, usableSize(block));
  std::free(block);
}

void* wipeAndRealloc(void* block, size_t size) {
  if (block == nullptr) return std::malloc(size);
  // malloc(0) may return null, which the caller would take for a failure.
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  // Copies no more than either block holds: 24 usable bytes grown to 100 copy 24, shrunk to 10
  // copy 10.
  std::memcpy(moved, block, std::min(size, usableSize(block)));
  wipeAndFree(block);
  return moved;
}

}  // namespace kovad
