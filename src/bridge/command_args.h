#pragma once
// Argument records of the capture and co-browse commands, as the router reads
// them from the page's argument object.
#include <cstdint>
#include <optional>
#include <string>

namespace chorvia {

struct CaptureStartArgs {
  std::string source_id;   // sourceId
  std::uint32_t fps = 0;   // fps
  std::uint32_t res = 0;   // res
  bool capture_audio = true;  // captureAudio: absent or null counts as true
};

struct H264CaptureStartArgs {
  CaptureStartArgs base;
  std::string ingest_url;                       // ingestUrl
  std::optional<std::string> audio_ingest_url;  // audioIngestUrl
};

struct CoBrowseRect {
  double x = 0, y = 0, width = 0, height = 0;
};

}  // namespace chorvia
