// assetpack WEB_DIR OUT_DIR: packs every file under WEB_DIR into
// OUT_DIR/asset_blob.bin, asset_blob.S (which embeds the blob) and
// asset_table.cpp (the perfect-hash table).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "assets/pack.h"

namespace fs = std::filesystem;

// Reads a directory tree into memory, hands it to pack_assets, and writes the results as a binary
// blob, a C++ table and an assembler stub. Output goes through write_if_changed, which compares
// the existing bytes first and leaves an identical file untouched, so its timestamp does not
// trigger a rebuild.
static void write_if_changed(const fs::path& p, const std::string& data) {
  std::ifstream in(p, std::ios::binary);
  if (in) {
    std::ostringstream cur;
    cur << in.rdbuf();
    if (cur.str() == data) return;
  }
  std::ofstream out(p, std::ios::binary);
  out << data;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: assetpack WEB_DIR OUT_DIR\n";
    return 2;
  }
  fs::path web = argv[1], out = argv[2];
  fs::create_directories(out);
  // Sorted by key, so the order handed to the packer does not depend on directory iteration order.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(web)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), web).generic_string();
    // Tests the start of the relative path only: ".stamp" and ".x/a" are skipped, "css/.a" is
    // packed.
    if (rel.starts_with(".")) continue;  // build stamps
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // WEB_DIR/css/a.css gets the key "/css/a.css".
    files["/" + rel] = ss.str();
  }
  if (!files.count("/index.html")) {
    std::cerr << "assetpack: " << web << " has no index.html\n";
    return 1;
  }
  auto packed = chorvia::assets::pack_assets(files);
  write_if_changed(out / "asset_blob.bin", packed.blob);
  // The symbol name must match the label in the assembler text below.
  write_if_changed(out / "asset_table.cpp", chorvia::assets::table_source(packed, "chorvia_asset_blob"));
  // The absolute path lets .incbin work from any assembler working directory; the last section
  // marks the stack non-executable.
  std::string s = "  .section .rodata\n  .global chorvia_asset_blob\n  .type chorvia_asset_blob, @object\n"
                  "  .balign 16\nchorvia_asset_blob:\n  .incbin \"" +
                  fs::absolute(out / "asset_blob.bin").string() +
                  "\"\n  .byte 0\n  .section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(out / "asset_blob.S", s);
  std::cout << "assetpack: " << files.size() << " files, " << packed.blob.size() << " compressed bytes\n";
  return 0;
}
