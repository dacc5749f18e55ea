#include "runner/process/child_coverage.hpp"

// Declared here rather than weakly: a static libgcov is linked in only for a strong reference,
// and a build without coverage has no libgcov to refer to.
#if defined(SELFTEST_CHILD_COVERAGE)
extern "C" void __gcov_reset();
extern "C" void __gcov_dump();
#endif

namespace runner {

// Never counted: the child calls it first, and it clears its own count. GCOVR_EXCL_START
void forget_inherited_coverage() noexcept {
#if defined(SELFTEST_CHILD_COVERAGE)
  __gcov_reset();
#endif
}
// GCOVR_EXCL_STOP

void write_child_coverage() noexcept {
#if defined(SELFTEST_CHILD_COVERAGE)
  __gcov_dump();
#endif
}

}  // namespace runner
