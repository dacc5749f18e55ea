/*
 * Records the program's process group and its children before tests run, then sorts later children
 * of the runner into strays. program_processes_now must run before any test starts, so that
 * present holds only the program's children; strays_of_this_process checks each child against it
 * through owns and appends everything below each stray.
 */
#include "runner/process/program_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "runner/process/process_listing.hpp"

namespace runner {

bool ProgramProcesses::owns(const ProcessInfo& child) const {
  return child.group == group || std::ranges::any_of(present, [&](const ProcessInfo& process) {
           // Pid and start time together, so that a later child given an old pid is not taken for
           // the program's.
           return same_process(process, child);
         });
}

namespace {

/// The children of this process where the runner finds them: its own thread's, which are the
/// tests' children, and the main thread's, where orphans go while it lives.
std::vector<pid_t> children_of_the_runner() {
  const pid_t process = getpid();
  const pid_t thread = gettid();
  const std::array<pid_t, 2> threads{process, thread};
  // On the main thread gettid equals getpid, so only one thread's list is read.
  return children_of(process, std::span(threads).first(thread == process ? 1 : 2));
}

}  // namespace

ProgramProcesses program_processes_now() {
  ProgramProcesses program{.group = getpgrp(), .present = {}};
  for (const pid_t child : children_of_the_runner()) {
    if (std::optional<ProcessInfo> stat = read_process(child)) {
      program.present.push_back(std::move(*stat));
    }
  }
  return program;
}

std::vector<ProcessInfo> strays_of_this_process(std::span<const pid_t> known,
                                                const ProgramProcesses& program) {
  std::vector<ProcessInfo> strays;
  for (const pid_t child : children_of_the_runner()) {
    if (std::ranges::find(known, child) != known.end()) {
      continue;
    }
    std::optional<ProcessInfo> stat = read_process(child);
    if (!stat || program.owns(*stat)) {
      continue;
    }
    strays.push_back(std::move(*stat));
    // Each stray is followed by its descendants, parents before children.
    std::vector<ProcessInfo> rest = processes_below({child});
    std::ranges::move(rest, std::back_inserter(strays));
  }
  return strays;
}

}  // namespace runner
