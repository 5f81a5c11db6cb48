/*
 * Puts files on disk that would hold up or flood a reader, and measures whether a piece of work
 * gets past them. InPlace makes one of the impostors at a path; returns_in_time runs the work on a
 * thread through returns_within, which frees it with a release step once the deadline has passed.
 * The release ends a pipe or empties the sparse file, so that work stuck on either can still come
 * back.
 */
#include "vostel_testing/special_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace vostel::testing {

NamedPipe::NamedPipe(std::filesystem::path path, std::string_view content) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed for " + path_.string());
  // With no content neither end is opened here, so a reader's blocking open waits until release.
  if (content.empty()) return;
  // Both ends, so that the open does not wait for a reader and the pipe keeps a writer.
  writer_ = FileDescriptor(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  // A nonblocking write may take less than asked when the pipe is full, so a short count is an
  // error too.
  if (!writer_ ||
      ::write(writer_.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("cannot fill the pipe " + path_.string());
  }
}

void NamedPipe::release() {
  writer_.reset();
  // Fails unless a reader waits in its open; closing again gives that reader the end.
  FileDescriptor passing(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

void write_sparse(const std::filesystem::path& path, std::uintmax_t size) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Growing a file by ftruncate writes no data, so the size can exceed the free space.
  if (!file || ::ftruncate(file.get(), static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot make the sparse file " + path.string());
}

InPlace::InPlace(Impostor impostor, const std::filesystem::path& path, std::string_view content)
    : path_(path) {
  switch (impostor) {
    case Impostor::empty_pipe:
      pipe_.emplace(path);
      break;
    case Impostor::filled_pipe:
      pipe_.emplace(path, content);
      break;
    case Impostor::sparse_file:
      write_sparse(path, std::uintmax_t{1} << 40);
      break;
  }
}

bool InPlace::returns_in_time(const std::function<void()>& load) {
  return returns_within(std::chrono::seconds(2), load, [this] {
    if (pipe_) {
      pipe_->release();
    } else {
      std::error_code ignored;
      std::filesystem::resize_file(path_, 0, ignored);
    }
  });
}

const char* name(Impostor impostor) {
  switch (impostor) {
    case Impostor::empty_pipe:
      return "a pipe nobody writes to";
    case Impostor::filled_pipe:
      return "a pipe holding a valid content";
    case Impostor::sparse_file:
      return "a sparse file of a tebibyte";
  }
  return "";
}

bool returns_within(std::chrono::milliseconds deadline, const std::function<void()>& work,
                    const std::function<void()>& release) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bool in_time = done;
  // Repeated, since one release may come before the worker has reached the open it must end. The
  // join below needs work to have returned.
  while (!done) {
    release();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  return in_time;
}

}  // namespace vostel::testing
