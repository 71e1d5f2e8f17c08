/*
 * Rounds a buffer inward to 2 MiB boundaries and advises huge pages for that span on Linux;
 * elsewhere it does nothing.
 */
#include "mail/huge_pages.hpp"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace velmorind::mail {

void prefer_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (!data || size < 2 * kHuge) return;
    // Example: data at 0x100000 with size 0x500000 gives begin 0x200000 and end 0x600000, two
    // whole huge pages.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace velmorind::mail
