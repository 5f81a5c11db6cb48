/*
 * Answers the page's update commands by supplying this app's identity, version and download
 * folder, and leaves the feed and the transfer to vostel_network::updates. The folder is worked
 * out again on every call, from HOME or else the account entry, so downloading and opening agree
 * on one place without shared state. When neither source gives a home, both commands answer an
 * error.
 */
#include "app_updates.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "description/description.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_recorder_app_lib::app_updates {
namespace {

namespace updates = vostel_network::updates;
using vostel::fail;

#ifdef __APPLE__
constexpr const char* open_program = "open";
#else
// On Debian "open" is often openvt; the desktop's own opener stands in for it.
constexpr const char* open_program = "xdg-open";
#endif

std::optional<std::filesystem::path> account_home() {
  // sysconf gives -1 when the system names no limit; the buffer is then 16384 bytes. A buffer that
  // is too small makes getpwuid_r return an error, which ends as nullopt.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an account entry is no error to getpwuid_r: it returns 0 and leaves found null,
  // so both must be tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // The entry's strings live in buffer, so the path has to be copied out before this function
  // returns.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::string version_text() {
  // The result is dereferenced unchecked, so package_version must stay three plain numbers:
  // "0.1.24" parses to 0, 1 and 24 and comes back as the same text.
  return parse_semantic_version(package_version)->text();
}

shell::Json app_update_info() {
  return {{"app", app_id},
          {"current", version_text()},
          {"platform", vostel_network::diagnostics::platform()},
          {"status", "idle"}};
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return account_home();
}

std::optional<std::filesystem::path> download_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Downloads" / "VOSTEL Updates" / "recorder";
}

shell::Result<shell::Json> app_update_check(bool force, const updates::Site& site) {
  return updates::check(app_id, platform, version_text(), force, site);
}

shell::Result<shell::Json> app_update_download(const shell::Json& confirmed_release, bool confirmed,
                                               const updates::Site& site) {
  // Refused before any folder lookup or network use; this is why the call below can pass a literal
  // true as its confirmation.
  if (!confirmed) return fail("Bevestig eerst de update-download");
  const std::string version = version_text();
  auto folder = download_folder();
  if (!folder) return fail("Downloadmap niet beschikbaar");
  return updates::download(app_id, platform, version, confirmed_release, *folder, true, site);
}

shell::Result<shell::Json> app_update_open(const vostel::process::Runner& runner) {
  auto folder = download_folder();
  if (!folder) return fail("Downloadmap niet beschikbaar");
  // Not waited for: the opener's own failures (a folder that is not there yet) are its to show.
  if (!runner({open_program, folder->string()}, vostel::process::Wait::no)) {
    return fail("Downloadmap kon niet openen");
  }
  return nullptr;
}

}  // namespace vostel_recorder_app_lib::app_updates
