// What the fuzz targets and their seed writer share.
//
//   initialize            Arrow set up for the sanitizers, once per process
//   scratch_dir           this process's own directory on a tmpfs, removed at exit or later
//   put_file              bytes written to a file (replacing it)
//   require / setup       a promise of the engine that must hold / a step that must work
//   *_batches             small record batches of the kinds the stores hold
//   ipc_stream            batches to stream bytes through the engine's one writer
//   odd_metadata_stream   the same stream with every message body at an odd offset
//   check_result_stream   a plan's result encoded as execute_plan does, and read back
//   holds_declared_nulls  a null in a field declared not nullable, where a row reaches it
//   sample_bundle         a bundle with populated node stores, made once per process
//   run_csr_traversals    every traversal over an adjacency file, with checks of their rows
//
// Targets catch std::bad_alloc as the binding does (it becomes MemoryError there): the engine
// throws it on purpose for sizes it cannot hold. Any other exception is a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/error.h"
#include "velmoradb/core/io.h"

namespace velmora::fuzz {

// Once per process, before any input (libFuzzer's LLVMFuzzerInitialize calls it): Arrow's
// kernels registered and its buffers taken from the system allocator, where the address
// sanitizer sees their bounds.
void initialize();

// A directory of this process alone (targets may run as several processes at once), on
// /dev/shm when there is one: the file-based targets write and read a file per input. It is
// removed at a normal exit; libFuzzer's processes end without one, and the next process to
// start removes the directories of processes that are gone.
const fs::path& scratch_dir();

void put_file(const fs::path& path, const std::uint8_t* data, std::size_t size);
void put_file(const fs::path& path, std::string_view bytes);

// A broken promise of the engine: reported and aborted like any crash, so that libFuzzer keeps
// the input.
[[noreturn]] void property_failed(const char* what, const std::string& detail = "");
inline void require(bool condition, const char* what, const std::string& detail = "") {
  if (!condition) property_failed(what, detail);
}

// A set-up step that has to work for the target to mean anything.
void setup(const Status& status, const char* what);
template <typename T>
T setup(Result<T> result, const char* what) {
  if (!result.is_ok()) setup(Status(std::move(result).error()), what);
  return std::move(result).value();
}

// The class IRI lowering gives `local_name` (default prefix).
std::string class_iri(std::string_view local_name);
inline constexpr const char* kKnowsIri = "http://example.org/knows";

// An array from its JSON text (Arrow's notation: a list of values, null for a null).
std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, std::string_view json);

// name: Utf8 and age: UInt64 with a null, in two batches.
std::vector<BatchPtr> people_batches();
// body: Utf8View, likes: UInt64, tags: List(Utf8) with an empty list and a null.
std::vector<BatchPtr> message_batches();
// src, dst: UInt64 and since: Int64, as an edge store takes them.
std::vector<BatchPtr> knows_batches();
// The stored shape of a chunk: nid, a text column, _created_lsn and _deleted_lsn (with nulls),
// with rows created at LSN 1 to 3 and some deleted at 2.
std::vector<BatchPtr> versioned_batches();

std::string ipc_stream(const std::vector<BatchPtr>& batches);

// `stream` rewritten with each message's metadata padded so that its body starts at an odd
// offset: every buffer of a batch read in place then lies at an odd address. Readers must
// copy such buffers to aligned memory before anything reads them as numbers.
std::string odd_metadata_stream(std::string_view stream);

// The result of a plan as execute_plan encodes it, measured, written in place and read back
// with the same rows (no batches: nothing to encode).
void check_result_stream(const std::vector<BatchPtr>& batches);

// Whether `batch` holds a null that a row reaches in a field its schema declares not nullable
// (a struct member's under a valid slot, a list's values within a valid list): what no read
// hands out, told apart here without the engine's own check.
bool holds_declared_nulls(const arrow::RecordBatch& batch);

// A bundle made once per process: node stores "Person" (two chunks, created at LSN 1 and 2),
// "Message" (one chunk with a view column) and "Empty" (no chunks), under the default prefix.
const std::string& sample_bundle();

// Opens the adjacency file at `path` as the graph functions do and, when it opens, runs every
// traversal over it. The reader checks only the magic of the header, so its other 16 bytes
// choose the traversal arguments: the fuzzer varies them without touching the checksum.
void run_csr_traversals(const std::string& path);

}  // namespace velmora::fuzz
