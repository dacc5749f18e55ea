#include "runner/process/stray_keeper.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "runner/process/process_control.hpp"
#include "runner/process/process_listing.hpp"

namespace runner {
namespace {

/// The children of this process where the runner finds them: its own thread's, which are the
/// tests' children, and those of the thread the kernel gives orphans to, which is the main thread
/// while that runs, else the first thread still running. The program's other threads' children are
/// the program's own, and not read.
std::vector<pid_t> children_of_the_runner(pid_t process, pid_t thread) {
  // The runner on the main thread is that thread, alive: nothing to read to know it.
  const pid_t reaper = thread == process ? process : reaper_thread_of(process);
  const std::array<pid_t, 2> threads{thread, reaper};
  return children_of(process, std::span(threads).first(reaper == thread || reaper == 0 ? 1 : 2));
}

/// The pids of `children`.
std::vector<pid_t> pids_of(std::span<const TestChild> children) {
  std::vector<pid_t> pids;
  for (const TestChild& child : children) {
    pids.push_back(child.pid);
  }
  return pids;
}

/// Takes out of `strays` (parents before children) those of a test whose child has not been seen
/// to end (of `known`, those not among `ended`): in its group or in its killed tree, with what is
/// below them. An orphan of a running test's process goes to that process, its subreaper, and the
/// runner's kill of a tree ends its child too: one that comes to the runner from such a test was
/// left by a test's process that ended after the runner looked at it, and is held to that test
/// once its end is seen.
void keep_for_their_tests(std::vector<ProcessInfo>& strays, std::span<const TestChild> known,
                          std::span<const pid_t> ended) {
  const auto theirs = [&](const ProcessInfo& stray) {
    return std::ranges::any_of(known, [&](const TestChild& child) {
      return std::ranges::find(ended, child.pid) == ended.end() &&
             (stray.group == child.pid ||
              (child.killed_tree != nullptr &&
               std::ranges::any_of(*child.killed_tree, [&](const ProcessInfo& killed) {
                 return same_process(killed, stray);
               })));
    });
  };
  std::vector<ProcessInfo> now;
  std::vector<pid_t> kept;
  for (ProcessInfo& stray : strays) {
    if (theirs(stray) || std::ranges::find(kept, stray.parent) != kept.end()) {
      kept.push_back(stray.pid);
    } else {
      now.push_back(std::move(stray));
    }
  }
  strays = std::move(now);
}

}  // namespace

bool ProgramProcesses::owns(const ProcessInfo& child) const {
  return child.group == group || std::ranges::any_of(present, [&](const ProcessInfo& known) {
           return same_process(known, child);
         });
}

ProgramProcesses program_processes_now() {
  ProgramProcesses program{
      .group = getpgrp(), .present = {}, .process = getpid(), .thread = gettid()};
  for (const pid_t child : children_of_the_runner(program.process, program.thread)) {
    if (std::optional<ProcessInfo> stat = read_process(child)) {
      program.present.push_back(std::move(*stat));
    }
  }
  return program;
}

std::vector<ProcessInfo> strays_of_this_process(std::span<const pid_t> known,
                                                const ProgramProcesses& program) {
  std::vector<ProcessInfo> strays;
  for (const pid_t child : children_of_the_runner(program.process, program.thread)) {
    if (child == program.keeper || std::ranges::find(known, child) != known.end()) {
      continue;
    }
    std::optional<ProcessInfo> stat = read_process(child);
    if (!stat || program.owns(*stat)) {
      continue;
    }
    strays.push_back(std::move(*stat));
    std::vector<ProcessInfo> rest = processes_below({child});
    std::ranges::move(rest, std::back_inserter(strays));
  }
  return strays;
}

Leftovers attribute_strays(const std::vector<ProcessInfo>& strays, std::span<const pid_t> groups) {
  constexpr auto kNobody = static_cast<std::size_t>(-1);
  Leftovers leftovers;
  leftovers.of_test.resize(groups.size());
  std::vector<std::pair<pid_t, std::size_t>> owners;  // each stray's test, parents first
  for (const ProcessInfo& stray : strays) {
    std::size_t owner =
        static_cast<std::size_t>(std::ranges::find(groups, stray.group) - groups.begin());
    if (owner == groups.size()) {
      const auto parent =
          std::ranges::find(owners, stray.parent, &std::pair<pid_t, std::size_t>::first);
      owner = parent != owners.end() ? parent->second : kNobody;
    }
    owners.emplace_back(stray.pid, owner);
    (owner == kNobody ? leftovers.untraced : leftovers.of_test[owner]).push_back(stray);
  }
  // Only now, so that what is below an ended parent is still traced through it.
  const auto ended = [](const ProcessInfo& process) { return process.ended; };
  for (std::vector<ProcessInfo>& of_test : leftovers.of_test) {
    std::erase_if(of_test, ended);
  }
  std::erase_if(leftovers.untraced, ended);
  return leftovers;
}

StrayKeeper::StrayKeeper(pid_t keeper)
    : program_(program_processes_now()), listable_(processes_can_be_listed()) {
  program_.keeper = keeper;
}

bool StrayKeeper::dying(const ProcessInfo& process) const {
  return std::ranges::any_of(
      dying_, [&](const ProcessInfo& known) { return same_process(known, process); });
}

Leftovers StrayKeeper::collect(std::span<const TestChild> known, std::span<const pid_t> ended) {
  std::vector<ProcessInfo> strays = strays_of_this_process(pids_of(known), program_);
  // Said already when its kill was sent: one that cannot die is not held to a test again.
  std::erase_if(strays, [&](const ProcessInfo& stray) { return dying(stray); });
  // What the runner killed with a test's tree is that test's, wherever it has gone since.
  for (const TestChild& child : known) {
    if (child.killed_tree == nullptr || std::ranges::find(ended, child.pid) == ended.end()) {
      continue;
    }
    for (const ProcessInfo& process : *child.killed_tree) {
      for (ProcessInfo& stray : strays) {
        if (same_process(stray, process)) {
          stray.group = child.pid;
        }
      }
    }
  }
  keep_for_their_tests(strays, known, ended);
  Leftovers leftovers = attribute_strays(strays, ended);
  end(strays);
  return leftovers;
}

void StrayKeeper::reaped(pid_t group, const std::vector<ProcessInfo>& killed_tree) {
  for (const ProcessInfo& process : killed_tree) {
    if (!dying(process)) {
      dying_.push_back(process);
    }
  }
  if (!listable_) {
    groups_.push_back(group);
  }
}

void StrayKeeper::given_up(const ProcessInfo& child) {
  if (!dying(child)) {
    dying_.push_back(child);
  }
}

void StrayKeeper::note(const std::vector<ProcessInfo>& processes) {
  for (const ProcessInfo& process : processes) {
    notes_.push_back(process.description());
  }
}

void StrayKeeper::note(std::string line) {
  notes_.push_back(std::move(line));
}

void StrayKeeper::end(const std::vector<ProcessInfo>& strays) {
  std::ranges::move(kill_processes(strays), std::back_inserter(dying_));
}

void StrayKeeper::drain_groups() {
  // While a child of this process is in a group, that group's id is no new process's pid, so
  // waiting on the group reaps only what was the test's.
  // No child of this process left in the group: it is drained.
  std::erase_if(groups_, [](pid_t group) { return !reap_ended(-group); });
}

void StrayKeeper::settle(std::span<const TestChild> known) {
  drain_groups();
  std::erase_if(dying_, [](const ProcessInfo& process) { return finished_with(process); });
  if (!listable_) {
    return;
  }
  std::vector<ProcessInfo> strays = strays_of_this_process(pids_of(known), program_);
  std::erase_if(strays, [&](const ProcessInfo& stray) { return dying(stray); });
  keep_for_their_tests(strays, known, {});
  note(attribute_strays(strays, {}).untraced);
  end(strays);
}

void StrayKeeper::sweep(std::chrono::milliseconds patience) {
  const auto patience_over = std::chrono::steady_clock::now() + patience;
  for (;;) {
    settle({});
    if (!settling() || std::chrono::steady_clock::now() >= patience_over) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> StrayKeeper::take_notes() {
  return std::exchange(notes_, {});
}

}  // namespace runner
