// A verified update download should cost little more than fetching the same bytes: hashing and the final
// flush are its only extra work. The figure is `updates::download` of a 100 MiB release from the loopback
// HTTPS update server; the reference is libcurl fetching the same file into /dev/null in the same run.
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
constexpr double ratio_limit = 1.3;
constexpr long memory_limit_kib = 32 * 1024;

Clock::duration curl_to_null(const std::string& url, const fs::path& ca_file) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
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
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &null_fd);
  const auto started = Clock::now();
  const CURLcode result = curl_easy_perform(curl);
  const auto took = Clock::now() - started;
  curl_easy_cleanup(curl);
  ::close(null_fd);
  if (result != CURLE_OK)
    throw std::runtime_error(std::string("reference fetch: ") + curl_easy_strerror(result));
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

  std::vector<Clock::duration> reference;
  for (int round = 0; round < rounds; ++round) reference.push_back(curl_to_null(url, server.ca_file()));

  const fs::path folder = home / "Downloads/VOSTEL Updates/recorder";
  const long resident_before = max_resident_kib();
  std::vector<Clock::duration> figure;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(folder);
    const auto started = Clock::now();
    auto result = vostel_network::updates::download("recorder", "mac", "0.1.24", release, folder, true, site);
    figure.push_back(Clock::now() - started);
    if (!result) throw std::runtime_error("download: " + result.error());
  }
  const long growth = max_resident_kib() - resident_before;

  const double figure_ms = median_ms(figure);
  const double reference_ms = median_ms(reference);
  const double ratio = figure_ms / reference_ms;
  return {
      {"update download 100 MiB (median of 5)", fixed(figure_ms, 1) + " ms",
       fixed(reference_ms, 1) + " ms libcurl", "<= 1.3x (" + fixed(ratio, 2) + "x)", ratio <= ratio_limit},
      {"update download peak memory growth", std::to_string(growth) + " KiB", "", "<= 32 MiB (flat)",
       growth <= memory_limit_kib},
  };
}

}  // namespace vostel_bench
