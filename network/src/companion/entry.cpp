#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "vostel_network/companion.hpp"

namespace vostel_network::companion {
namespace {

using namespace std::chrono_literals;
using vostel::fail;

constexpr auto entry_poll = 100ms;

// Whoever reads the message must find the folder or file that stopped the start.
Result<std::optional<Instance>> failed_at(std::string_view text, const std::filesystem::path& place) {
  return fail(std::string(text) + ": " + place.string());
}

}  // namespace

Result<std::optional<Instance>> desktop_entry(App app, std::chrono::milliseconds limit) {
  auto dir = app_dir(app);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->empty()) {
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error) return failed_at(folder_missing, *dir);
  }
  const auto lock_path = *dir / instance_lock_name;
  // Close-on-exec above all here: a program this instance starts must never keep its lock alive.
  vostel::FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock) return failed_at("Appstart vergrendeld; controleer je appopslag", lock_path);
  const bool open = !background();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A running instance that answers always wins over taking the lock.
    if (auto found = endpoint(app); found && contact(app, *found, open)) return std::optional<Instance>();
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
      return std::optional<Instance>(Instance(std::move(lock)));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return failed_at("De appvergrendeling is niet beschikbaar; geen tweede instantie gestart", lock_path);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return failed_at("De app wordt al gestart of reageert niet; er is geen tweede instantie geopend",
                       lock_path);
    }
    std::this_thread::sleep_for(entry_poll);
  }
}

}  // namespace vostel_network::companion
