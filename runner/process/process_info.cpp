/*
 * Names a process found below a test for reports, builds the line that fails the test for leaving
 * it behind, and tells two findings apart by pid and start time.
 */
#include "runner/process/process_info.hpp"

namespace runner {

std::string ProcessInfo::description() const {
  return "process " + std::to_string(pid) + " (" + command + ")" +
         (kill_refused ? ", whose kill was refused" : "");
}

std::string leak_line(const ProcessInfo& process) {
  // Spelled out here rather than through description(), which would add its own ", whose kill was
  // refused" beside this ending.
  if (process.kill_refused) {
    return "test leaked process " + std::to_string(process.pid) + " (" + process.command +
           "), which could not be killed (the kill was refused)";
  }
  return "test leaked " + process.description() + ", which was killed";
}

bool same_process(const ProcessInfo& a, const ProcessInfo& b) {
  // A start time of 0 means unknown, so two such entries match on pid alone.
  return a.pid == b.pid && a.start_time == b.start_time;
}

}  // namespace runner
