// What stops a running query before its end: a cancel token set from outside and a deadline.
// Operators poll them at every batch they pass on and, inside long loops that make no batch
// (a cross product's matches, a walk, a search), every kPollWork units of work, so a query stops
// within a fraction of a second of either; the memory bound is checked at the same polls. Past
// either, the query fails with WN-4003. Operators hold only their own run state, so a stopped
// query leaves the bundle as it found it.
//
//   CancelToken      cancel() from any thread; a host check the query's own thread runs now
//                    and then (the host's signal handlers, say)
//   QueryDeadline    the instant a query's timeout ends, and the timeout for the message
//   check_interrupt  WN-4003 once the token is set or the deadline passed
//   WorkPoll         check_interrupt and the memory bound, once per kPollWork units of work
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "velmoradb/core/error.h"

namespace velmora::exec {

struct ExecContext;

using SteadyClock = std::chrono::steady_clock;

class CancelToken {
 public:
  // Run on the query's own thread; true asks the query to stop.
  using HostCheck = std::function<bool()>;

  CancelToken() = default;
  // `check` runs at a poll when `interval` has passed since it last ran (or since the token was
  // made): often enough to answer a signal quickly, rarely enough to cost nothing.
  CancelToken(HostCheck check, SteadyClock::duration interval)
      : check_(std::move(check)), interval_(interval), next_check_(SteadyClock::now() + interval) {}
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Safe from any thread, also while the query runs.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  // Whether the query must stop: cancelled, or the host check, when due, asks for it (and the
  // token stays cancelled). Only the query's own thread polls.
  bool poll(SteadyClock::time_point now);

 private:
  std::atomic<bool> cancelled_{false};
  HostCheck check_;
  SteadyClock::duration interval_{};
  SteadyClock::time_point next_check_{};
};

struct QueryDeadline {
  SteadyClock::time_point at;
  std::chrono::nanoseconds timeout{0};  // what the caller gave, for the message

  // From now; a timeout too long for the clock never ends.
  static QueryDeadline after(std::chrono::nanoseconds timeout);
};

// A timeout in seconds as the messages write it: "2", "0.25", "0.000001".
std::string seconds_text(std::chrono::nanoseconds duration);

// WN-4003 "the query was cancelled" once the token is set (or its host check asks), or "the
// query ran past its timeout of 2 s" once the deadline has passed; ok otherwise and when the
// context has neither.
Status check_interrupt(ExecContext& ctx);

// Units of work (rows looked at, steps tried) between two polls of a long loop: a few
// microseconds' worth, so the clock read of a poll costs nothing measurable.
inline constexpr std::uint64_t kPollWork = 4096;

// Polls a long loop of one operator: check_interrupt and the memory bound (naming the
// operator) once per kPollWork units of work. advance() is the cheap call in the loop; once it
// returns false the query must stop, status() says why, and every later advance() is false too.
class WorkPoll {
 public:
  WorkPoll() = default;  // checks nothing until given a context
  WorkPoll(const char* operator_name, ExecContext* ctx) : operator_name_(operator_name), ctx_(ctx) {}

  bool advance(std::uint64_t work = 1) {
    work_ += work;
    return work_ < kPollWork || check();
  }
  // Polls now, whatever the work since the last poll.
  bool check();
  // Why the query must stop, once advance() or check() returned false; ok before.
  const Status& status() const { return status_; }

 private:
  const char* operator_name_ = "";
  ExecContext* ctx_ = nullptr;
  std::uint64_t work_ = 0;
  Status status_;
};

}  // namespace velmora::exec
