/*
 * Finds page files in a constant table and unpacks them on demand. get() passes the first entry
 * with the key to decompress() and keeps nothing, so every call decodes again. hashes() reads its
 * own spans and answers for a key without a page entry too.
 */
#include "pages/page_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vostel_recorder_app_lib::pages {

std::optional<std::string> decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::array<std::uint8_t, 4096> in_buffer{};
  std::array<std::uint8_t, 4096> out_buffer{};
  std::string out;
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = in_buffer.data();
  for (;;) {
    // Refills only when the decoder has used up the last chunk: 10,000 bytes go in as 4,096, 4,096
    // and 1,808.
    if (available_in == 0 && offset < compressed.size()) {
      available_in = std::min(in_buffer.size(), compressed.size() - offset);
      std::copy_n(compressed.data() + offset, available_in, in_buffer.data());
      offset += available_in;
      next_in = in_buffer.data();
    }
    std::size_t available_out = out_buffer.size();
    std::uint8_t* next_out = out_buffer.data();
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so the difference is this round's output.
    // It is kept before the result is looked at, because the final round can carry bytes too.
    out.append(reinterpret_cast<const char*>(out_buffer.data()), out_buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream make it a broken file.
      if (available_in != 0 || offset != compressed.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The decoder wants more and nothing is left: the stream is cut short or empty. Without this
    // exit the loop would not end.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0 &&
        offset == compressed.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> PageTable::get(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return decompress(entry.compressed);
  }
  return std::nullopt;
}

std::vector<std::string> PageTable::hashes(std::string_view key) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  // No break: several rows with the same key all add their hashes.
  for (const auto& page : page_hashes_) {
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

}  // namespace vostel_recorder_app_lib::pages
