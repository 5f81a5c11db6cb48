#pragma once

#include <filesystem>
#include <string>

#include "vostel_testing/temp_dir.hpp"

namespace vostel::testing {

// A certificate authority made afresh for one test run, and a server certificate it signed for
// 127.0.0.1 and localhost. Nothing is read from or left on the machine beyond a temporary folder.
class TestCa {
 public:
  TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // PEM files: the authority's certificate (what a client trusts), the server's certificate and key.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
};

}  // namespace vostel::testing
