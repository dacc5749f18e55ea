// The floor under a process per test: forks COUNT children that leave at once, PARALLEL at a
// time, and reaps them, as a runner would with tests that do nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

unsigned parsed(const char* text) {
  const std::string_view digits(text);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned count = argc == 3 ? parsed(argv[1]) : 0;
  const unsigned parallel = argc == 3 ? parsed(argv[2]) : 0;
  if (count == 0 || parallel == 0) {
    std::fputs("usage: bare_forks COUNT PARALLEL\n", stderr);
    return 2;
  }
  unsigned started = 0;
  unsigned running = 0;
  while (started < count || running > 0) {
    while (started < count && running < parallel) {
      const pid_t pid = fork();
      if (pid == 0) {
        _exit(0);
      }
      if (pid < 0) {
        std::perror("fork");
        return 1;
      }
      ++started;
      ++running;
    }
    if (wait(nullptr) > 0) {
      --running;
    }
  }
  return 0;
}
