// Asking the kernel for huge pages under a large buffer before it is first touched.
#pragma once

#include <cstddef>

namespace rules {

/// Images of at least this many bytes ask for huge pages. Measured on fresh images: 2 MiB gains
/// nothing (few hold a whole aligned huge page), 4 MiB packs 1.8 times as fast, 64 MiB 8 times.
inline constexpr std::size_t kHugePageMinimumBytes = std::size_t{4} << 20;

/// Asks the kernel to back the whole 2 MiB pages that lie inside [data, data + size) with huge
/// pages when they are first touched: one page fault where there were 512. A hint only: where it
/// is refused or unknown (huge pages off, another kernel), nothing changes. The partial pages at
/// either end stay 4 KiB pages, so no page reaches past the buffer.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace rules
