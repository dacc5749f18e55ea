// The runner's own descriptors, which a test's process closes as soon as it is forked.
#pragma once

#include "runner/core/layer.hpp"

namespace runner {

/// Marks `fd` as the runner's own, so that every child forked while it is marked closes it at
/// once: a test sees its standard streams and nothing of the runner's (other tests' pipes, the
/// signal pipe, a report's spill file).
void hide_from_children(int fd);

/// Unmarks `fd`, before it is closed.
void show_to_children(int fd) noexcept;

/// In a child right after the fork, while it is the only thread: closes every marked
/// descriptor and empties the list, since those numbers may go to the child's own descriptors
/// from now on.
void close_hidden_descriptors() noexcept;

}  // namespace runner
