#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Addresses and texts that several parts of the USB worker share.
namespace vostel_recorder_core::usb::terms {

inline constexpr std::string_view no_mixer = "Verbind eerst met de X32";

// "/-usb/dir/007/name": entry `index` of the stick's current folder.
inline std::string name_address(std::int32_t index) {
  char address[32];
  std::snprintf(address, sizeof address, "/-usb/dir/%03d/name", static_cast<int>(index));
  return address;
}

// The part after the last "/", or the whole path.
inline std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/config/buslink/9-10": the stereo link of the odd bus `bus` and the next one.
inline std::string bus_link(int bus) {
  return "/config/buslink/" + std::to_string(bus) + "-" + std::to_string(bus + 1);
}

// The stereo links a playback's routing rests on: aux 7/8, then the eight mix-bus pairs.
inline std::vector<std::string> guard_addresses() {
  std::vector<std::string> addresses{"/config/auxlink/7-8"};
  for (int bus = 1; bus <= 15; bus += 2) addresses.push_back(bus_link(bus));
  return addresses;
}

// `pattern` with its "{}" replaced by `value`.
inline std::string filled(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  text.replace(text.find("{}"), 2, value);
  return text;
}

}  // namespace vostel_recorder_core::usb::terms
