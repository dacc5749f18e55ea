#include "runner/reports/report_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "runner/core/hidden_descriptors.hpp"

namespace runner {
namespace {

using base::Error;

std::string reason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::unexpected<Error> cannot_write(const std::string& path, const std::string& why) {
  return std::unexpected(Error("cannot write the report file '" + path + "': " + why));
}

/// Symbolic links followed at most, as the kernel does (ELOOP past them).
constexpr int kMaxLinks = 40;

/// How many random names a partial file tries before it gives up.
constexpr int kNameAttempts = 100;

/// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

/// Six letters or digits that no other run can count on choosing, as mkstemp's suffix.
std::string random_suffix() {
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // No random source: the clock's nanoseconds, which O_EXCL and the retries make do with.
    auto ticks = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(ticks & 0xffU);
      ticks >>= 8U;
    }
  }
  std::string suffix;
  for (const unsigned char byte : bytes) {
    suffix += kLetters[byte % kLetters.size()];
  }
  return suffix;
}

/// The text of the symbolic link `path`.
base::Result<std::string> link_text(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = readlink(path.c_str(), text.data(), text.size());
    if (length < 0) {
      return std::unexpected(Error(reason(errno)));
    }
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

/// The name that `path` leads to once every symbolic link is followed, whether a file is there
/// or not (a dangling link leads to the name it holds), in its directory's canonical form.
base::Result<std::string> final_name(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat entry {};
    if (lstat(current.c_str(), &entry) != 0) {
      if (errno != ENOENT) {
        return std::unexpected(Error(reason(errno)));
      }
      break;
    }
    if (!S_ISLNK(entry.st_mode)) {
      break;
    }
    if (links == kMaxLinks) {
      return std::unexpected(Error(reason(ELOOP)));
    }
    base::Result<std::string> text = link_text(current);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    // A relative link is read from the directory that holds it.
    current = text->starts_with('/') ? *text : directory_of(current) + "/" + *text;
  }
  const std::string name = current.substr(current.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(Error("it names a directory"));
  }
  char* canonical = realpath(directory_of(current).c_str(), nullptr);
  if (canonical == nullptr) {
    return std::unexpected(Error(reason(errno)));
  }
  std::string directory(canonical);
  std::free(canonical);
  return (directory == "/" ? "" : directory) + "/" + name;
}

/// Whether this process may replace other users' files in a sticky directory (CAP_FOWNER).
bool may_replace_others_files() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) {
    return false;
  }
  constexpr unsigned kBit = CAP_FOWNER;
  return (data[kBit / 32].effective & (1U << (kBit % 32))) != 0;
}

/// Whether the rename onto the existing file `there` in `directory` will be allowed, as far as
/// the directory's sticky bit goes (its write permission is proven when the partial file is
/// made there): in a sticky directory only the file's owner, the directory's or a process with
/// CAP_FOWNER may replace a file.
bool replaceable(const std::string& directory, const struct stat& there) {
  struct stat holder {};
  if (stat(directory.c_str(), &holder) != 0 || (holder.st_mode & S_ISVTX) == 0) {
    return true;  // a directory that is gone is found when the partial file is made
  }
  const uid_t me = geteuid();
  return there.st_uid == me || holder.st_uid == me || may_replace_others_files();
}

/// The stream on `fd`, hidden from the tests' processes; `partial` is removed if it fails.
base::Result<std::FILE*> stream_on(int fd, const std::string& path, const std::string& partial) {
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    if (!partial.empty()) {
      unlink(partial.c_str());
    }
    return cannot_write(path, reason(error));
  }
  // A test's process closes it at once: a test that flushes every stream (fflush(nullptr), or
  // the exit of a process it forks) must not write what the runner had buffered a second time.
  hide_from_children(fd);
  return stream;
}

/// The path through which the unnamed file open on `fd` can be given a name.
std::string name_of_descriptor(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

base::Result<ReportPath> ReportPath::resolve(std::string path) {
  ReportPath where;
  struct stat seen {};
  const bool exists = stat(path.c_str(), &seen) == 0;
  if (!exists && errno != ENOENT) {
    return cannot_write(path, reason(errno));
  }
  if (exists) {
    if (S_ISDIR(seen.st_mode)) {
      return cannot_write(path, "it is a directory");
    }
    where.file_ = FileId{.device = seen.st_dev, .inode = seen.st_ino};
    if (!S_ISREG(seen.st_mode)) {
      // A device or a FIFO: a rename would put a plain file in its place.
      where.direct_ = true;
      where.target_ = path;
      where.path_ = std::move(path);
      return where;
    }
  }
  base::Result<std::string> target = final_name(path);
  if (!target) {
    return cannot_write(path, std::string(target.error().message()));
  }
  if (exists) {
    // A link that leads to a file without a name of its own (/proc/self/fd/N of a deleted file)
    // leaves no name for the rename.
    struct stat there {};
    if (stat(target->c_str(), &there) != 0 ||
        FileId{.device = there.st_dev, .inode = there.st_ino} != where.file_) {
      return cannot_write(path, "the file it leads to has no name that it could be renamed onto");
    }
    if (!replaceable(directory_of(*target), there)) {
      return cannot_write(path,
                          "it belongs to another user and its directory is sticky (as /tmp is), "
                          "so only its owner may replace it");
    }
  }
  where.target_ = *std::move(target);
  where.path_ = std::move(path);
  return where;
}

bool ReportPath::same_file(const ReportPath& other) const {
  if (file_ || other.file_) {
    return file_ == other.file_;
  }
  return target_ == other.target_;
}

bool ReportPath::shares_file_with(int fd) const {
  struct stat open_file {};
  if (!file_ || fstat(fd, &open_file) != 0 || S_ISCHR(open_file.st_mode)) {
    return false;
  }
  return FileId{.device = open_file.st_dev, .inode = open_file.st_ino} == *file_;
}

base::Result<ReportFile> ReportFile::create(const ReportPath& where) {
  // Close-on-exec, so that a program that a test starts does not hold the report open.
  if (where.direct_) {
    // Opened without waiting: a FIFO that no process reads is refused at once, where a wait
    // would hold the run before its first test for as long as no reader comes. The writes then
    // wait, as any writer's do.
    const int fd = open(where.path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      struct stat seen {};
      if (error == ENXIO && stat(where.path_.c_str(), &seen) == 0 && S_ISFIFO(seen.st_mode)) {
        return cannot_write(where.path_, "it is a FIFO that no process reads");
      }
      return cannot_write(where.path_, reason(error));
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      close(fd);
      return cannot_write(where.path_, reason(error));
    }
    base::Result<std::FILE*> stream = stream_on(fd, where.path_, {});
    if (!stream) {
      return std::unexpected(std::move(stream.error()));
    }
    return ReportFile(where, {}, false, *stream);
  }
  // A file without a name: no other run can come upon it, and a run killed outright leaves
  // nothing. It is given a name only when placed, through /proc.
  const std::string directory = directory_of(where.target_);
  int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0 && access(name_of_descriptor(fd).c_str(), F_OK) != 0) {
    close(fd);  // no /proc to give it a name through
    fd = -1;
    errno = EOPNOTSUPP;
  }
  if (fd >= 0) {
    base::Result<std::FILE*> stream = stream_on(fd, where.path_, {});
    if (!stream) {
      return std::unexpected(std::move(stream.error()));
    }
    return ReportFile(where, {}, true, *stream);
  }
  // A file system without unnamed files (or a kernel from before them): a partial file with a
  // random name, which a run killed outright leaves behind.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return cannot_write(where.path_, reason(errno));
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string partial = where.target_ + ".partial-" + random_suffix();
    fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      base::Result<std::FILE*> stream = stream_on(fd, where.path_, partial);
      if (!stream) {
        return std::unexpected(std::move(stream.error()));
      }
      return ReportFile(where, std::move(partial), false, *stream);
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return cannot_write(where.path_, reason(errno));
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      partial_(std::move(other.partial_)),
      unnamed_(other.unnamed_),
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
  if (written && unnamed_) {
    // Linked to a random name beside the target (a link cannot replace a file), then renamed.
    const std::string descriptor = name_of_descriptor(fileno(stream_));
    for (int attempt = 0; attempt < kNameAttempts && unnamed_; ++attempt) {
      std::string partial = target_ + ".partial-" + random_suffix();
      if (linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, partial.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        partial_ = std::move(partial);
        unnamed_ = false;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (unnamed_) {
      return std::unexpected(
          Error("could not put the report file in place at '" + path_ + "': " + reason(errno)));
    }
  }
  show_to_children(fileno(stream_));
  const bool closed = std::fclose(std::exchange(stream_, nullptr)) == 0;
  if (!written || !closed) {
    return std::unexpected(Error("could not write the report file '" + path_ +
                                 "': " + reason(written ? errno : write_error)));
  }
  if (target_.empty()) {
    return {};  // written to directly
  }
  if (std::rename(partial_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(
        Error("could not put the report file in place at '" + path_ + "': " + reason(errno)));
  }
  partial_.clear();
  return {};
}

}  // namespace runner
