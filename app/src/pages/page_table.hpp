#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vostel_recorder_app_lib::pages {

// One page file as the build stored it: its URL path and its bytes as one Brotli stream.
struct PageEntry {
  std::string_view key;
  std::span<const unsigned char> compressed;
};

// A page's own hashes beyond the script hashes.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// The constant table of page files with the scripts' hashes; exact, byte-wise key lookup.
class PageTable {
 public:
  PageTable(std::span<const PageEntry> entries, std::span<const std::string_view> script_hashes,
            std::span<const PageHashes> page_hashes)
      : entries_(entries), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  // The decompressed bytes under key; nothing when the key is absent or its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const PageEntry> list() const { return entries_; }
  // The script hashes followed by the page's own.
  std::vector<std::string> hashes(std::string_view key) const;

 private:
  std::span<const PageEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// Decodes one whole Brotli stream with fixed 4,096-byte work buffers.
std::optional<std::string> decompress(std::span<const unsigned char> compressed);

// The table the build made from the page folder.
const PageTable& embedded_pages();

}  // namespace vostel_recorder_app_lib::pages
