// Keeping orphaned descendants below this process (Linux's child subreaper).
#pragma once

#include "runner/process/layer.hpp"

namespace runner {

/// Makes this process the reaper of its orphaned descendants (Linux), so that whatever a test
/// starts stays below it even when its own parent ends; puts back the previous setting when it
/// ends. Where the call is refused, orphans go to init as usual and only the process groups
/// contain a test.
class SubreaperScope {
 public:
  SubreaperScope() noexcept;
  ~SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;

 private:
  int previous_ = 0;
  bool set_ = false;
};

/// Makes the calling process a subreaper for the rest of its life (a test's child calls it).
void become_subreaper() noexcept;

}  // namespace runner
