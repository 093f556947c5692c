#include "velmoradb/core/graph.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "velmoradb/core/header.h"
#include "velmoradb/core/io.h"

namespace velmora {

// Arrays are written from and mapped as host memory, which is therefore the file's byte order.
static_assert(std::endian::native == std::endian::little, "adjacency files are little-endian");
static_assert(CsrFixedFields::kOffset == kHeaderSize, "the fixed fields follow the common header");

namespace {

constexpr std::uint64_t kMaxArrayCount = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kNoParent = std::numeric_limits<std::uint64_t>::max();

VelmoraError unreadable(std::string message) { return make_error(code::kCsrRead, std::move(message)); }
VelmoraError inconsistent(std::string message) {
  return make_error(code::kCsrInvalid, std::move(message));
}

// --- traversal helpers -----------------------------------------------------------------------

// One bit per vertex. Searches unmark what they marked, so one set serves a whole call.
class VertexSet {
 public:
  explicit VertexSet(std::uint64_t num_vertices) : words_(num_vertices / 64 + 1, 0) {}
  // Marks `vertex`; false when it was already marked.
  bool insert(std::uint64_t vertex) {
    std::uint64_t& word = words_[vertex / 64];
    const std::uint64_t bit = std::uint64_t{1} << (vertex % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  void erase(std::uint64_t vertex) { words_[vertex / 64] &= ~(std::uint64_t{1} << (vertex % 64)); }

 private:
  std::vector<std::uint64_t> words_;
};

struct Run {
  std::uint64_t begin;
  std::uint64_t end;
};

// The run of `vertex` (already known to be below num_vertices) in a validated view. Offsets
// are not verified by the reader, so a run out of order or past the arrays is refused here.
Result<Run> run_of(const CsrView& csr, std::uint64_t vertex) {
  const std::uint64_t begin = csr.offsets[vertex];
  const std::uint64_t end = csr.offsets[vertex + 1];
  if (begin > end || end > csr.neighbors.size()) {
    return unreadable("CSR offsets are inconsistent at vertex: " + std::to_string(vertex));
  }
  return Run{begin, end};
}

// A neighbour id is only used as an index after this check.
Status check_neighbor(const CsrView& csr, std::uint64_t neighbor) {
  if (neighbor >= csr.num_vertices) {
    return unreadable("CSR neighbor id is outside num_vertices: " + std::to_string(neighbor));
  }
  return Status::ok();
}

VelmoraError vertex_out_of_range(std::uint64_t vertex, std::uint64_t num_vertices) {
  return make_error(code::kTraversal, "vertex id out of range: " + std::to_string(vertex) +
                                          " (n=" + std::to_string(num_vertices) + ")");
}

// A breadth-first state: the vertex reached, the state it was reached from and the run
// position of that step. Paths are rebuilt from these links only for the rows returned.
struct SearchState {
  std::uint64_t vertex;
  std::uint64_t parent;
  std::uint64_t position;
};

GraphPath path_to(const CsrView& csr, const std::vector<SearchState>& states, std::uint64_t state,
                  std::uint32_t depth) {
  GraphPath path;
  path.nodes.resize(std::size_t{depth} + 1);
  if (csr.eids) path.eids.resize(depth);
  for (std::size_t step = depth;; --step) {
    const SearchState& current = states[state];
    path.nodes[step] = current.vertex;
    if (step == 0) break;
    if (csr.eids) path.eids[step - 1] = (*csr.eids)[current.position];
    state = current.parent;
  }
  return path;
}

// Appends to `states` every vertex first reached from the states [begin, end) (in queue
// order, lowest run position first); `seen` holds the vertices already reached. When `target`
// is reached the expansion stops there and the target's state is returned.
Result<std::optional<std::size_t>> expand_level(const CsrView& csr, std::vector<SearchState>& states,
                                                std::size_t begin, std::size_t end, VertexSet& seen,
                                                std::optional<std::uint64_t> target) {
  for (std::size_t state = begin; state < end; ++state) {
    VLM_ASSIGN(const Run run, run_of(csr, states[state].vertex));
    for (std::uint64_t position = run.begin; position < run.end; ++position) {
      const std::uint64_t neighbor = csr.neighbors[position];
      VLM_TRY(check_neighbor(csr, neighbor));
      if (!seen.insert(neighbor)) continue;
      states.push_back(SearchState{neighbor, state, position});
      if (neighbor == target) return std::optional<std::size_t>(states.size() - 1);
    }
  }
  return std::optional<std::size_t>();
}

// Drops every edge at its run's next free position, in input order (so the sort is stable).
// Writing straight to a million runs scattered over the arrays misses the cache on almost
// every edge; instead the edges are first spread over at most about 2^kBucketBits buckets of
// consecutive vertices (each bucket one region of the output, filled front to back), then
// each bucket, now small enough to stay in cache, is placed run by run.
constexpr int kBucketBits = 10;

}  // namespace

EdgePlacer::EdgePlacer(const std::vector<std::uint64_t>& offsets, std::uint64_t* neighbors, std::uint64_t* eids)
    : offsets_(offsets), neighbors_(neighbors), eids_(eids) {
  const std::uint64_t num_vertices = offsets.size() - 1;
  shift_ = std::clamp(static_cast<int>(std::bit_width(num_vertices)) - kBucketBits, 0, 32);
  const std::uint64_t num_buckets = (num_vertices >> shift_) + 1;
  cursors_.resize(num_buckets);
  bucket_ends_.resize(num_buckets);
  for (std::uint64_t bucket = 0; bucket < num_buckets; ++bucket) {
    cursors_[bucket] = offsets[std::min(bucket << shift_, num_vertices)];
    bucket_ends_[bucket] = offsets[std::min((bucket + 1) << shift_, num_vertices)];
  }
  // With one vertex per bucket the first step already gives the final order.
  if (shift_ > 0) local_keys_.reset(new std::uint32_t[offsets.back()]);
}

bool EdgePlacer::add(U64Span keys, U64Span others, std::optional<U64Span> eids) {
  const std::uint64_t num_vertices = offsets_.size() - 1;
  const std::uint64_t span = std::uint64_t{1} << shift_;
  // (An empty eids array may have no address: eids_ is then null with no edge to place.)
  if (others.size() != keys.size() || (eids_ != nullptr && !eids.has_value())) return false;
  if (eids.has_value() && eids->size() != keys.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t key = keys[i];
    if (key >= num_vertices) return false;
    const std::uint64_t bucket = key >> shift_;
    const std::uint64_t position = cursors_[bucket]++;
    if (position >= bucket_ends_[bucket]) return false;
    if (shift_ > 0) local_keys_[position] = static_cast<std::uint32_t>(key & (span - 1));
    neighbors_[position] = others[i];
    if (eids_ != nullptr) eids_[position] = (*eids)[i];
  }
  return true;
}

bool EdgePlacer::finish() {
  for (std::size_t bucket = 0; bucket < cursors_.size(); ++bucket) {
    if (cursors_[bucket] != bucket_ends_[bucket]) return false;
  }
  if (shift_ == 0) return true;
  const std::uint64_t num_vertices = offsets_.size() - 1;
  const std::uint64_t span = std::uint64_t{1} << shift_;
  std::vector<std::uint64_t> cursors(static_cast<std::size_t>(std::min(span, num_vertices)), 0);
  std::vector<std::uint64_t> bucket_neighbors;
  std::vector<std::uint64_t> bucket_eids;
  for (std::uint64_t first = 0; first < num_vertices; first += span) {
    const std::uint64_t last = std::min(first + span, num_vertices);
    const std::uint64_t begin = offsets_[first];
    const std::uint64_t end = offsets_[last];
    if (end - begin < 2) continue;
    bucket_neighbors.assign(neighbors_ + begin, neighbors_ + end);
    if (eids_ != nullptr) bucket_eids.assign(eids_ + begin, eids_ + end);
    for (std::uint64_t v = first; v < last; ++v) cursors[v - first] = offsets_[v];
    for (std::uint64_t i = 0; i < end - begin; ++i) {
      const std::uint64_t local = local_keys_[begin + i];
      if (first + local >= last) return false;
      const std::uint64_t position = cursors[local]++;
      if (position >= offsets_[first + local + 1]) return false;
      neighbors_[position] = bucket_neighbors[i];
      if (eids_ != nullptr) eids_[position] = bucket_eids[i];
    }
  }
  return true;
}

std::uint64_t max_adjacency_vertices(std::uint64_t num_edges) {
  constexpr std::uint64_t kFloor = std::uint64_t{1} << 24;
  constexpr std::uint64_t kPerEdge = 16;
  if (num_edges > std::numeric_limits<std::uint64_t>::max() / kPerEdge) return std::numeric_limits<std::uint64_t>::max();
  return std::max(kFloor, kPerEdge * num_edges);
}

Status check_adjacency_vertices(std::uint64_t num_vertices, std::uint64_t num_edges) {
  if (num_vertices <= max_adjacency_vertices(num_edges)) return Status::ok();
  return make_error(code::kCsrInvalid, "CSR num_vertices " + std::to_string(num_vertices) + " is beyond the " +
                                           std::to_string(max_adjacency_vertices(num_edges)) +
                                           " vertices an adjacency of " + std::to_string(num_edges) +
                                           (num_edges == 1 ? " edge" : " edges") + " may have",
                    "give num_vertices as one past the largest vertex id the edges use");
}

namespace {

Result<CsrFile> build_grouped(U64Span keys, U64Span others, std::uint64_t num_vertices,
                              std::optional<U64Span> eids) {
  if (keys.size() != others.size()) {
    return inconsistent("CSR src and dst arrays must have the same length");
  }
  if (eids && eids->size() != keys.size()) {
    return inconsistent("CSR eids must have the same length as neighbors");
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] >= num_vertices || others[i] >= num_vertices) {
      return inconsistent("CSR edge endpoint is outside num_vertices");
    }
  }

  CsrFile csr;
  csr.num_vertices = num_vertices;
  csr.num_edges = keys.size();
  csr.flags = eids ? kCsrHasEids : 0;
  // num_vertices + 1 offsets that cannot be held fail like any other allocation.
  if (num_vertices >= csr.offsets.max_size()) throw std::bad_alloc();
  csr.offsets.assign(num_vertices + 1, 0);
  csr.neighbors.resize(keys.size());
  if (eids) csr.eids.emplace(keys.size());

  // Stable counting sort: count each key at key + 1 and sum to run starts.
  std::vector<std::uint64_t>& offsets = csr.offsets;
  for (const std::uint64_t key : keys) ++offsets[key + 1];
  for (std::uint64_t v = 1; v <= num_vertices; ++v) offsets[v] += offsets[v - 1];
  EdgePlacer placer(offsets, csr.neighbors.data(), eids ? csr.eids->data() : nullptr);
  // The counts came from these very keys, every one below num_vertices: every edge fits.
  if (!placer.add(keys, others, eids) || !placer.finish()) return inconsistent("CSR edges do not fit their runs");
  return csr;
}

}  // namespace

CsrView::CsrView(const CsrFile& csr)
    : num_vertices(csr.num_vertices),
      num_edges(csr.num_edges),
      flags(csr.flags),
      offsets(csr.offsets),
      neighbors(csr.neighbors) {
  if (csr.eids) eids = U64Span(*csr.eids);
}

// --- file format -----------------------------------------------------------------------------

void CsrFixedFields::encode_to(std::uint8_t* out) const {
  put_u64_le(out, num_vertices);
  put_u64_le(out + 8, num_edges);
  put_u32_le(out + 16, flags);
  put_u32_le(out + 20, 0);  // reserved
}

CsrFixedFields CsrFixedFields::decode_from(const std::uint8_t* in) {
  return {get_u64_le(in), get_u64_le(in + 8), get_u32_le(in + 16)};
}

Status validate_csr(const CsrView& csr) {
  if (csr.offsets.size() != csr.num_vertices + 1) {
    return inconsistent("CSR offsets length must equal num_vertices + 1");
  }
  if (csr.neighbors.size() != csr.num_edges) {
    return inconsistent("CSR neighbors length must equal num_edges");
  }
  if (csr.offsets.empty() || csr.offsets.back() != csr.neighbors.size()) {
    return inconsistent("CSR offsets[-1] must equal num_edges");
  }
  if (csr.eids && csr.eids->size() != csr.neighbors.size()) {
    return inconsistent("CSR eids must be the same length as neighbors");
  }
  return Status::ok();
}

Result<std::string> write_csr(const std::string& path, const CsrView& csr) {
  VLM_TRY(validate_csr(csr));
  const fs::path target(path);
  VLM_TRY(make_parent_directories(target));

  std::uint8_t fixed[CsrFixedFields::kEncodedLength];
  CsrFixedFields{csr.num_vertices, csr.num_edges, csr.flags}.encode_to(fixed);
  // The body goes out in place, piece by piece, under one running checksum: the arrays are
  // never copied into a second buffer.
  const std::span<const std::uint64_t> arrays[] = {csr.offsets, csr.neighbors, csr.eids.value_or(U64Span())};
  std::uint32_t checksum = crc32(fixed, sizeof fixed);
  for (const auto& array : arrays) checksum = crc32(array.data(), array.size_bytes(), checksum);
  std::uint8_t checksum_bytes[kCsrChecksumSize];
  put_u32_le(checksum_bytes, checksum);

  VLM_ASSIGN(AtomicFile file, AtomicFile::create(target, "csr"));
  const auto header = pack_header();
  VLM_TRY(file.write(header.data(), header.size()));
  VLM_TRY(file.write(fixed, sizeof fixed));
  for (const auto& array : arrays) VLM_TRY(file.write(array.data(), array.size_bytes()));
  VLM_TRY(file.write(checksum_bytes, sizeof checksum_bytes));
  VLM_TRY(file.commit());
  return path;
}

namespace {

// Where the next array of `count` values ends in a file of `length` bytes whose checksum starts
// at length - 4; the cursor moves past it. The one placement rule of both readers.
Status place_array(std::uint64_t length, std::uint64_t* cursor, std::uint64_t count, const std::string& path) {
  if (count > kMaxArrayCount) return unreadable("CSR array is too large");
  const std::uint64_t size = count * 8;
  const std::uint64_t checksum_start = length < kCsrChecksumSize ? 0 : length - kCsrChecksumSize;
  if (*cursor > std::numeric_limits<std::uint64_t>::max() - size || *cursor + size > checksum_start) {
    return unreadable("CSR file truncated: " + path);
  }
  *cursor += size;
  return Status::ok();
}

// The three array lengths the fixed fields promise, in file order (0 eids when there are none).
std::array<std::uint64_t, 3> array_counts(const CsrFixedFields& fixed) {
  return {fixed.num_vertices + 1, fixed.num_edges, (fixed.flags & kCsrHasEids) ? fixed.num_edges : 0};
}

VelmoraError sizing_failed(int errno_value) { return unreadable("CSR mmap failed: " + io_error(errno_value).message); }

// The file is read in pieces of this size, each checksummed while it is still in the cache.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// Reads `size` bytes at `*position` into `out`, folds them into `checksum` and moves the
// position on. A file that ends first shrank after it was sized: it is reported as truncated.
Status read_checksummed(const FileDescriptor& file, std::uint64_t* position, void* out, std::uint64_t size,
                        std::uint32_t* checksum, const std::string& path) {
  auto* destination = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadPiece));
    const ssize_t got = ::pread(file.fd(), destination, piece, static_cast<off_t>(*position));
    if (got < 0) {
      if (errno == EINTR) continue;
      return sizing_failed(errno);
    }
    if (got == 0) return unreadable("CSR file truncated: " + path);
    const auto read = static_cast<std::size_t>(got);
    if (checksum != nullptr) *checksum = crc32(destination, read, *checksum);
    destination += read;
    *position += read;
    size -= read;
  }
  return Status::ok();
}

}  // namespace

Result<U64Span> read_u64_vec(std::span<const std::uint8_t> bytes, std::uint64_t* cursor,
                             std::uint64_t count, const std::string& path) {
  const std::uint64_t start = *cursor;
  VLM_TRY(place_array(bytes.size(), cursor, count, path));
  // Arrays start at 8-byte multiples of an aligned buffer (a mapping starts on a page).
  const auto* first = reinterpret_cast<const std::uint64_t*>(bytes.data() + start);
  return U64Span(first, static_cast<std::size_t>(count));
}

Status check_csr_runs(const CsrView& csr) {
  // Whole-array passes first (they run at memory speed); the offending vertex or id is looked
  // up only when one of them failed.
  const U64Span offsets = csr.offsets;
  bool descending = false;
  for (std::size_t v = 1; v < offsets.size(); ++v) descending |= offsets[v] < offsets[v - 1];
  const bool first_is_zero = offsets.empty() || offsets.front() == 0;
  const bool last_in_range = offsets.empty() || offsets.back() <= csr.neighbors.size();
  if (descending || !first_is_zero || !last_in_range) {
    if (!first_is_zero) return unreadable("CSR offsets are inconsistent at vertex: 0");
    for (std::uint64_t v = 0; v + 1 < offsets.size(); ++v) {
      if (offsets[v] > offsets[v + 1] || offsets[v + 1] > csr.neighbors.size()) {
        return unreadable("CSR offsets are inconsistent at vertex: " + std::to_string(v));
      }
    }
  }
  std::uint64_t largest = 0;
  for (const std::uint64_t neighbor : csr.neighbors) largest = std::max(largest, neighbor);
  if (!csr.neighbors.empty() && largest >= csr.num_vertices) {
    for (const std::uint64_t neighbor : csr.neighbors) VLM_TRY(check_neighbor(csr, neighbor));
  }
  return Status::ok();
}

namespace {

// The reader's checks over a mapping, leaving the view pointing into it.
Status decode_mapped(MappedCsr& mapped, const std::string& path) {
  const std::span<const std::uint8_t> bytes = mapped.mapping.bytes();
  if (bytes.size() < kMinCsrSize) return unreadable("CSR file too small: " + path);
  if (!has_magic(bytes)) return unreadable("invalid CSR magic: " + path);
  // The checksum covers everything after the header up to the checksum itself.
  const std::size_t checksum_start = bytes.size() - kCsrChecksumSize;
  const std::uint32_t stored = get_u32_le(bytes.data() + checksum_start);
  if (crc32(bytes.data() + kHeaderSize, checksum_start - kHeaderSize) != stored) {
    return unreadable("CSR checksum mismatch: " + path);
  }

  CsrView& view = mapped.view;
  const CsrFixedFields fixed = CsrFixedFields::decode_from(bytes.data() + CsrFixedFields::kOffset);
  view.num_vertices = fixed.num_vertices;
  view.num_edges = fixed.num_edges;
  view.flags = fixed.flags;
  std::uint64_t cursor = kCsrArraysOffset;
  VLM_ASSIGN(view.offsets, read_u64_vec(bytes, &cursor, view.num_vertices + 1, path));
  VLM_ASSIGN(view.neighbors, read_u64_vec(bytes, &cursor, view.num_edges, path));
  if (view.flags & kCsrHasEids) {
    VLM_ASSIGN(view.eids, read_u64_vec(bytes, &cursor, view.num_edges, path));
  }
  return validate_csr(view);
}

Result<MappedCsr> map_checked(const std::string& path, bool check_runs) {
  MappedCsr mapped;
  // A device maps as its reported length, 0: an empty file.
  VLM_ASSIGN(FileDescriptor file, open_for_reading(path, Devices::kOpen));
  Result<GuardedMapping> mapping = GuardedMapping::map(file);
  if (!mapping.is_ok()) return unreadable("CSR mmap failed: " + mapping.error().message);
  mapped.mapping = std::move(mapping).value();
  Status decoded = decode_mapped(mapped, path);
  if (decoded.is_ok() && check_runs) decoded = check_csr_runs(mapped.view);
  // Whatever was read from a mapping whose file shrank meanwhile was zeros, not the file.
  VLM_TRY(check_csr_unchanged(mapped, path));
  VLM_TRY(decoded);
  return mapped;
}

}  // namespace

Result<MappedCsr> map_csr(const std::string& path) { return map_checked(path, false); }

Result<MappedCsr> open_csr(const std::string& path) { return map_checked(path, true); }

Status check_csr_unchanged(const MappedCsr& mapped, const std::string& path) {
  if (mapped.mapping.changed()) return unreadable("CSR file changed while mapped: " + path);
  return Status::ok();
}

Result<CsrFile> read_csr(const std::string& path) {
  // A device reads as its reported length, 0: an empty file.
  VLM_ASSIGN(FileDescriptor file, open_for_reading(path, Devices::kOpen));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return sizing_failed(errno);
  // A directory opens, but can be neither mapped nor read.
  if (S_ISDIR(info.st_mode)) return sizing_failed(EISDIR);
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length < kMinCsrSize) return unreadable("CSR file too small: " + path);

  std::uint8_t head[kCsrArraysOffset];
  std::uint64_t position = 0;
  VLM_TRY(read_checksummed(file, &position, head, sizeof head, nullptr, path));
  if (!has_magic(head)) return unreadable("invalid CSR magic: " + path);
  std::uint8_t stored_bytes[kCsrChecksumSize];
  const std::uint64_t checksum_start = length - kCsrChecksumSize;
  std::uint64_t checksum_position = checksum_start;
  VLM_TRY(read_checksummed(file, &checksum_position, stored_bytes, sizeof stored_bytes, nullptr, path));

  const CsrFixedFields fixed = CsrFixedFields::decode_from(head + CsrFixedFields::kOffset);
  const std::array<std::uint64_t, 3> counts = array_counts(fixed);
  // The arrays are placed as the mapping reader places them; when they do not fit, the body is
  // only checksummed and the placement error comes after the checksum's, as it does there.
  std::uint64_t cursor = kCsrArraysOffset;
  Status placed = Status::ok();
  for (const std::uint64_t count : counts) {
    placed = place_array(length, &cursor, count, path);
    if (!placed.is_ok()) break;
  }

  CsrFile csr;
  csr.num_vertices = fixed.num_vertices;
  csr.num_edges = fixed.num_edges;
  csr.flags = fixed.flags;
  std::uint32_t checksum = crc32(head + CsrFixedFields::kOffset, CsrFixedFields::kEncodedLength);
  if (placed.is_ok()) {
    csr.offsets.resize(counts[0]);
    csr.neighbors.resize(counts[1]);
    if (fixed.flags & kCsrHasEids) csr.eids.emplace(counts[2]);
    std::vector<std::uint64_t>* arrays[] = {&csr.offsets, &csr.neighbors, csr.eids ? &*csr.eids : nullptr};
    for (std::vector<std::uint64_t>* array : arrays) {
      if (array == nullptr) continue;
      VLM_TRY(read_checksummed(file, &position, array->data(), array->size() * 8, &checksum, path));
    }
  }
  // Bytes between the last array and the checksum (or the whole body, when the arrays did not fit).
  std::vector<std::uint8_t> rest(static_cast<std::size_t>(std::min<std::uint64_t>(checksum_start - position, kReadPiece)));
  while (position < checksum_start) {
    const std::uint64_t piece = std::min<std::uint64_t>(checksum_start - position, rest.size());
    VLM_TRY(read_checksummed(file, &position, rest.data(), piece, &checksum, path));
  }
  if (checksum != get_u32_le(stored_bytes)) return unreadable("CSR checksum mismatch: " + path);
  VLM_TRY(placed);
  VLM_TRY(validate_csr(csr));
  return csr;
}

// --- construction ----------------------------------------------------------------------------

Result<CsrFile> build_csr_arrays(U64Span src, U64Span dst, std::uint64_t num_vertices,
                                 std::optional<U64Span> eids) {
  return build_grouped(src, dst, num_vertices, eids);
}

Result<CsrFile> build_csc_arrays(U64Span src, U64Span dst, std::uint64_t num_vertices,
                                 std::optional<U64Span> eids) {
  return build_grouped(dst, src, num_vertices, eids);
}

// --- traversals ------------------------------------------------------------------------------

Result<CsrRun> csr_run_of(const CsrView& csr, std::uint64_t vertex) {
  if (vertex >= csr.num_vertices) return vertex_out_of_range(vertex, csr.num_vertices);
  VLM_ASSIGN(const Run run, run_of(csr, vertex));
  return CsrRun{run.begin, run.end};
}

Result<CsrNeighbors> csr_neighbors_of(const CsrView& csr, std::uint64_t vertex) {
  VLM_TRY(validate_csr(csr));
  VLM_ASSIGN(const CsrRun run, csr_run_of(csr, vertex));
  CsrNeighbors result;
  result.vertex = vertex;
  result.neighbors.assign(csr.neighbors.begin() + run.begin, csr.neighbors.begin() + run.end);
  if (csr.eids) result.eids.emplace(csr.eids->begin() + run.begin, csr.eids->begin() + run.end);
  return result;
}

TypedAdjacency typed_adjacency(std::string edge_type, const CsrView& csr) {
  return TypedAdjacency{std::move(edge_type), csr};
}

Result<std::vector<TypedNeighbor>> typed_neighbors(const TypedAdjacency& adjacency,
                                                   std::uint64_t vertex) {
  VLM_ASSIGN(const CsrNeighbors run, csr_neighbors_of(adjacency.csr, vertex));
  std::vector<TypedNeighbor> rows;
  rows.reserve(run.neighbors.size());
  for (std::size_t i = 0; i < run.neighbors.size(); ++i) {
    std::optional<std::uint64_t> eid;
    if (run.eids) eid = (*run.eids)[i];
    rows.push_back(TypedNeighbor{adjacency.edge_type, run.neighbors[i], eid});
  }
  return rows;
}

Result<std::vector<KHopRow>> csr_k_hop(const CsrView& csr, U64Span seeds, std::uint32_t min_depth,
                                       std::uint32_t max_depth) {
  if (max_depth < min_depth) return make_error(code::kTraversal, "min_depth must be <= max_depth");
  VLM_TRY(validate_csr(csr));
  std::vector<KHopRow> rows;
  std::vector<SearchState> states;
  // Every state of one depth is dequeued before any of the next, so "(w, d + 1) already
  // seen" only ever asks about the level being built: one vertex set, emptied per level.
  VertexSet seen(csr.num_vertices);
  for (const std::uint64_t seed : seeds) {
    if (seed >= csr.num_vertices) return vertex_out_of_range(seed, csr.num_vertices);
    states.clear();
    states.push_back(SearchState{seed, kNoParent, 0});
    std::size_t level_begin = 0;
    for (std::uint32_t depth = 0;; ++depth) {
      const std::size_t level_end = states.size();
      if (depth >= min_depth) {
        for (std::size_t state = level_begin; state < level_end; ++state) {
          rows.push_back(KHopRow{seed, states[state].vertex, depth, path_to(csr, states, state, depth)});
        }
      }
      if (depth == max_depth) break;
      VLM_TRY(expand_level(csr, states, level_begin, level_end, seen, std::nullopt));
      for (std::size_t state = level_end; state < states.size(); ++state) seen.erase(states[state].vertex);
      if (states.size() == level_end) break;
      level_begin = level_end;
    }
  }
  return rows;
}

Result<std::optional<GraphPath>> csr_shortest_path(const CsrView& csr, std::uint64_t source,
                                                   std::uint64_t target, std::uint32_t max_depth) {
  if (source >= csr.num_vertices || target >= csr.num_vertices) {
    return make_error(code::kTraversal, "vertex id out of range");
  }
  VLM_TRY(validate_csr(csr));
  std::vector<SearchState> states{SearchState{source, kNoParent, 0}};
  if (source == target) return std::optional<GraphPath>(path_to(csr, states, 0, 0));
  VertexSet visited(csr.num_vertices);
  visited.insert(source);
  std::size_t level_begin = 0;
  // A vertex's path is fixed when it is first reached, so the target's path is known at
  // discovery; it would be returned unchanged once dequeued.
  for (std::uint32_t depth = 0; depth < max_depth; ++depth) {
    const std::size_t level_end = states.size();
    VLM_ASSIGN(const std::optional<std::size_t> reached,
               expand_level(csr, states, level_begin, level_end, visited, target));
    if (reached) return std::optional<GraphPath>(path_to(csr, states, *reached, depth + 1));
    if (states.size() == level_end) break;
    level_begin = level_end;
  }
  return std::optional<GraphPath>();
}

Result<std::vector<SampleRow>> csr_neighbor_sample(const CsrView& csr, U64Span seeds,
                                                   std::optional<std::uint64_t> fanout, bool replace) {
  VLM_TRY(validate_csr(csr));
  // With replacement exactly `fanout` rows cycle through the run; without, at most the run.
  const auto rows_for = [&](const Run& run) -> std::uint64_t {
    const std::uint64_t run_length = run.end - run.begin;
    if (run_length == 0) return 0;
    const std::uint64_t wanted = fanout.value_or(run_length);
    return replace ? wanted : std::min(wanted, run_length);
  };
  // Row counts first: a bad seed fails before any work, and the rows are allocated once
  // (a fanout too large to hold fails as an allocation, not by filling memory row by row).
  std::uint64_t total = 0;
  for (const std::uint64_t seed : seeds) {
    if (seed >= csr.num_vertices) return vertex_out_of_range(seed, csr.num_vertices);
    VLM_ASSIGN(const Run run, run_of(csr, seed));
    const std::uint64_t count = rows_for(run);
    if (count > std::numeric_limits<std::uint64_t>::max() - total) throw std::bad_alloc();
    total += count;
  }
  std::vector<SampleRow> rows;
  if (total > rows.max_size()) throw std::bad_alloc();
  rows.reserve(static_cast<std::size_t>(total));
  for (const std::uint64_t seed : seeds) {
    const Run run = run_of(csr, seed).value();
    std::uint64_t position = run.begin;
    for (std::uint64_t taken = rows_for(run); taken > 0; --taken) {
      std::optional<std::uint64_t> eid;
      if (csr.eids) eid = (*csr.eids)[position];
      rows.push_back(SampleRow{seed, csr.neighbors[position], eid});
      if (++position == run.end) position = run.begin;
    }
  }
  return rows;
}

std::map<std::string, std::string> hnsw_manifest_boundary(const std::string& index_name,
                                                          const std::string& vector_column) {
  return {{"index_name", index_name},
          {"vector_column", vector_column},
          {"storage_boundary", "manifest-only"}};
}

}  // namespace velmora
