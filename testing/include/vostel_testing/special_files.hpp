#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vostel/file_descriptor.hpp"

namespace vostel::testing {

// A named pipe in a file's place. Without a writer, a blocking open of it waits forever; with
// `content`, a writer that stays has put that content in, so a blocking read waits after it.
class NamedPipe {
 public:
  explicit NamedPipe(std::filesystem::path path, std::string_view content = {});
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  // Lets a reader stuck on the pipe go: one waiting to open it finds a writer, one waiting to read
  // finds the end.
  void release();

 private:
  std::filesystem::path path_;
  FileDescriptor writer_;
};

// A file of `size` bytes that takes no room on the disk: only its size tells it is too large.
void write_sparse(const std::filesystem::path& path, std::uintmax_t size);

// What a state file's loader may find in the file's place instead of a file it can take.
enum class Impostor {
  empty_pipe,   // a named pipe nobody writes to
  filled_pipe,  // a named pipe holding a valid content, its writer staying
  sparse_file,  // a tebibyte that takes no room
};

class InPlace {
 public:
  // `content` is what a filled pipe holds.
  InPlace(Impostor impostor, const std::filesystem::path& path, std::string_view content);
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;

  // Runs `load` and true when it returned within two seconds. A load stuck on the impostor is let
  // go (the pipe gets a writer and its end, the sparse file loses its size), so that the test fails
  // instead of hanging.
  bool returns_in_time(const std::function<void()>& load);

 private:
  std::filesystem::path path_;
  std::optional<NamedPipe> pipe_;
};

const char* name(Impostor impostor);

// Runs `work` on a thread of its own. When it has not returned after `deadline`, `release` is called
// until it does. True when it returned in time.
bool returns_within(std::chrono::milliseconds deadline, const std::function<void()>& work,
                    const std::function<void()>& release);

}  // namespace vostel::testing
