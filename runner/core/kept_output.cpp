/*
 * Keeps texts in one unlinked temporary file, or in memory where that fails: keep() appends each
 * text at end_ and records its offset and size in an Entry, whose index is the handle, and text()
 * reads that span back with pread. The file is opened on the first keep of a non-empty text; once
 * opening fails, file_refused_ stops every later attempt. Its descriptor is hidden from forked
 * children while open and shown again before the destructor closes it.
 */
#include "runner/core/kept_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runner/core/bounded_text.hpp"
#include "runner/core/hidden_descriptors.hpp"

namespace runner {
namespace {

/// Writes all of `text` at `offset`; false when the file does not take it whole.
bool write_at(int fd, std::string_view text, std::uint64_t offset) {
  // pwrite may take only part of the text, so the rest is written at the advanced offset; a write
  // of zero bytes counts as failure so the loop cannot spin.
  while (!text.empty()) {
    const ssize_t written = pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace

KeptOutputs::~KeptOutputs() {
  if (fd_ >= 0) {
    show_to_children(fd_);
    close(fd_);
  }
}

bool KeptOutputs::open_file() {
  if (fd_ >= 0) {
    return true;
  }
  if (file_refused_) {
    return false;
  }
  const char* variable = std::getenv("TMPDIR");
  const std::string directory = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  // Nameless from the start where the file system allows it; otherwise named, and unlinked at
  // once.
  fd_ = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // O_TMPFILE is refused by some file systems and kernels; mkostemp then makes a named file that
  // is unlinked at once.
  if (fd_ < 0) {
    std::string path = directory + "/selftest-output-XXXXXX";
    fd_ = mkostemp(path.data(), O_CLOEXEC);
    if (fd_ >= 0) {
      unlink(path.c_str());
    }
  }
  // Set only here or by refuse_file_for_check, so a failed open is not retried for each text.
  if (fd_ < 0) {
    file_refused_ = true;
    return false;
  }
  hide_from_children(fd_);
  return true;
}

std::size_t KeptOutputs::keep(std::string_view text) {
  Entry entry{.offset = end_, .size = text.size(), .text = {}, .in_file = false};
  // An empty text never opens the file; its entry holds an empty string and is not marked in_file.
  if (text.empty() || (open_file() && write_at(fd_, text, end_))) {
    entry.in_file = !text.empty();
    end_ += text.size();
  } else if (in_memory_ + text.size() <= kMemoryBudget) {
    entry.text = std::string(text);
  } else {
    BoundedText share(kShareBytes, kShareBytes);
    share.append(text);
    entry.text = share.take();
  }
  in_memory_ += entry.text.size();
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

std::string KeptOutputs::text(std::size_t handle) const {
  const Entry& entry = entries_.at(handle);
  if (!entry.in_file) {
    return entry.text;
  }
  std::string text(entry.size, '\0');
  std::size_t done = 0;
  while (done < entry.size) {
    const ssize_t got =
        pread(fd_, text.data() + done, entry.size - done, static_cast<off_t>(entry.offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A short or failed read keeps what was read and ends with a note in place of the rest.
    if (got <= 0) {
      text.resize(done);
      text += "\n[... the rest of this output could not be read back ...]\n";
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return text;
}

}  // namespace runner
