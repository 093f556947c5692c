/*
 * Keeps a per-store record that maps append tokens to the chunk each append wrote, so a repeated
 * token can be answered with the chunk already committed. The record is compact JSON led by a
 * CRC-32 of the rest and is written whole through an AtomicFile; load checks the checksum when one
 * is present, then decodes. When the manifest changes, carry_append_tokens records the new chunks
 * that overlap an entry's eid range in held_in, so the entry still counts as committed after
 * compaction moves its rows. record keeps at most kMaxAppendTokens entries, with the newest last.
 */
#include "velmoradb/core/append_tokens.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "velmoradb/core/header.h"
#include "velmoradb/core/io.h"
#include "velmoradb/core/json.h"
#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

constexpr const char* kTokensRecord = "struct AppendTokens";

// Encoded records start with these bytes, and load looks for them to find a checksum.
constexpr std::string_view kChecksumLead = "{\"crc32\":\"";

fs::path tokens_path(const fs::path& store_dir) { return store_dir / std::string(kAppendTokensFileName); }

// All four fields must match; the same path with another row count or range is another chunk.
bool same_chunk(const ChunkRef& a, const ChunkRef& b) {
  return a.path == b.path && a.row_count == b.row_count && a.start == b.start && a.end == b.end;
}

// An entry's rows are listed if its own chunk is listed, or if any listed path is one its rows
// were carried into.
bool lists_rows_of(const StoreManifest& manifest, const AppendToken& entry) {
  for (const ChunkRef& listed : manifest.chunks) {
    if (same_chunk(listed, entry.chunk)) return true;
    if (std::find(entry.held_in.begin(), entry.held_in.end(), listed.path) != entry.held_in.end()) return true;
  }
  return false;
}

bool lists_path(const StoreManifest& manifest, std::string_view path) {
  return std::any_of(manifest.chunks.begin(), manifest.chunks.end(),
                     [path](const ChunkRef& chunk) { return chunk.path == path; });
}

}  // namespace

std::optional<ChunkRef> AppendTokens::committed(std::string_view token, const StoreManifest& manifest) const {
  // Scans newest first, and the first entry with this token decides: its chunk if the manifest
  // still lists its rows, else nothing.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->token != token) continue;
    if (lists_rows_of(manifest, *entry)) return entry->chunk;
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<AtomicFile>> carry_append_tokens(const fs::path& store_dir, const StoreManifest& current,
                                                      const StoreManifest& next) {
  VLM_ASSIGN(AppendTokens tokens, load_append_tokens(store_dir));
  bool changed = false;
  for (AppendToken& entry : tokens.entries) {
    // Entries whose rows the current manifest does not list are left unchanged.
    if (!lists_rows_of(current, entry)) continue;
    for (const ChunkRef& chunk : next.chunks) {
      // Id ranges are half-open: an entry [10, 20) meets a chunk [15, 30) but not one at [20, 30).
      const bool meets = chunk.start < entry.chunk.end && entry.chunk.start < chunk.end;
      // Paths the current manifest already lists are skipped, so only chunks new in `next` are
      // added.
      if (!meets || lists_path(current, chunk.path)) continue;
      if (std::find(entry.held_in.begin(), entry.held_in.end(), chunk.path) != entry.held_in.end()) continue;
      entry.held_in.push_back(chunk.path);
      changed = true;
    }
    // Drops carried paths that neither manifest lists, so held_in does not keep growing across
    // changes.
    const auto gone = std::erase_if(entry.held_in, [&](const std::string& path) {
      return !lists_path(current, path) && !lists_path(next, path);
    });
    changed = changed || gone > 0;
  }
  if (!changed) return std::optional<AtomicFile>();
  // The file is written but not committed; committing it is up to the caller.
  VLM_ASSIGN(AtomicFile file, prepare_append_tokens(store_dir, tokens));
  return std::optional<AtomicFile>(std::move(file));
}

void AppendTokens::record(std::string_view token, const ChunkRef& chunk) {
  // Recording a token again replaces its old entry instead of adding a second one.
  std::erase_if(entries, [token](const AppendToken& entry) { return entry.token == token; });
  entries.push_back(AppendToken{std::string(token), chunk, {}});
  // New entries go at the back, so trimming from the front drops the oldest.
  if (entries.size() > kMaxAppendTokens) {
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kMaxAppendTokens));
  }
}

Result<std::string> encode_append_tokens(const AppendTokens& tokens) {
  JsonWriter writer(JsonWriter::Style::kCompact);
  writer.begin_object().key("tokens").begin_array();
  for (const AppendToken& entry : tokens.entries) {
    writer.begin_object()
        .key("token").string(entry.token)
        .key("path").string(entry.chunk.path)
        .key("row_count").u64(entry.chunk.row_count)
        .key("start").u64(entry.chunk.start)
        .key("end").u64(entry.chunk.end);
    if (!entry.held_in.empty()) {
      writer.key("held_in").begin_array();
      for (const std::string& path : entry.held_in) writer.string(path);
      writer.end_array();
    }
    writer.end_object();
  }
  writer.end_array().end_object();
  VLM_ASSIGN(std::string text, writer.finish());
  // The record leads with the CRC-32 of the rest, as it would read without it: a flipped bit in
  // an identifier or a path would otherwise decode as another, valid record.
  char check[9];
  std::snprintf(check, sizeof check, "%08x", crc32(text.data(), text.size()));
  std::string record;
  record.reserve(kChecksumLead.size() + 10 + text.size());
  // The checksum field replaces the compact text's leading '{', giving {"crc32":"<8
  // hex>","tokens":...}; load puts '{' back before hashing.
  record.append(kChecksumLead).append(check, 8).append("\",").append(std::string_view(text).substr(1));
  return record;
}

Result<AppendTokens> decode_append_tokens(std::string_view text) {
  VLM_ASSIGN(JsonValue document, parse_json(text));
  VLM_ASSIGN(RecordReader reader, RecordReader::open(text, document, kTokensRecord));
  VLM_ASSIGN(std::vector<const JsonValue*> items, reader.array("tokens", true));
  AppendTokens tokens;
  tokens.entries.reserve(items.size());
  for (const JsonValue* item : items) {
    VLM_ASSIGN(RecordReader entry, RecordReader::open(text, *item, "struct AppendToken"));
    AppendToken token;
    VLM_ASSIGN(token.token, entry.required_string("token"));
    VLM_ASSIGN(token.chunk.path, entry.required_string("path"));
    VLM_ASSIGN(token.chunk.row_count, entry.required_u64("row_count"));
    VLM_ASSIGN(token.chunk.start, entry.required_u64("start"));
    VLM_ASSIGN(token.chunk.end, entry.required_u64("end"));
    // held_in is optional, because encode leaves it out when it is empty.
    VLM_ASSIGN(std::vector<const JsonValue*> held, entry.array("held_in", false));
    for (const JsonValue* path : held) {
      VLM_ASSIGN(std::string text_path, entry.to_string(*path));
      token.held_in.push_back(std::move(text_path));
    }
    tokens.entries.push_back(std::move(token));
  }
  return tokens;
}

Result<AppendTokens> load_append_tokens(const fs::path& store_dir) {
  const fs::path path = tokens_path(store_dir);
  struct stat info {};
  // Only a missing file means no tokens; any other lstat failure goes on to the read, which
  // reports it.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return AppendTokens{};
  VLM_ASSIGN(std::string text, read_text_file(path));
  // Records written before the checksum have none, and are read as they are.
  constexpr std::size_t kHead = kChecksumLead.size() + 10;  // 8 hex digits, '"', ','
  // Only text shaped like the lead, 8 characters and then "\"," has its checksum checked; other
  // text goes straight to decode.
  if (text.starts_with(kChecksumLead) && text.size() > kHead && text.compare(kHead - 2, 2, "\",") == 0) {
    // Rebuilds the text as encode hashed it: '{' followed by everything after the checksum field.
    std::string checked = "{";
    checked.append(std::string_view(text).substr(kHead));
    char check[9];
    std::snprintf(check, sizeof check, "%08x", crc32(checked.data(), checked.size()));
    if (text.compare(kChecksumLead.size(), 8, check) != 0) {
      return io_error_text("append tokens file is corrupt (checksum mismatch): " + display(path));
    }
  }
  return decode_append_tokens(text);
}

Result<AtomicFile> prepare_append_tokens(const fs::path& store_dir, const AppendTokens& tokens) {
  VLM_ASSIGN(std::string text, encode_append_tokens(tokens));
  // The write goes through an AtomicFile and is left uncommitted; the caller commits it.
  VLM_ASSIGN(AtomicFile file, AtomicFile::create(tokens_path(store_dir), kAppendTokensFileName));
  VLM_TRY(file.write(text));
  return file;
}

Status check_append_token(const StoreTraits& traits, std::string_view token) {
  // Accepts 1 to kMaxAppendTokenSize bytes of valid UTF-8; an error is reported with the store's
  // own append code.
  if (!token.empty() && token.size() <= kMaxAppendTokenSize && is_valid_utf8(token)) return Status::ok();
  return make_error(traits.append_code, "append token must be 1 to " + std::to_string(kMaxAppendTokenSize) +
                                            " bytes of UTF-8, got " + std::to_string(token.size()) + " bytes");
}

}  // namespace velmora
