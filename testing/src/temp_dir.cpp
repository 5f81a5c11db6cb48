/*
 * Gives a test its own directory that goes away with the object, and moves whole files to and from
 * strings.
 */
#include "vostel_testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "vostel/crash_safe_file.hpp"

namespace vostel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vostel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern must be a writable string and holds the real
  // name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  auto content = files::read_whole(path);
  if (!content) throw std::runtime_error("cannot read " + path.string() + ": " + content.error());
  return std::move(*content);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vostel::testing
