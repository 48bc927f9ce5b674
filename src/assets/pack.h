#pragma once
// Build-time packing of the web bundle into the asset table's blob and source.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "assets/asset_table.h"

namespace chorvia::assets {

struct PackedEntry {
  std::string path;
  std::uint32_t offset = 0, size = 0, raw_size = 0;
};

struct PackedAssets {
  std::string blob;                  // every distinct stream, back to back
  std::vector<PackedEntry> slots;    // slot_count entries; empty path = empty slot
  std::uint32_t seed = 0;
};

// Compresses every file (quality 11), storing identical contents once, and
// finds a seed that puts every key in its own slot.
PackedAssets pack_assets(const std::map<std::string, std::string>& files);

// C++ source defining compiled_assets() over a blob symbol defined elsewhere.
std::string table_source(const PackedAssets& packed, const std::string& blob_symbol);

// Owns the storage behind an AssetTable view of a PackedAssets (for tests).
struct OwnedTable {
  std::vector<AssetEntry> entries;
  std::vector<std::string> paths;
  std::string blob;
  AssetTable table;
};
OwnedTable make_table(const PackedAssets& packed);

}  // namespace chorvia::assets
