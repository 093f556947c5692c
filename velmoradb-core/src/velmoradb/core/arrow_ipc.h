// Arrow plumbing shared by the whole core: the one IPC stream reader and the one IPC stream
// writer, the checks that data from outside passes before any kernel touches it, row selection
// that works for every stored type, and the engine-wide display names of types.
//
// Every stream read from outside (Python bytes, files) is validated in full, offsets, lengths
// and UTF-8 included, and its buffers are realigned where the bytes put them off their type's
// alignment, before any kernel reads them.
#pragma once

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <arrow/ipc/api.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Registers Arrow's compute kernels (filter, take, cast, ...) once per process.
Status initialize_arrow();

// The wording a caller uses when a stream or one of its batches does not read.
struct IpcReadErrors {
  const char* code;
  const char* stream_prefix;  // e.g. "invalid Arrow IPC stream: "
  const char* batch_prefix;   // e.g. "invalid Arrow IPC batch: "
};

inline constexpr IpcReadErrors kIpcErrors = {code::kArrow, "invalid Arrow IPC stream: ", "invalid Arrow IPC batch: "};

struct IpcStream {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<BatchPtr> batches;
  std::uint64_t total_rows = 0;
};

// Moves an owned string into an Arrow buffer without copying.
std::shared_ptr<arrow::Buffer> take_bytes(std::string&& bytes);

// A non-owning Arrow view of bytes the caller keeps alive while the view (and every batch
// read from it) is used.
std::shared_ptr<arrow::Buffer> borrow_bytes(std::string_view bytes);

// Reads a stream batch by batch, checking each batch as it is read. Batches read from bytes in
// memory are zero-copy slices of them (realigned copies where needed).
class IpcStreamReader {
 public:
  static Result<IpcStreamReader> open(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors = kIpcErrors);
  static Result<IpcStreamReader> open(std::shared_ptr<arrow::io::InputStream> input,
                                      const IpcReadErrors& errors = kIpcErrors);
  // As open, decoding and checking only the top-level fields named in `names` (the first field
  // of each name; names the stream lacks are left out): the other columns are skipped. When no
  // name is found every field is read.
  static Result<IpcStreamReader> open_fields(std::shared_ptr<arrow::Buffer> bytes, const std::vector<std::string>& names,
                                             const IpcReadErrors& errors = kIpcErrors);
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  // The next batch, or nullptr at the end of the stream.
  Result<BatchPtr> next();

 private:
  static Result<IpcStreamReader> open_with(std::shared_ptr<arrow::io::InputStream> input, const IpcReadErrors& errors,
                                           std::vector<int> included_fields);

  IpcReadErrors errors_ = kIpcErrors;
  std::shared_ptr<arrow::io::InputStream> input_;
  std::shared_ptr<arrow::ipc::RecordBatchReader> reader_;
  std::shared_ptr<arrow::Schema> schema_;
};

// The schema and every batch.
Result<IpcStream> read_ipc_stream(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors = kIpcErrors);
Result<IpcStream> read_ipc_stream(std::shared_ptr<arrow::io::InputStream> input,
                                  const IpcReadErrors& errors = kIpcErrors);

// Only the schema message.
Result<std::shared_ptr<arrow::Schema>> read_ipc_schema(std::shared_ptr<arrow::Buffer> bytes,
                                                       const IpcReadErrors& errors = kIpcErrors);

// Field names, metadata and time zones that are not UTF-8 would make a footer or a manifest
// that no reader takes back: input carrying them is refused before anything is written, with
// the stream prefix of `errors`.
Status check_schema_text(const arrow::Schema& schema, const IpcReadErrors& errors = kIpcErrors);

// No field declared not nullable holds a null that a row reaches (a struct member's under a
// valid struct slot, a list's items within a valid list). Arrow's validators take such a batch,
// but a consumer that trusts the declaration does not: checked for batches an append brings and
// for chunks no checksum vouches for; chunks the engine wrote and summed are read as they are.
Status check_declared_nulls(const arrow::RecordBatch& batch, const IpcReadErrors& errors = kIpcErrors);

// A batch that came from outside the engine by another road than an IPC stream (another
// library's memory, through the C data interface), checked as fully as a decoded stream's
// batches (declared nullability included) and realigned where needed.
Result<BatchPtr> check_outside_batch(BatchPtr batch, const IpcReadErrors& errors = kIpcErrors);

// An Arrow output stream into a file descriptor that remembers the engine error of a failed
// write, so that a full disk is reported as the I/O error it is and not as an Arrow failure.
class DescriptorOutputStream final : public arrow::io::OutputStream {
 public:
  explicit DescriptorOutputStream(int fd) : fd_(fd) {}
  arrow::Status Write(const void* data, int64_t nbytes) override;
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Status Close() override;
  bool closed() const override { return closed_; }
  const std::optional<VelmoraError>& error() const { return error_; }

 private:
  int fd_;
  int64_t position_ = 0;
  bool closed_ = false;
  std::optional<VelmoraError> error_;
};

// The engine's one IPC stream writer (default options, schema of the first batch), into any
// Arrow output stream: memory, a fixed buffer, a file. Failures are VLM-7001 "invalid Arrow IPC
// schema: ..." when the schema cannot be written and "Arrow IPC write failed: ..." otherwise;
// a DescriptorOutputStream's own I/O error is reported as it is.
class IpcStreamWriter {
 public:
  static Result<IpcStreamWriter> open(const std::shared_ptr<arrow::Schema>& schema,
                                      std::shared_ptr<arrow::io::OutputStream> sink);
  Status write(const arrow::RecordBatch& batch);
  // The end-of-stream marker; the sink stays open.
  Status finish();

 private:
  VelmoraError failure(const char* prefix, const arrow::Status& status) const;
  std::shared_ptr<arrow::io::OutputStream> sink_;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer_;
};

// A non-empty list of batches as one stream into `sink` ("cannot write an empty Arrow IPC
// stream" for an empty list).
Status write_ipc_stream(const std::vector<BatchPtr>& batches, std::shared_ptr<arrow::io::OutputStream> sink);

// `type` rebuilt with each of its child fields (list items, struct members, map keys and
// items, union members, run-end values) passed through `map`; a type without children is
// returned as it is.
using FieldMapper = std::function<std::shared_ptr<arrow::Field>(const std::shared_ptr<arrow::Field>&)>;
std::shared_ptr<arrow::DataType> with_child_fields(const std::shared_ptr<arrow::DataType>& type,
                                                   const FieldMapper& map);

// The index of the first field named `name` (names may repeat in a schema), or -1.
int first_field_index(const arrow::Schema& schema, std::string_view name);

// Arrow's filter and take kernels for every column type a store may hold: columns that hold
// string_view or binary_view, which those kernels lack, go through their large twins and come
// back in their own type; run-end encoded columns (at any depth) are sliced and concatenated.
arrow::Result<BatchPtr> filter_rows(const BatchPtr& batch, const std::shared_ptr<arrow::BooleanArray>& mask);
arrow::Result<BatchPtr> take_rows(const BatchPtr& batch, const std::shared_ptr<arrow::UInt64Array>& indices);

// The upper-camel display name of a type: "UInt64", "Utf8", "Timestamp(Microsecond, None)".
std::string type_display_name(const arrow::DataType& type);

// One line naming every field with its type and nullability, in order, plus schema metadata.
std::string schema_display(const arrow::Schema& schema);

}  // namespace velmora
