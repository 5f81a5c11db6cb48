#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

namespace vostel_recorder_core {

using vostel::Result;

inline constexpr std::string_view song_protocol = "vostel-recorder-1";

// A song choice of the setlist app, as it arrives on the title port.
struct Song {
  std::string protocol;
  std::string session;
  std::uint64_t event = 0;
  std::string title;
  std::uint32_t index = 0;
  std::uint32_t duration_s = 0;

  // `Song::decode::string` reads one OSC string; the function of the same name decodes a whole title
  // datagram. Lookup in a qualified name finds the struct, a call finds the function.
  struct decode {
    // Reads the OSC string at `position` and moves past its padding.
    static Result<std::string> string(std::string_view datagram, std::size_t& position);
  };
  static Result<Song> decode(std::string_view datagram);

  // Reads the JSON record (object with exactly the six keys, or the array of their values) and checks
  // its limits.
  static Result<Song> from_json_text(std::string_view text);

  vostel::json::Json to_json() const;

  friend bool operator==(const Song&, const Song&) = default;
};

// The song-choice filter: counts a datagram as a new choice only when it follows a datagram of the
// same session with a lower event that arrived less than 4 s before, and only while following.
struct Gate {
  using Clock = std::chrono::steady_clock;

  std::optional<std::string> session;
  std::uint64_t event = 0;
  std::optional<Clock::time_point> arrived;
  bool follow = false;

  bool receive(const Song& song, Clock::time_point now);
};

}  // namespace vostel_recorder_core
