#include "runner/reports/report_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string_view>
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

/// The text of the symbolic link open on `link` (O_PATH and O_NOFOLLOW).
base::Result<std::string> link_text(int link) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = readlinkat(link, "", text.data(), text.size());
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

/// The names that `path` goes through, in order, without the empty ones and ".".
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = std::min(path.find('/'), path.size());
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") {
      names.emplace_back(name);
    }
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  return names;
}

/// Whether `path` can only name a directory: empty, or ending in "/", "." or "..".
bool names_a_directory(std::string_view path) {
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return last.empty() || last == "." || last == "..";
}

/// Whether the link `link`, in the directory open on `directory`, may be followed by this
/// process under the kernel's rule for protected symlinks: in a sticky directory that all may
/// write in, only a link that the follower owns, or the directory's owner does.
bool may_follow(int directory, const struct stat& link) {
  struct stat holder {};
  if (fstat(directory, &holder) != 0) {
    return false;
  }
  constexpr mode_t kSticky = S_ISVTX | S_IWOTH;
  return (holder.st_mode & kSticky) != kSticky || link.st_uid == geteuid() ||
         link.st_uid == holder.st_uid;
}

/// Whether the directory open on `fd` is in /proc, whose links the kernel follows to the open
/// file itself, wherever its text would lead (a pipe's "pipe:[1234]").
bool in_proc(int fd) {
  struct statfs mounted {};
  return fstatfs(fd, &mounted) == 0 && mounted.f_type == PROC_SUPER_MAGIC;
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

/// Whether the rename onto the existing file `there` in the directory open on `directory` will be
/// allowed, as far as the directory's sticky bit goes (its write permission is proven when the
/// partial file is made there): in a sticky directory only the file's owner, the directory's or a
/// process with CAP_FOWNER may replace a file.
bool replaceable(int directory, const struct stat& there) {
  struct stat holder {};
  if (fstat(directory, &holder) != 0 || (holder.st_mode & S_ISVTX) == 0) {
    return true;  // a directory that cannot be seen is found when the partial file is made
  }
  const uid_t me = geteuid();
  return there.st_uid == me || holder.st_uid == me || may_replace_others_files();
}

/// The stream on `fd`, hidden from the tests' processes; `partial` is removed from the directory
/// open on `directory` if it fails.
base::Result<std::FILE*> stream_on(int fd, const std::string& path, int directory,
                                   const std::string& partial) {
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    if (!partial.empty()) {
      unlinkat(directory, partial.c_str(), 0);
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

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

base::Result<ReportPath> ReportPath::resolve(std::string path) {
  constexpr int kLook = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  ReportPath where;
  // Each name is looked up in the directory open before it, and each link is read from the
  // descriptor of the link that was looked at: nothing is looked up twice.
  Descriptor directory(open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::deque<std::string> pending = components(path);
  bool only_a_directory = names_a_directory(path);
  // A link of /proc to a regular file: the kernel's file, which the name its text holds must
  // still be.
  std::optional<FileId> through_proc;
  for (int links = 0; directory;) {
    if (pending.empty()) {
      return cannot_write(path, "it is a directory");
    }
    const std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    Descriptor entry(openat(directory.get(), name.c_str(), kLook));
    struct stat seen {};
    if (!entry && errno == ENOENT && last && !only_a_directory) {
      where.name_ = name;  // a new file
      break;
    }
    if (!entry || fstat(entry.get(), &seen) != 0) {
      return cannot_write(path, reason(errno));
    }
    if (S_ISLNK(seen.st_mode)) {
      if (++links > kMaxLinks) {
        return cannot_write(path, reason(ELOOP));
      }
      if (!may_follow(directory.get(), seen)) {
        return cannot_write(path,
                            "it leads through '" + name +
                                "', a link that another user owns in a sticky directory that all "
                                "may write in (as /tmp is), which the runner does not follow");
      }
      if (in_proc(directory.get())) {
        Descriptor followed(openat(directory.get(), name.c_str(), O_PATH | O_CLOEXEC));
        struct stat there {};
        if (!followed || fstat(followed.get(), &there) != 0) {
          return cannot_write(path, reason(errno));
        }
        if (S_ISDIR(there.st_mode)) {  // /proc/self/cwd
          directory = std::move(followed);
          continue;
        }
        if (!last) {
          return cannot_write(path, reason(ENOTDIR));
        }
        if (!S_ISREG(there.st_mode)) {  // a pipe, a device: written to through /proc
          where.direct_ = std::move(followed);
          where.kind_ = there.st_mode & S_IFMT;
          where.file_ = FileId{.device = there.st_dev, .inode = there.st_ino};
          directory = Descriptor();
          break;
        }
        through_proc = FileId{.device = there.st_dev, .inode = there.st_ino};
      }
      base::Result<std::string> text = link_text(entry.get());
      if (!text) {
        return cannot_write(path, std::string(text.error().message()));
      }
      if (text->empty()) {
        return cannot_write(path, reason(ENOENT));
      }
      if (last) {
        only_a_directory = names_a_directory(*text);
      }
      std::deque<std::string> more = components(*text);
      pending.insert(pending.begin(), more.begin(), more.end());
      if (text->starts_with('/')) {
        directory = Descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      continue;
    }
    if (S_ISDIR(seen.st_mode)) {
      if (last) {
        return cannot_write(path, "it is a directory");
      }
      directory = std::move(entry);
      continue;
    }
    if (!last || only_a_directory) {
      return cannot_write(path, reason(ENOTDIR));
    }
    where.name_ = name;
    where.kind_ = seen.st_mode & S_IFMT;
    where.file_ = FileId{.device = seen.st_dev, .inode = seen.st_ino};
    if (!S_ISREG(seen.st_mode)) {
      // A device or a FIFO: a rename would put a plain file in its place.
      where.direct_ = std::move(entry);
    } else if (!replaceable(directory.get(), seen)) {
      return cannot_write(path,
                          "it belongs to another user and its directory is sticky (as /tmp is), "
                          "so only its owner may replace it");
    }
    break;
  }
  if (!directory && !where.direct_) {
    return cannot_write(path, reason(errno));
  }
  // A link of /proc that leads to a file without a name of its own (/proc/self/fd/N of a
  // deleted file) leaves no name for the rename.
  if (through_proc && where.file_ != through_proc) {
    return cannot_write(path, "the file it leads to has no name that it could be renamed onto");
  }
  if (directory) {
    struct stat holder {};
    if (fstat(directory.get(), &holder) != 0) {
      return cannot_write(path, reason(errno));
    }
    where.directory_id_ = FileId{.device = holder.st_dev, .inode = holder.st_ino};
  }
  where.directory_ = std::move(directory);
  where.path_ = std::move(path);
  return where;
}

bool ReportPath::same_file(const ReportPath& other) const {
  if (file_ || other.file_) {
    return file_ == other.file_;
  }
  return directory_id_ == other.directory_id_ && name_ == other.name_;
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
    // wait, as any writer's do. Opened by its name in the directory held open, or, reached
    // through /proc, through its own descriptor.
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = where.directory_
                       ? openat(where.directory_.get(), where.name_.c_str(), kFlags | O_NOFOLLOW)
                       : open(name_of_descriptor(where.direct_.get()).c_str(), kFlags);
    if (fd < 0) {
      const int error = errno;
      if (error == ENXIO && S_ISFIFO(where.kind_)) {
        return cannot_write(where.path_, "it is a FIFO that no process reads");
      }
      return cannot_write(where.path_, reason(error));
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 ||
        ReportPath::FileId{.device = opened.st_dev, .inode = opened.st_ino} != where.file_) {
      close(fd);
      return cannot_write(where.path_, "it was changed while it was looked at");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      close(fd);
      return cannot_write(where.path_, reason(error));
    }
    base::Result<std::FILE*> stream = stream_on(fd, where.path_, -1, {});
    if (!stream) {
      return std::unexpected(std::move(stream.error()));
    }
    return ReportFile(where, Descriptor(), {}, false, *stream);
  }
  // The directory, held by a descriptor of this file's own until the report is placed.
  Descriptor directory(fcntl(where.directory_.get(), F_DUPFD_CLOEXEC, 0));
  if (!directory) {
    return cannot_write(where.path_, reason(errno));
  }
  // A file without a name: no other run can come upon it, and a run killed outright leaves
  // nothing. It is given a name only when placed, through /proc.
  int fd = openat(directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0 && access(name_of_descriptor(fd).c_str(), F_OK) != 0) {
    close(fd);  // no /proc to give it a name through
    fd = -1;
    errno = EOPNOTSUPP;
  }
  if (fd >= 0) {
    base::Result<std::FILE*> stream = stream_on(fd, where.path_, -1, {});
    if (!stream) {
      return std::unexpected(std::move(stream.error()));
    }
    hide_from_children(directory.get());
    return ReportFile(where, std::move(directory), {}, true, *stream);
  }
  // A file system without unnamed files (or a kernel from before them): a partial file with a
  // random name, which a run killed outright leaves behind.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return cannot_write(where.path_, reason(errno));
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string partial = where.name_ + ".partial-" + random_suffix();
    fd = openat(directory.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      base::Result<std::FILE*> stream = stream_on(fd, where.path_, directory.get(), partial);
      if (!stream) {
        return std::unexpected(std::move(stream.error()));
      }
      hide_from_children(directory.get());
      return ReportFile(where, std::move(directory), std::move(partial), false, *stream);
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return cannot_write(where.path_, reason(errno));
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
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
    unlinkat(directory_.get(), partial_.c_str(), 0);
  }
  if (directory_) {
    show_to_children(directory_.get());
  }
}

base::Result<void> ReportFile::place() {
  if (stream_ == nullptr) {
    return std::unexpected(Error("the report file '" + path_ + "' was already closed"));
  }
  const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
  const int write_error = errno;
  if (written && unnamed_) {
    // Linked to a random name beside the target (a link cannot replace a file), then renamed:
    // both in the directory held open since the path was judged.
    const std::string descriptor = name_of_descriptor(fileno(stream_));
    for (int attempt = 0; attempt < kNameAttempts && unnamed_; ++attempt) {
      std::string partial = name_ + ".partial-" + random_suffix();
      if (linkat(AT_FDCWD, descriptor.c_str(), directory_.get(), partial.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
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
  if (name_.empty()) {
    return {};  // written to directly
  }
  if (renameat(directory_.get(), partial_.c_str(), directory_.get(), name_.c_str()) != 0) {
    return std::unexpected(
        Error("could not put the report file in place at '" + path_ + "': " + reason(errno)));
  }
  partial_.clear();
  return {};
}

}  // namespace runner
