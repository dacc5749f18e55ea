/*
 * Keeps appended output in a fixed head and a ring-buffer tail, counting the bytes dropped between
 * them; take() joins the head, a left-out line and the unrolled tail, then empties the object.
 */
#include "runner/core/bounded_text.hpp"

#include <algorithm>

namespace runner {

void BoundedText::append(std::string_view bytes) {
  const std::size_t to_head = std::min(bytes.size(), head_limit_ - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty()) {
    return;
  }
  // A chunk at least as long as the tail replaces it outright: with tail limit 4, tail "ab" and
  // chunk "123456", 2 + 2 bytes are counted and the tail becomes "3456".
  if (bytes.size() >= tail_limit_) {
    left_out_ += tail_.size() + (bytes.size() - tail_limit_);
    tail_.assign(bytes.substr(bytes.size() - tail_limit_));
    tail_start_ = 0;
    return;
  }
  const std::size_t to_fill = std::min(bytes.size(), tail_limit_ - tail_.size());
  tail_.append(bytes.substr(0, to_fill));
  bytes.remove_prefix(to_fill);
  // The ring is full: each new byte takes the place of the oldest.
  left_out_ += bytes.size();
  while (!bytes.empty()) {
    // Writes up to the ring's end, then wraps to index 0.
    const std::size_t run = std::min(bytes.size(), tail_limit_ - tail_start_);
    tail_.replace(tail_start_, run, bytes.substr(0, run));
    tail_start_ = (tail_start_ + run) % tail_limit_;
    bytes.remove_prefix(run);
  }
}

std::string BoundedText::take() {
  std::string text = std::move(head_);
  if (left_out_ != 0) {
    if (!text.empty() && !text.ends_with('\n')) {
      text += '\n';
    }
    text += left_out_line(left_out_);
  }
  // Oldest bytes first: from tail_start_ to the end, then the wrapped front.
  text.append(tail_, tail_start_);
  text.append(tail_, 0, tail_start_);
  *this = BoundedText(head_limit_, tail_limit_);
  return text;
}

std::string left_out_line(std::uint64_t count) {
  return "[... " + std::to_string(count) + " bytes of output left out here ...]\n";
}

}  // namespace runner
