#include "core/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace mirq::huge_pages {

void advise(void* p, std::size_t n) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + n) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace {
// Whole huge pages, so that the mapping can be placed on a huge page boundary.
std::size_t mapped_size(std::size_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* allocate(std::size_t n) {
  if (n == 0 || n > SIZE_MAX - 2 * kHugePage) return nullptr;
  const std::size_t size = mapped_size(n);
  // One huge page more than needed, trimmed so that the buffer starts on a boundary.
  void* raw =
      mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > begin) munmap(raw, aligned - begin);
  const std::uintptr_t end = begin + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  void* p = reinterpret_cast<void*>(aligned);
  (void)madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void release(void* p, std::size_t n) {
  if (p != nullptr && n != 0) munmap(p, mapped_size(n));
}

}  // namespace mirq::huge_pages
