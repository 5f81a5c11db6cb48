#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

namespace vostel {

// Failures are values: the message is the user-facing Dutch text or the system's own error text.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// The operating system's text for an errno value.
inline std::string system_message(int error) {
  return std::system_category().message(error);
}

inline std::unexpected<std::string> fail_errno(int error = errno) {
  return fail(system_message(error));
}

}  // namespace vostel
