// A report written to a file: beside its final path while the run lasts, renamed onto it whole;
// or, where the path is a device or a FIFO, written to it directly.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "result/result.hpp"
#include "runner/reports/layer.hpp"

namespace runner {

/// A descriptor that this object owns and closes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Where a report file goes, judged before the run: the path as given, the directory that the
/// report ends in, held open from the judging to the placing, and the name it takes there once
/// every symbolic link is followed; or, for a device or a FIFO, the file itself.
class ReportPath {
 public:
  /// Follows `path`'s links, one by one, as the kernel would, but that a link that another
  /// user owns in a sticky directory that all may write in is not followed (the rule of the
  /// kernel's fs.protected_symlinks, whether that is on or not). An error says why no report
  /// can be put there: such a link, a directory, a missing directory, a file that the final
  /// rename would not be allowed to replace.
  [[nodiscard]] static base::Result<ReportPath> resolve(std::string path);

  /// The path, as given.
  [[nodiscard]] const std::string& path() const { return path_; }

  /// Whether this path and `other` name one file, however each is spelled.
  [[nodiscard]] bool same_file(const ReportPath& other) const;

  /// Whether a report here would go into the file open on `fd` and mix with what is written
  /// there, or take its place: true for the same file, but for a character device (a terminal
  /// or /dev/null), which takes both.
  [[nodiscard]] bool shares_file_with(int fd) const;

 private:
  friend class ReportFile;

  struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
  };

  std::string path_;
  /// The directory that the report is renamed into (O_PATH); none for a file written to
  /// directly that was reached only through a link of /proc (a pipe's /proc/self/fd/1).
  Descriptor directory_;
  std::optional<FileId> directory_id_;
  /// The name in directory_ that the report is renamed onto, or that a file written to
  /// directly has there: never a link, never with a slash.
  std::string name_;
  /// A file written to directly (a device, a FIFO), open with O_PATH.
  Descriptor direct_;
  mode_t kind_ = 0;             ///< the kind of the file there now, if any
  std::optional<FileId> file_;  ///< the file there now, if any
};

/// A report file that a reader sees whole or not at all: the report is written to a file
/// without a name in the target's directory (or, where the file system cannot make one, to a
/// partial file with a name that no other run can choose), which place() puts onto the final
/// path by a rename. A file that is never placed leaves nothing: the unnamed file goes with its
/// descriptor, a named one is removed when this object goes. A device or a FIFO is written to
/// directly.
class ReportFile {
 public:
  /// Opens the file that the report is written to; an error says why it cannot be.
  [[nodiscard]] static base::Result<ReportFile> create(const ReportPath& where);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  /// Where the report is written until it is placed.
  [[nodiscard]] std::FILE* stream() const { return stream_; }

  /// The final path, as given.
  [[nodiscard]] const std::string& path() const { return path_; }

  /// Writes out what is buffered, closes the file and, unless it was written to directly,
  /// renames it onto the final path.
  [[nodiscard]] base::Result<void> place();

 private:
  ReportFile(const ReportPath& where, Descriptor directory, std::string partial, bool unnamed,
             std::FILE* stream)
      : path_(where.path_),
        directory_(std::move(directory)),
        name_(where.direct_ ? std::string() : where.name_),
        partial_(std::move(partial)),
        unnamed_(unnamed),
        stream_(stream) {}

  std::string path_;
  Descriptor directory_;  ///< the target's directory, held since the path was judged
  std::string name_;      ///< the name in it to rename onto; empty for a file written directly
  std::string partial_;   ///< the partial file's name while it has one and is not placed
  bool unnamed_;          ///< the partial file has no name yet
  std::FILE* stream_;     ///< null once closed
};

}  // namespace runner
