// Large buffers backed by huge pages where the system allows it: a buffer of some MiB then costs
// a few page faults instead of one per 4 KiB page, which on virtual machines is most of the time
// spent reading a large event.
#pragma once

#include <cstddef>

namespace mirq::huge_pages {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages over the whole 2 MiB pages inside [p, p + n); pages already touched keep
// what they have. A no-op for smaller ranges and where the system refuses.
void advise(void* p, std::size_t n);

// A buffer of at least `n` bytes, zero-filled, of its own mapping with huge pages asked for;
// nullptr when there is no memory. Release it with release(p, n) and the same `n`.
void* allocate(std::size_t n);
void release(void* p, std::size_t n);

}  // namespace mirq::huge_pages
