// Append tokens: a store's record of the appends that carried a token, so that an append
// retried with the same token (a task run again after its worker died) answers with the chunk
// it made the first time instead of storing its rows twice.
//
// "_tokens.json" in the store directory, oldest first, at most kMaxAppendTokens entries, led by
// the CRC-32 (8 hex digits) of the record as it reads without that lead:
//   {"crc32":"1a2b3c4d","tokens":[{"token":"...","path":"chunks/00000003.col","row_count":10,...},...]}
// A record that does not match its checksum is VLM-9000; one without (an older release's) is read.
// An append writes it under the store's lock, after its chunk and before the manifest that
// lists the chunk: a token recorded for a chunk the manifest does not list is an append that
// was interrupted in between, and counts as never made.
//
// A rewrite (compaction, a delete, an update) that moves a token's rows into other chunk files
// adds them to the entry as "held_in", before the manifest that lists them: the token stays
// committed while its own chunk or any chunk holding its rows since is listed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/storage.h"

namespace velmora {

inline constexpr std::string_view kAppendTokensFileName = "_tokens.json";
inline constexpr std::size_t kMaxAppendTokens = 4096;
inline constexpr std::size_t kMaxAppendTokenSize = 256;

struct AppendToken {
  std::string token;
  ChunkRef chunk;                     // the append's own chunk, as it answered
  std::vector<std::string> held_in;   // chunk files holding its rows since a rewrite
};

struct AppendTokens {
  std::vector<AppendToken> entries;  // oldest first

  // The chunk recorded for `token`, when `manifest` lists exactly that chunk or a chunk that
  // holds its rows since; nothing otherwise.
  std::optional<ChunkRef> committed(std::string_view token, const StoreManifest& manifest) const;
  // Records `token` for `chunk`, replacing an earlier record of it; the oldest go past the bound.
  void record(std::string_view token, const ChunkRef& chunk);
};

// The file's compact JSON, and back (VLM-9000 for anything malformed).
Result<std::string> encode_append_tokens(const AppendTokens& tokens);
Result<AppendTokens> decode_append_tokens(std::string_view text);

// The store's tokens; none when it has no token file.
Result<AppendTokens> load_append_tokens(const fs::path& store_dir);
// The tokens written to their temporary file, not yet in place.
Result<AtomicFile> prepare_append_tokens(const fs::path& store_dir, const AppendTokens& tokens);

// Under the store's lock, before `next` replaces `current`: every token committed in `current`
// whose rows `next` holds in chunk files `current` does not list gains those files (the ones
// whose identifier range meets the append's), and forgets files neither manifest lists. Returns
// the tokens file to commit before the manifest, or nothing when no entry changed.
Result<std::optional<AtomicFile>> carry_append_tokens(const fs::path& store_dir, const StoreManifest& current,
                                                      const StoreManifest& next);

// A token is non-empty UTF-8 of at most kMaxAppendTokenSize bytes (VLM-7011 / VLM-7021 otherwise).
Status check_append_token(const StoreTraits& traits, std::string_view token);

}  // namespace velmora
