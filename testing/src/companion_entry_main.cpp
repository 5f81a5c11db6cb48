// Plays a second start of the recorder for the single-instance tests: runs the entry for the recorder's
// data folder (VOSTEL_RECORDER_DATA) and says on standard output what came of it.
//   vostel_companion_entry [--serve] [--spawn-child] [--vostel-background]
// --serve: as the instance, also answer wake and open on the companion link ("wake"/"open" lines).
// --spawn-child: as the instance, start a copy of this program that lingers, then end at once.
// An instance otherwise stays until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "vostel/process.hpp"
#include "vostel_network/companion.hpp"

namespace companion = vostel_network::companion;

namespace {

void say(std::string_view text) {
  std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

bool has(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

void wait_for_end_of_input() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (has(argc, argv, "--linger")) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
  }
  auto entry = companion::desktop_entry(companion::App::recorder);
  if (!entry) {
    say("error: " + entry.error());
    return 0;
  }
  if (!*entry) {
    say("handed-over");
    return 0;
  }
  say("instance");
  if (has(argc, argv, "--spawn-child")) {
    auto spawned = vostel::process::spawn({argv[0], "--linger"}, vostel::process::Wait::no);
    say(spawned ? "spawned" : "error: " + spawned.error());
    return 0;
  }
  std::optional<companion::Server> server;
  if (has(argc, argv, "--serve")) {
    auto dir = companion::app_dir(companion::App::recorder);
    auto started = companion::Server::start_with_query(
        dir ? *dir : std::filesystem::path(), companion::App::recorder,
        [] {
          say("wake");
          return vostel::Result<void>();
        },
        [] {
          say("open");
          return vostel::Result<void>();
        },
        [](companion::Query) -> vostel::Result<companion::Json> {
          return vostel::fail("Divodovo is afgesloten");
        });
    if (!started) {
      say("error: " + started.error());
      return 1;
    }
    server.emplace(std::move(*started));
    say("serving");
  }
  wait_for_end_of_input();
  return 0;
}
