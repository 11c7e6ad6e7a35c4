#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "shell/app_context.hpp"

namespace mirq::shell::assets {

namespace {

#include "shell/embedded_files.inc"

// A perfect hash over a table's paths: FNV-1a from a seed, its bits mixed, taken modulo a power of
// two at least twice the table's size; the seed is the first that sends every path to a slot of
// its own. Without the mixing the low bits of FNV-1a depend only on the seed's low bits, so no
// more than `slots` seeds would really differ, and some sets of names would have none.
constexpr std::size_t kMaxSlots = 64;

// entry maps a slot to the table index of its path, or -1 when the slot is empty.
struct PerfectHash {
  std::uint32_t seed = 0;
  std::size_t slots = 0;  // 0: no seed was found (a table with a path twice)
  std::array<std::int16_t, kMaxSlots> entry{};
};

constexpr std::uint32_t fnv1a(std::uint32_t seed, std::string_view s) {
  // The seed enters through the offset basis, so each seed gives a different FNV-1a run over the
  // same bytes.
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

constexpr std::size_t slot_of(std::uint32_t seed, std::string_view path, std::size_t slots) {
  std::uint32_t h = fnv1a(seed, path);
  // slots is a power of two, so the mask keeps the low bits of the mixed hash as the slot.
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h & (slots - 1);
}

constexpr PerfectHash build_hash(std::span<const EmbeddedAsset> table) {
  PerfectHash hash;
  // Example: 5 paths need at least 10 slots, so slots doubles 2, 4, 8, 16 and stops at 16.
  std::size_t slots = 2;
  while (slots < 2 * table.size()) slots *= 2;
  // A table of more than 32 paths needs over 64 slots; it gets slots 0, and every find in it
  // returns null.
  if (slots > kMaxSlots) return hash;
  for (std::uint32_t seed = 0; seed < 100000; ++seed) {
    std::array<std::int16_t, kMaxSlots> entry{};
    entry.fill(-1);
    bool clash = false;
    for (std::size_t i = 0; i < table.size() && !clash; ++i) {
      std::size_t slot = slot_of(seed, table[i].path, slots);
      // A clash ends this seed's inner loop; the partly filled entry is thrown away with it.
      if (entry[slot] >= 0) clash = true;
      entry[slot] = static_cast<std::int16_t>(i);
    }
    if (!clash) {
      hash.seed = seed;
      hash.slots = slots;
      hash.entry = entry;
      return hash;
    }
  }
  return hash;
}

// Built at compile time, so a table that has no perfect hash fails the build through the
// static_assert rather than at run time.
constexpr PerfectHash kEmbeddedHash = build_hash(kEmbeddedAssets);
static_assert(kEmbeddedHash.slots != 0, "the page files need a perfect hash of their paths");

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, const PerfectHash& hash,
                          std::string_view path) {
  if (hash.slots == 0) return nullptr;
  const std::int16_t i = hash.entry[slot_of(hash.seed, path, hash.slots)];
  // Any path, even an unknown one, hashes to some slot, so the stored path must match exactly.
  if (i < 0 || table[static_cast<std::size_t>(i)].path != path) return nullptr;
  return &table[static_cast<std::size_t>(i)];
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  // The buffer is sized from plain_size; output of any other length counts as a failure.
  std::string out(asset.plain_size, '\0');
  std::size_t size = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      asset.data.size(), asset.data.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
  return out;
}

std::optional<std::string> lookup_hashed(std::span<const EmbeddedAsset> table,
                                         const PerfectHash& hash, std::string_view path) {
  const EmbeddedAsset* asset = find(table, hash, path);
  if (asset == nullptr) return std::nullopt;
  return decompress(*asset);
}

std::optional<Page> resolve_hashed(std::span<const EmbeddedAsset> table, const PerfectHash& hash,
                                   std::string_view request_path) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.starts_with('/')) p.remove_prefix(1);
  const std::string base = p.empty() ? std::string("index.html") : std::string(p);
  // Example: "/settings/" gives base "settings" and tries "/settings", "/settings.html",
  // "/settings/index.html", then "/index.html", so an unknown path serves the index page.
  const std::string candidates[] = {"/" + base, "/" + base + ".html", "/" + base + "/index.html",
                                    "/index.html"};
  for (const std::string& key : candidates) {
    if (const EmbeddedAsset* asset = find(table, hash, key)) {
      std::optional<std::string> bytes = decompress(*asset);
      // A file that fails to decompress ends the search; later candidates are not tried.
      if (!bytes) return std::nullopt;
      Page page;
      page.path = key;
      page.bytes = std::move(*bytes);
      page.content_type = content_type_for(key);
      page.html = key.ends_with(".html");
      return page;
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const EmbeddedAsset> asset_table() { return kEmbeddedAssets; }

std::optional<std::string> lookup(std::string_view path) {
  return lookup_hashed(kEmbeddedAssets, kEmbeddedHash, path);
}

std::optional<std::string> lookup_in(std::span<const EmbeddedAsset> table, std::string_view path) {
  // Builds the hash on every call, which costs up to 100000 seed tries for a table that has none.
  return lookup_hashed(table, build_hash(table), path);
}

std::optional<Page> resolve(std::string_view request_path) {
  return resolve_hashed(kEmbeddedAssets, kEmbeddedHash, request_path);
}

std::optional<Page> resolve_in(std::span<const EmbeddedAsset> table,
                               std::string_view request_path) {
  return resolve_hashed(table, build_hash(table), request_path);
}

std::optional<std::string> request_path(std::string_view uri) {
  constexpr std::string_view kPrefix = "mirq://app";
  if (!uri.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kPrefix.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  // clang-format off
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js",   "text/javascript; charset=utf-8"},
      {".mjs",  "text/javascript; charset=utf-8"},
      {".css",  "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg",  "image/svg+xml"},
      {".png",  "image/png"},
      {".ico",  "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  // clang-format on
  for (const Type& t : kTypes) {
    // The first suffix that matches wins; a path with no known extension gets
    // application/octet-stream.
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace mirq::shell::assets

namespace mirq::shell::app_context {

// The icon comes from the same embedded data, uncompressed.
std::span<const unsigned char> icon_png() { return assets::kEmbeddedIcon; }

}  // namespace mirq::shell::app_context
