// A report written to a file: beside its final path while the run lasts, renamed onto it whole.
#pragma once

#include <cstdio>
#include <string>

#include "result/result.hpp"
#include "runner/reports/layer.hpp"

namespace runner {

/// A report file that a reader sees whole or not at all: the report is written to a partial
/// file in the same directory, which place() renames onto the final path. A file that is never
/// placed is removed when this object goes, so a run that stops early leaves no half report.
class ReportFile {
 public:
  /// Opens the partial file beside `path`; an error says why `path` cannot be written.
  [[nodiscard]] static base::Result<ReportFile> create(std::string path);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  /// Where the report is written until it is placed.
  [[nodiscard]] std::FILE* stream() const { return stream_; }

  /// The final path, as given.
  [[nodiscard]] const std::string& path() const { return path_; }

  /// Writes out what is buffered, closes the partial file and renames it onto the final path.
  [[nodiscard]] base::Result<void> place();

 private:
  ReportFile(std::string path, std::string partial, std::FILE* stream)
      : path_(std::move(path)), partial_(std::move(partial)), stream_(stream) {}

  std::string path_;
  std::string partial_;
  std::FILE* stream_;  ///< null once closed
};

}  // namespace runner
