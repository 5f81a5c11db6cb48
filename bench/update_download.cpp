// A verified update download should cost little more than storing the same bytes: hashing is its only extra
// work. The figure is `updates::download` of a 100 MiB release from the loopback HTTPS update server; the
// reference is libcurl fetching the same file into a file in the same folder and flushing it to disk, as a
// stored update must be. The two run alternately, and the figure is the median of the pairs' ratios.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "bench.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel_network/updates.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/update_server.hpp"

namespace vostel_bench {
namespace {

namespace fs = std::filesystem;
using vostel::json::Json;
using vostel::testing::sha256_hex;

constexpr std::size_t file_size = 100 * 1024 * 1024;
constexpr int rounds = 5;
constexpr double ratio_limit = 1.2;
constexpr long memory_limit_kib = 32 * 1024;

Clock::duration curl_to_file(const std::string& url, const fs::path& ca_file, const fs::path& file) {
  vostel::FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) throw std::runtime_error("reference file");
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
        const int fd = *static_cast<int*>(user);
        return ::write(fd, data, size * count) == static_cast<ssize_t>(size * count) ? size * count : 0;
      });
  int fd = out.get();
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
  const auto started = Clock::now();
  const CURLcode result = curl_easy_perform(curl);
  const bool flushed = vostel::files::full_flush(out.get()).has_value();
  const auto took = Clock::now() - started;
  curl_easy_cleanup(curl);
  if (result != CURLE_OK)
    throw std::runtime_error(std::string("reference fetch: ") + curl_easy_strerror(result));
  if (!flushed) throw std::runtime_error("reference flush");
  return took;
}

long max_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median_ms(std::vector<Clock::duration> values) {
  std::ranges::sort(values);
  return std::chrono::duration<double, std::milli>(values[values.size() / 2]).count();
}

}  // namespace

std::vector<Row> update_download() {
  std::printf("== update download\n");
  std::fflush(stdout);
  vostel::testing::TempDir home;
  vostel::testing::Environment environment{{"HOME", home.path().string()}};
  vostel::testing::UpdateServer server;
  const vostel_network::updates::Site site{server.host(), server.ca_file()};

  std::string content(file_size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string url = "https://" + site.host + "/downloads/VOSTEL_recorder_9.0.0.zip";
  const Json entry = {{"app", "recorder"}, {"platform", "mac"}, {"version", "9.0.0"},
                      {"url", url},        {"size", file_size}, {"sha256", sha256_hex(content)}};
  server.set("/downloads/updates.json",
             {.body = vostel::json::write_compact(Json{{"schema", 1}, {"releases", {entry}}})});
  server.set("/downloads/VOSTEL_recorder_9.0.0.zip", {.body = std::move(content)});
  auto checked = vostel_network::updates::check("recorder", "mac", "0.1.24", true, site);
  if (!checked) throw std::runtime_error("update check: " + checked.error());
  const Json release = checked->at("release");

  const fs::path folder = home / "Downloads/VOSTEL Updates/recorder";
  const fs::path reference_file = home / "Downloads/reference.zip";
  fs::create_directories(folder);
  // One of each first, so that neither pays for a cold page cache or a first TLS set-up.
  (void)curl_to_file(url, server.ca_file(), reference_file);
  const long resident_before = max_resident_kib();
  std::vector<Clock::duration> reference;
  std::vector<Clock::duration> figure;
  std::vector<double> ratios;
  for (int round = 0; round <= rounds; ++round) {
    fs::remove_all(folder);
    const auto started = Clock::now();
    auto result = vostel_network::updates::download("recorder", "mac", "0.1.24", release, folder, true, site);
    const auto took = Clock::now() - started;
    if (!result) throw std::runtime_error("download: " + result.error());
    if (round == 0) continue;
    fs::remove(reference_file);
    figure.push_back(took);
    reference.push_back(curl_to_file(url, server.ca_file(), reference_file));
    ratios.push_back(std::chrono::duration<double>(figure.back()) /
                     std::chrono::duration<double>(reference.back()));
  }
  const long growth = max_resident_kib() - resident_before;
  std::ranges::sort(ratios);
  const double ratio = ratios[ratios.size() / 2];

  const double figure_ms = median_ms(figure);
  const double reference_ms = median_ms(reference);
  return {
      {"update download 100 MiB (median of 5, alternating)", fixed(figure_ms, 1) + " ms",
       fixed(reference_ms, 1) + " ms libcurl to file + flush",
       "<= 1.2x (median ratio " + fixed(ratio, 2) + "x)", ratio <= ratio_limit},
      {"update download peak memory growth", std::to_string(growth) + " KiB", "", "<= 32 MiB (flat)",
       growth <= memory_limit_kib},
  };
}

}  // namespace vostel_bench
