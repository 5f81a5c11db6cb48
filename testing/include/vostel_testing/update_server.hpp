#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostel::testing {

// Plays the maker's update host on loopback over HTTPS, with a certificate from a test CA made when it
// starts: scripted answers per path (the feed, the files), a log of every request, and the broken answers a
// client must survive. Safe to call from any thread while it runs.
class UpdateServer {
 public:
  enum class Body {
    whole,           // with its Content-Length
    chunked,         // chunked transfer coding
    without_length,  // neither a length nor chunks: the body ends when the connection closes
    dropped,         // the declared length, but the connection closes after `cut_after` bytes
    stalled,         // the declared length, then nothing more after `cut_after` bytes until the server stops
    held,            // the declared length; after `cut_after` bytes the rest waits for `release_held`
  };

  struct Answer {
    int status = 200;
    std::string body{};
    Body form = Body::whole;
    std::optional<std::uint64_t> declared_length{};  // a Content-Length other than the body's (whole only)
    std::size_t cut_after = 0;                       // dropped and stalled
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> fields{};  // further head fields
  };

  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(const std::string& name) const;  // the first value; empty when missing
  };

  UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;
  ~UpdateServer();

  std::uint16_t port() const;
  std::string host() const;  // "127.0.0.1:PORT"
  const std::filesystem::path& ca_file() const;

  // Paths without an answer get a 404.
  void set(const std::string& path, Answer answer);
  void remove(const std::string& path);

  // Lets every held answer send the rest of its body, now and from now on.
  void release_held();

  std::vector<Request> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest a feed names for a file: SHA-256 in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace vostel::testing
