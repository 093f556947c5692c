#include "velmoradb/core/guarded_mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

namespace velmora {
namespace {

// --- the registry --------------------------------------------------------------------------
//
// The signal handler reads it without taking a lock (it may interrupt a thread that holds one),
// so it is a fixed array of atomics. A slot goes free -> claimed (its range being written) ->
// active -> (changed, once a read faulted) -> free; the handler only looks at active and
// changed slots.

enum SlotState : int { kFree = 0, kClaimed = 1, kActive = 2, kChanged = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> length{0};
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free,
              "the signal handler reads the registry without locks");

Slot g_slots[kMaxGuardedMappings];

int claim_slot(const std::uint8_t* data, std::size_t size) {
  for (std::size_t index = 0; index < kMaxGuardedMappings; ++index) {
    Slot& slot = g_slots[index];
    int expected = kFree;
    if (slot.state.load() != kFree || !slot.state.compare_exchange_strong(expected, kClaimed)) continue;
    slot.begin.store(reinterpret_cast<std::uintptr_t>(data));
    slot.length.store(size);
    slot.state.store(kActive);
    return static_cast<int>(index);
  }
  return -1;
}

// --- the handler ---------------------------------------------------------------------------

// The action that was in place when the guard was installed (last). Kept for the life of the
// process: the handler may read it at any moment, so a replaced one is never freed.
std::atomic<const struct sigaction*> g_previous{nullptr};
std::mutex g_install_mutex;

// What the process would have done without the guard.
void pass_on(int signal, siginfo_t* info, void* context) {
  const struct sigaction* previous = g_previous.load();
  const bool sent = info == nullptr || info->si_code <= 0;
  if (previous != nullptr && (previous->sa_flags & SA_SIGINFO) != 0) {
    previous->sa_sigaction(signal, info, context);
    return;
  }
  if (previous != nullptr && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
    previous->sa_handler(signal);
    return;
  }
  if (sent && previous != nullptr && previous->sa_handler == SIG_IGN) return;
  // The default action (a fault cannot be ignored): a fault repeats once the handler returns and
  // ends the process then; a sent signal is sent again and does the same.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  if (sent) ::raise(signal);
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info != nullptr && info->si_code > 0) {  // raised by a faulting access, not sent
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : g_slots) {
      const int state = slot.state.load();
      if (state != kActive && state != kChanged) continue;
      const std::uintptr_t begin = slot.begin.load();
      const std::size_t length = slot.length.load();
      if (address - begin >= length) continue;
      // Zero pages over the whole range, not just the missing tail: a reader sees one
      // consistent (empty) picture instead of old bytes beside zeros. mmap is a plain system
      // call, safe here; the faulting read repeats on return and reads zeros.
      void* zeros = ::mmap(reinterpret_cast<void*>(begin), length, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      slot.state.store(kChanged);
      errno = saved_errno;
      return;
    }
  } else if (info != nullptr && info->si_pid == ::getpid()) {
    // Sent by this process to itself: another handler that ran first (Python's faulthandler
    // is one) reports a fault, puts this handler back and raises the signal again. Returning
    // lets the faulting access repeat, which then arrives here with its address.
    errno = saved_errno;
    return;
  }
  errno = saved_errno;
  pass_on(signal, info, context);
}

bool is_guard(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_sigbus;
}

// Puts the handler in front of whatever handles SIGBUS now, unless it is there already (a
// handler installed later, such as Python's faulthandler enabled after the first mapping, is
// moved behind it on the next mapping).
Status install_guard() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return io_error(errno);
  if (is_guard(current)) return Status::ok();
  g_previous.store(new struct sigaction(current));
  struct sigaction guard {};
  guard.sa_sigaction = on_sigbus;
  // On the alternate stack where a thread has one (faulthandler sets one up).
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&guard.sa_mask);
  struct sigaction replaced {};
  if (::sigaction(SIGBUS, &guard, &replaced) != 0) return io_error(errno);
  // Another thread's handler may have gone in between the look and the replacement.
  if (!is_guard(replaced) && (replaced.sa_sigaction != current.sa_sigaction || replaced.sa_flags != current.sa_flags)) {
    g_previous.store(new struct sigaction(replaced));
  }
  return Status::ok();
}

}  // namespace

GuardedMapping::GuardedMapping(GuardedMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(std::exchange(other.slot_, -1)) {}

GuardedMapping& GuardedMapping::operator=(GuardedMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

GuardedMapping::~GuardedMapping() { reset(); }

void GuardedMapping::reset() noexcept {
  if (slot_ >= 0) g_slots[slot_].state.store(kFree);
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  slot_ = -1;
}

bool GuardedMapping::changed() const { return slot_ >= 0 && g_slots[slot_].state.load() == kChanged; }

Result<GuardedMapping> GuardedMapping::map(const FileDescriptor& file) {
  VLM_ASSIGN(std::uint64_t size, file_size(file));
  GuardedMapping mapping;
  if (size == 0) return mapping;
  if (size > std::numeric_limits<std::size_t>::max()) return io_error(EFBIG);
  const auto length = static_cast<std::size_t>(size);
  VLM_TRY(install_guard());
  // Readers of a mapping checksum it whole right away, so its pages come in up front.
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd(), 0);
  if (data == MAP_FAILED) return io_error(errno);
  mapping.data_ = static_cast<const std::uint8_t*>(data);
  mapping.size_ = length;
  mapping.slot_ = claim_slot(mapping.data_, length);
  if (mapping.slot_ >= 0) return mapping;

  // Every slot is taken: the file is read into private memory instead.
  mapping.reset();
  void* copy = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return io_error(errno);
  mapping.data_ = static_cast<const std::uint8_t*>(copy);
  mapping.size_ = length;
  VLM_TRY(read_fully_at(file, 0, copy, length));
  if (::mprotect(copy, length, PROT_READ) != 0) return io_error(errno);
  return mapping;
}

}  // namespace velmora
