#pragma once
// Large buffers filled once from end to end (a fetched message, an attachment's bytes) ask the
// kernel for huge pages before the first write. Where the first touch of each 4 KiB page is
// slow (virtual machines), a 30 MB attachment otherwise spends longer in page faults than in
// being fetched and decoded. Only advice: nothing changes where huge pages are off.
#include <cstddef>

namespace velmorind::mail {

// Advises the whole 2 MiB pages inside [data, data + size); small buffers are left alone.
void prefer_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace velmorind::mail
