// The bundle's clock: the number of the last committed write and how many writes committed,
// held in "_clock" (magic "VLMRCLK1", the two numbers as little-endian u64, a CRC-32 of those 24
// bytes). Every read without a snapshot of its own reads at the clock: rows of a write still
// open carry a number past it and stay hidden.
//
//   read_clock         the clock file, nullopt when there is none; damage is VLM-9000
//   write_clock        replaces it, flushed to the device before it returns
//   current_clock      the clock a reader or writer goes by, rebuilt when the file went missing
//   stored_lsn_ceiling the highest version number any store holds
//   read_snapshot      the snapshot a read takes: the one asked for, else the clock
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmoradb/core/error.h"

namespace velmora::db {

namespace fs = std::filesystem;

inline constexpr std::string_view kClockFileName = "_clock";
inline constexpr std::string_view kWriteLockFileName = "_write.lock";
inline constexpr std::size_t kClockFileSize = 28;
// The largest number a write may take: the clock always leaves room for the next, one more.
inline constexpr std::uint64_t kMaxLsn = UINT64_MAX - 1;

struct ClockState {
  std::uint64_t lsn = 0;
  std::uint64_t commits = 0;
  bool operator==(const ClockState&) const = default;
};

std::string encode_clock(const ClockState& clock);
// VLM-9000 "bundle clock file is corrupt: {path}" for bytes that are not a clock.
Result<ClockState> decode_clock(std::string_view bytes, const fs::path& path);

// The clock file of the bundle at `bundle`; nullopt when there is none. A link that leads
// nowhere, a FIFO or device, or bytes that are not a clock are VLM-9000 naming the file: a
// damaged clock is never taken for a bundle that was never written.
Result<std::optional<ClockState>> read_clock(const fs::path& bundle);

// Writes the clock file in one step and flushes it and its directory.
Status write_clock(const fs::path& bundle, const ClockState& clock);

// The highest `_created_lsn` or `_deleted_lsn` held by any row of any store (0 for none).
Result<std::uint64_t> stored_lsn_ceiling(const fs::path& bundle);

// The clock the bundle goes by. The file's, when there is one. A bundle without it that holds a
// write lock has been written through transactions and lost its clock: its clock is rebuilt as
// the highest number its stores hold (so deleted rows stay deleted and new writes take fresh
// numbers). A bundle with neither was only ever appended to directly: nullopt.
Result<std::optional<ClockState>> current_clock(const fs::path& bundle);

// The snapshot of a read: `asked` when given, else the current clock's number, else nullopt
// (every stored row, for a bundle no transaction ever wrote).
Result<std::optional<std::uint64_t>> read_snapshot(const fs::path& bundle, std::optional<std::uint64_t> asked);

}  // namespace velmora::db
