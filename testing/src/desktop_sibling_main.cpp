// A sibling app installed on a Linux desktop, and the recorder that starts it, each in a process of its own
// (the desktop library reads the data folders of the environment once per process).
//   vostel_desktop_sibling serve <app> [arguments...]
//     The sibling its desktop entry starts: writes its process id and arguments, one a line, to "started" in
//     the app's data folder, then answers wake and open on the companion link for at most 30 s.
//   vostel_desktop_sibling mute <app>
//     A sibling that never answers: writes "launched" in the app's data folder and ends.
//   vostel_desktop_sibling ensure <app>...
//     Makes sure each app runs through the process-wide launcher; one line each, "ready" or "error: ...".
//   vostel_desktop_sibling exit-during-ensure <app>
//     Leaves a thread inside the launcher for the app and exits the process once standard input closes
//     ("exiting"); the exit waits for that thread's call to return, then calls the launcher once more.
//     Memory freed after the exit began is overwritten and never handed out again, so that a launcher
//     destroyed at exit crashes that call even without the sanitizers.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>
#include <thread>

#include "vostel_network/companion.hpp"

namespace companion = vostel_network::companion;
using namespace std::chrono_literals;

namespace {

void say(std::string_view text) {
  std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

void wait_for_end_of_input() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

int serve(companion::App app, int argc, char** argv) {
  auto dir = companion::app_dir(app);
  if (!dir) return 1;
  std::filesystem::create_directories(*dir);
  auto ok = [] { return vostel::Result<void>(); };
  auto started = companion::Server::start_with_query(
      *dir, app, ok, ok,
      [](companion::Query) -> vostel::Result<companion::Json> { return companion::Json(true); });
  if (!started) return 1;
  {
    std::ofstream out(*dir / "started.part");
    out << ::getpid() << '\n';
    for (int i = 3; i < argc; ++i) out << argv[i] << '\n';
  }
  std::filesystem::rename(*dir / "started.part", *dir / "started");
  std::this_thread::sleep_for(30s);
  return 0;
}

// Lives longer than the launcher's own cells: made before the first call, it waits at exit until the call
// still running has returned, so that anything the call touches after the exit began shows; then it
// calls the launcher itself, as a thread that comes in later would.
struct CallInFlight {
  std::atomic<bool> returned = false;
  ~CallInFlight() {
    for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    companion::forget_failed_launches_for_tests();
  }
};

// Set when the exit begins: from then on every freed block is overwritten and kept.
std::atomic<bool> exiting = false;

}  // namespace

// The sanitizer build has its own allocator, which finds a use after free by itself.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
void release(void* block) noexcept {
  if (block != nullptr && exiting) {
    // Kept, not given back: a later allocation would fill it with something that looks alive.
    std::memset(block, 0xff, ::malloc_usable_size(block));
    return;
  }
  std::free(block);
}
}  // namespace

void operator delete(void* block) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  release(block);
}
#endif

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  auto app = companion::app_from_identifier(argv[2]);
  if (!app) return 2;
  if (mode == "serve") return serve(*app, argc, argv);
  if (mode == "mute") {
    auto dir = companion::app_dir(*app);
    if (!dir) return 1;
    std::filesystem::create_directories(*dir);
    std::ofstream(*dir / "launched") << "launched\n";
    return 0;
  }
  if (mode == "ensure") {
    for (int i = 2; i < argc; ++i) {
      auto each = companion::app_from_identifier(argv[i]);
      if (!each) return 2;
      auto ensured = companion::ensure(*each);
      say(ensured ? "ready" : "error: " + ensured.error());
    }
    return 0;
  }
  if (mode == "exit-during-ensure") {
    static CallInFlight call;
    std::thread([app] {
      (void)companion::ensure(*app);
      call.returned = true;
    }).detach();
    wait_for_end_of_input();
    say("exiting");
    exiting = true;
    std::exit(0);
  }
  return 2;
}
