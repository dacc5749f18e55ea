#include "runner/reports/report_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runner/core/hidden_descriptors.hpp"

namespace runner {
namespace {

using base::Error;

std::string reason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

base::Result<ReportFile> ReportFile::create(std::string path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    return std::unexpected(Error("cannot write the report file '" + path + "': it is a directory"));
  }
  // The process's id keeps two runs that write the same path from sharing a partial file.
  std::string partial = path + ".partial-" + std::to_string(getpid());
  // Close-on-exec, so that a program that a test starts does not hold the report open.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = open(partial.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left by a run that was killed outright and had this process's id: it is nobody's now.
    // Removed by name (a symbolic link itself, never what it points to), then made afresh.
    unlink(partial.c_str());
    fd = open(partial.c_str(), kFlags, 0666);
  }
  if (fd < 0) {
    return std::unexpected(Error("cannot write the report file '" + path + "': " + reason(errno)));
  }
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    unlink(partial.c_str());
    return std::unexpected(Error("cannot write the report file '" + path + "': " + reason(error)));
  }
  // A test's process closes it at once: a test that flushes every stream (fflush(nullptr), or
  // the exit of a process it forks) must not write what the runner had buffered a second time.
  hide_from_children(fd);
  return ReportFile(std::move(path), std::move(partial), stream);
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      partial_(std::move(other.partial_)),
      stream_(std::exchange(other.stream_, nullptr)) {
  other.partial_.clear();
}

ReportFile::~ReportFile() {
  if (stream_ != nullptr) {
    show_to_children(fileno(stream_));
    std::fclose(stream_);
  }
  if (!partial_.empty()) {
    unlink(partial_.c_str());
  }
}

base::Result<void> ReportFile::place() {
  if (stream_ == nullptr) {
    return std::unexpected(Error("the report file '" + path_ + "' was already closed"));
  }
  const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
  const int write_error = errno;
  show_to_children(fileno(stream_));
  const bool closed = std::fclose(std::exchange(stream_, nullptr)) == 0;
  if (!written || !closed) {
    return std::unexpected(Error("could not write the report file '" + path_ +
                                 "': " + reason(written ? errno : write_error)));
  }
  if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(
        Error("could not put the report file in place at '" + path_ + "': " + reason(errno)));
  }
  partial_.clear();
  return {};
}

}  // namespace runner
