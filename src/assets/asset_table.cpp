/*
 * Turns a request path into decompressed bytes and a MIME type. serve_asset normalises the path
 * into a key, find_asset probes the slot the seeded hash selects, and decompress_asset unpacks
 * that entry's stream from the blob. The table is only read and no result is kept, so each request
 * decompresses again.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

namespace chorvia::assets {

// FNV-1a with the seed mixed into its start value. A table's slot order holds only for this exact
// function, so changing a constant means regenerating every table.
std::uint32_t asset_hash(std::string_view path, std::uint32_t seed) noexcept {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  // Folds high bits into the low ones, the only bits find_asset keeps.
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) noexcept {
  if (table.slot_count == 0) return nullptr;
  // The mask equals a modulo only because slot_count is a power of two: with 8 slots, hash 29
  // gives 29 & 7 = 5.
  const AssetEntry& e = table.slot_entries[asset_hash(path, table.seed) & (table.slot_count - 1)];
  // An unknown path also lands on some slot, so the stored key must be compared.
  if (e.path == nullptr || path != e.path) return nullptr;
  return &e;
}

std::optional<std::string> decompress_asset(const AssetTable& table, const AssetEntry& entry) {
  if (std::size_t(entry.offset) + entry.size > table.blob_size) return std::nullopt;
  // One extra byte of room tells a stream longer than recorded from an exact fit.
  std::string buffer(entry.raw_size + 1, '\0');
  std::size_t out_size = buffer.size();
  auto r = BrotliDecoderDecompress(entry.size, table.blob + entry.offset, &out_size,
                                   reinterpret_cast<std::uint8_t*>(buffer.data()));
  // With raw_size 10 the buffer holds 11 bytes: an 11-byte result decodes but fails the length
  // test, and a longer one fails in the decoder.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.raw_size) return std::nullopt;
  buffer.resize(out_size);
  return buffer;
}

std::string_view mime_for_path(std::string_view path) noexcept {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  auto ext = path.substr(dot + 1);
  struct M {
    std::string_view ext, mime;
  };
  static constexpr M table[] = {
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"},
      {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"mp3", "audio/mpeg"},         {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},          {"mp4", "video/mp4"},
      {"webm", "video/webm"},        {"txt", "text/plain"},
      {"map", "application/json"},   {"wasm", "application/wasm"},
  };
  for (const auto& m : table)
    if (m.ext == ext) return m.mime;
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  // The query and fragment are not part of the path: "/app.js?v=5.4" is app.js.
  path = path.substr(0, path.find_first_of("?#"));
  std::string key(path);
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');

  const AssetEntry* e = find_asset(table, key);
  if (!e) {
    std::string with_html = key + ".html";
    // Dropping the trailing slash makes "/docs/" try "/docs/index.html", without a double slash.
    std::string with_index = (key.back() == '/' ? key.substr(0, key.size() - 1) : key) + "/index.html";
    if ((e = find_asset(table, with_html))) {
      key = with_html;
    } else if ((e = find_asset(table, with_index))) {
      key = with_index;
    } else {
      // Resetting key as well makes the reported path and MIME type those of the page.
      key = "/index.html";
      e = find_asset(table, key);
      if (!e) return std::nullopt;
    }
  }
  auto bytes = decompress_asset(table, *e);
  if (!bytes) return std::nullopt;
  return ServedAsset{key, std::string(mime_for_path(key)), std::move(*bytes)};
}

}  // namespace chorvia::assets
