/*
 * Sets Linux's child-subreaper flag through prctl, either for a scope that puts back the earlier
 * value, or for good.
 */
#include "runner/process/subreaper.hpp"

#include <sys/prctl.h>

namespace runner {

SubreaperScope::SubreaperScope() noexcept {
  // Where the earlier value cannot be read, nothing is set, and the destructor leaves the flag
  // alone.
  if (prctl(PR_GET_CHILD_SUBREAPER, &previous_) == 0) {
    set_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
}

SubreaperScope::~SubreaperScope() {
  if (set_) {
    prctl(PR_SET_CHILD_SUBREAPER, previous_);
  }
}

void become_subreaper() noexcept {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

}  // namespace runner
