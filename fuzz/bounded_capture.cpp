// Fuzzes the bounded capture of a test's output against a model that keeps everything and cuts
// when asked: any sequence of appends, with any bounds, gives the same text.
//
// Input:
//   1 byte    the head's bound in bytes
//   1 byte    the tail's bound in bytes
//   then, until the bytes run out, one step each:
//   1 byte    N: below 255, append the next N bytes (fewer where the input ends), N = 0 included;
//             255, take the text and compare it, which starts the capture anew
// The text is taken and compared once more at the end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/core/bounded_text.hpp"

namespace {

/// Keeps every byte, and cuts only when the text is taken: the first `head` bytes, then, if any
/// were left out, a line that says how many (on a line of its own), then the last `tail` bytes.
class KeepEverything {
 public:
  KeepEverything(std::size_t head, std::size_t tail) : head_(head), tail_(tail) {}

  void append(std::string_view bytes) { kept_ += bytes; }

  std::string take() {
    std::string text;
    if (kept_.size() <= head_ + tail_) {
      text = kept_;
    } else {
      text = kept_.substr(0, head_);
      if (!text.empty() && text.back() != '\n') {
        text += '\n';
      }
      text += "[... " + std::to_string(kept_.size() - head_ - tail_) +
              " bytes of output left out here ...]\n";
      text += kept_.substr(kept_.size() - tail_);
    }
    kept_.clear();
    return text;
  }

 private:
  std::size_t head_;
  std::size_t tail_;
  std::string kept_;
};

void compare(runner::BoundedText& capture, KeepEverything& model) {
  const std::string taken = capture.take();
  const std::string expected = model.take();
  if (taken != expected) {
    std::fprintf(stderr, "fuzz_bounded_capture: took\n%s\ninstead of\n%s\n", taken.c_str(),
                 expected.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return -1;
  }
  const std::size_t head = data[0];
  const std::size_t tail = data[1];
  runner::BoundedText capture(head, tail);
  KeepEverything model(head, tail);
  for (std::size_t at = 2; at < size;) {
    const std::size_t step = data[at++];
    if (step == 255) {
      compare(capture, model);
      continue;
    }
    const std::size_t length = step < size - at ? step : size - at;
    const std::string_view bytes(reinterpret_cast<const char*>(data + at), length);
    capture.append(bytes);
    model.append(bytes);
    at += length;
  }
  compare(capture, model);
  return 0;
}
