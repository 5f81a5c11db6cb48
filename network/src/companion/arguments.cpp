#include "arguments.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>
#else
#include "vostel/crash_safe_file.hpp"
#endif

namespace vostel_network::companion {

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
#if defined(__APPLE__)
  char** argv = *_NSGetArgv();
  for (int i = 0, count = *_NSGetArgc(); i < count; ++i) arguments.emplace_back(argv[i]);
#else
  // NUL-separated, exactly as the process was started.
  // Read with close-on-exec, so that a program started meanwhile by another thread does not inherit it.
  const std::string all = vostel::files::read_whole("/proc/self/cmdline").value_or(std::string());
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    const std::size_t stop = end == std::string::npos ? all.size() : end;
    arguments.emplace_back(all, start, stop - start);
    start = stop + 1;
  }
#endif
  return arguments;
}

}  // namespace vostel_network::companion
