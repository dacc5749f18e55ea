#include "runner/core/hidden_descriptors.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace runner {
namespace {

/// The descriptors hidden from children. The runner forks from one thread, so a child finds the
/// list whole.
std::mutex g_hidden_mutex;
std::vector<int> g_hidden;

}  // namespace

void hide_from_children(int fd) {
  const std::scoped_lock lock(g_hidden_mutex);
  g_hidden.push_back(fd);
}

void show_to_children(int fd) noexcept {
  const std::scoped_lock lock(g_hidden_mutex);
  std::erase(g_hidden, fd);
}

void close_hidden_descriptors() noexcept {
  for (const int fd : g_hidden) {
    close(fd);
  }
  g_hidden.clear();
}

}  // namespace runner
