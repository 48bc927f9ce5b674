#pragma once
// The web client compiled into the executable: every file of the bundle as one
// Brotli stream, identical contents stored once, found through a perfect-hash
// table fixed at build time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chorvia::assets {

struct AssetEntry {
  const char* path;        // "/index.html"; nullptr marks an empty slot
  std::uint32_t offset;    // into the blob
  std::uint32_t size;      // compressed size
  std::uint32_t raw_size;  // decompressed size
};

struct AssetTable {
  const AssetEntry* slot_entries = nullptr;
  std::uint32_t slot_count = 0;  // a power of two
  std::uint32_t seed = 0;
  const unsigned char* blob = nullptr;
  std::size_t blob_size = 0;
};

// The table generated from build/web at build time.
const AssetTable& compiled_assets();

std::uint32_t asset_hash(std::string_view path, std::uint32_t seed) noexcept;

// Exact lookup of a key such as "/app.js".
const AssetEntry* find_asset(const AssetTable& table, std::string_view path) noexcept;

// Decompresses an entry; nullopt when the stream is corrupt or its length is
// not the recorded one.
std::optional<std::string> decompress_asset(const AssetTable& table, const AssetEntry& entry);

std::string_view mime_for_path(std::string_view path) noexcept;

struct ServedAsset {
  std::string path;  // the key that was served
  std::string mime;
  std::string bytes;
};

// Serves a request path of the own origin. The path excludes the query. An
// empty path or "/" is the page; a missing path tries ".html", then
// "/index.html", then falls back to the page served as text/html. Returns
// nullopt when the stream that was picked is corrupt.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

}  // namespace chorvia::assets
