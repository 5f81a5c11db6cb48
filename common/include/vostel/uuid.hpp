#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/result.hpp"

namespace vostel::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// Begins the failure of the kernel's random source, before the system's own text. It has words of its own:
// the bare text of EPERM (what a sandbox answers) or EIO reads like a refused file or folder, and none is
// at fault.
inline constexpr std::string_view random_source_refused = "Het systeem gaf geen toevalsgetallen";

// A random version-4 UUID, lower-case and hyphenated (36 characters).
Result<std::string> new_v4();

// Accepts the hyphenated form, 32 bare hex digits, the braced form and "urn:uuid:", in any case.
std::optional<Bytes> parse(std::string_view text);

// Lower-case hyphenated form.
std::string format(const Bytes& bytes);

}  // namespace vostel::uuid
