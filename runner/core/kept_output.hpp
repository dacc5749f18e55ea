// The outputs that a report keeps for the end of the run, in bounded memory however many there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/layer.hpp"

namespace runner {

/// Keeps texts (the output of failed tests, shown when the run ends) out of the runner's memory:
/// each is written to an unlinked temporary file (in $TMPDIR, else /tmp) and read back when asked
/// for, so that the memory of a run does not grow with its failures. The file is made at the
/// first text kept, and is gone with the object, or with the process however it ends. Where no
/// such file can be made or written, the texts are kept in memory instead, whole up to
/// kMemoryBudget in all and beyond it cut to their first and last kShareBytes, with a line that
/// counts what was left out.
class KeptOutputs {
 public:
  static constexpr std::size_t kMemoryBudget = std::size_t{32} * 1024 * 1024;
  static constexpr std::size_t kShareBytes = std::size_t{4} * 1024;

  KeptOutputs() = default;
  ~KeptOutputs();
  KeptOutputs(const KeptOutputs&) = delete;
  KeptOutputs& operator=(const KeptOutputs&) = delete;

  /// Keeps `text`; returns the handle to ask for it by.
  [[nodiscard]] std::size_t keep(std::string_view text);

  /// The text kept under `handle`.
  [[nodiscard]] std::string text(std::size_t handle) const;

  /// How many bytes are held in memory (not in the file).
  [[nodiscard]] std::size_t bytes_in_memory() const noexcept { return in_memory_; }

  /// For a check of the fallback: behave as where no temporary file can be made.
  void refuse_file_for_check() noexcept { file_refused_ = true; }

 private:
  struct Entry {
    std::uint64_t offset = 0;
    std::size_t size = 0;
    std::string text;  ///< the text itself where the file could not take it
    bool in_file = false;
  };

  bool open_file();

  int fd_ = -1;
  bool file_refused_ = false;
  std::uint64_t end_ = 0;
  std::size_t in_memory_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace runner
