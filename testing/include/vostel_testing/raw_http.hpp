#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostel/file_descriptor.hpp"
#include "vostel/result.hpp"

// A bare HTTP/1.1 client for the peers' own tests: it sends exactly what a test asks and checks the framing
// a client relies on, which a library client would hide.
namespace vostel::testing::raw_http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int code = 0;
  std::string head;
  std::string body;
};

// One request on a fresh connection to a loopback address, left for the caller to read.
Result<FileDescriptor> send_request(std::string_view address, std::uint16_t port, std::string_view method,
                                    std::string_view path, const Fields& fields = {});

// Reads to the end of the connection: a length that matches the body (none for a 204) and "Connection:
// close".
Result<Answer> read_answer(const FileDescriptor& fd, std::chrono::milliseconds timeout);

}  // namespace vostel::testing::raw_http
