// Arrow plumbing shared by the whole core: reading and writing IPC streams in memory, full
// validation of data that came from outside, and the engine-wide display names of types.
//
// Every stream read from outside (Python bytes, files) is validated in full, offsets, lengths
// and UTF-8 included, before any kernel touches it.
#pragma once

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora {

// Registers Arrow's compute kernels (filter, take, ...) once per process.
Status initialize_arrow();

// The wording a caller uses when a stream or one of its batches does not read.
struct IpcReadErrors {
  const char* code;
  const char* stream_prefix;  // e.g. "invalid Arrow IPC stream: "
  const char* batch_prefix;   // e.g. "invalid Arrow IPC batch: "
};

inline constexpr IpcReadErrors kIpcErrors = {code::kArrow, "invalid Arrow IPC stream: ",
                                             "invalid Arrow IPC batch: "};

struct IpcStream {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::uint64_t total_rows = 0;
};

// Moves an owned string into an Arrow buffer without copying.
std::shared_ptr<arrow::Buffer> take_bytes(std::string&& bytes);

// Reads the schema and every batch (zero-copy slices of `bytes`), validating each batch fully.
Result<IpcStream> read_ipc_stream(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors = kIpcErrors);

// Reads a stream batch by batch, validating each batch fully as it is read.
class IpcStreamReader {
 public:
  static Result<IpcStreamReader> open(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors = kIpcErrors);
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  // The next batch, or nullptr at the end of the stream.
  Result<std::shared_ptr<arrow::RecordBatch>> next();

 private:
  IpcReadErrors errors_ = kIpcErrors;
  std::shared_ptr<arrow::io::BufferReader> input_;
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader_;
  std::shared_ptr<arrow::Schema> schema_;
};

// A batch that came from outside the engine by another road than an IPC stream (another
// library's memory, through the C data interface), checked as fully as a decoded stream's
// batches; buffers not aligned for their type are copied to aligned memory.
Result<std::shared_ptr<arrow::RecordBatch>> check_outside_batch(std::shared_ptr<arrow::RecordBatch> batch,
                                                                const IpcReadErrors& errors = kIpcErrors);

// Reads only the schema message.
Result<std::shared_ptr<arrow::Schema>> read_ipc_schema(std::shared_ptr<arrow::Buffer> bytes,
                                                       const IpcReadErrors& errors = kIpcErrors);

// Incremental writer of one stream into memory (default IPC options).
class IpcStreamWriter {
 public:
  // Fails with VLM-7001 "invalid Arrow IPC schema: ..." when the schema cannot be written.
  static Result<IpcStreamWriter> open(const std::shared_ptr<arrow::Schema>& schema, int64_t initial_capacity = 4096);
  // Fails with VLM-7001 "Arrow IPC write failed: ...".
  Status write(const arrow::RecordBatch& batch);
  Result<std::shared_ptr<arrow::Buffer>> finish();

 private:
  std::shared_ptr<arrow::io::BufferOutputStream> sink_;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer_;
};

// The upper-camel display name of a type: "UInt64", "Utf8", "Timestamp(Microsecond, None)".
std::string type_display_name(const arrow::DataType& type);

// One line naming every field with its type and nullability, in order, plus schema metadata.
std::string schema_display(const arrow::Schema& schema);

}  // namespace velmora
