/*
 * Turns a test's end cause, its decoded record and how its child ended into a verdict: a stop or a
 * timeout fails it outright, a record decides by its own passed flag, and otherwise a signal, an
 * exit status or an unreadable result explains the failure.
 */
#include "runner/process/test_verdict.hpp"

namespace runner {

Verdict judge_end(const EndCause& cause, const std::optional<ChildRecord>& record,
                  const std::optional<ProcessEnd>& end,
                  std::optional<std::chrono::nanoseconds> timeout) {
  switch (cause.kind) {
    case EndCause::Kind::stopped:
      return {.outcome = Outcome::failed,
              .note = "test killed: the run was stopped by " + signal_description(cause.signal),
              .kind = FailureKind::interrupt};
    // The timeout is cut to whole seconds, so 1.5 s reads as 1 s, and a missing one as 0 s.
    case EndCause::Kind::timed_out:
      return {.outcome = Outcome::failed,
              .note = "test timed out after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         timeout.value_or(std::chrono::seconds{}))
                                         .count()) +
                      " s and was killed",
              .kind = FailureKind::timeout};
    case EndCause::Kind::record:
      if (record) {
        return {.outcome = record->passed ? Outcome::passed : Outcome::failed,
                .note = {},
                .kind = FailureKind::none};
      }
      // A record cause with no decoded record is judged by the child's end, as an exit is.
      break;
    case EndCause::Kind::exited:
      break;
  }
  // For a signalled end, `code` is the signal's number.
  if (end && end->signalled) {
    return {.outcome = Outcome::failed,
            .note = "test killed by " + signal_description(end->code),
            .kind = FailureKind::crash};
  }
  if (end) {
    return {.outcome = Outcome::failed,
            .note = "test ended its process with exit status " + std::to_string(end->code) +
                    " before it finished",
            .kind = FailureKind::exit};
  }
  // Reached only when no end is known.
  return {.outcome = Outcome::failed,
          .note = "test sent a result the runner cannot read",
          .kind = FailureKind::runner};
}

}  // namespace runner
