#include "arguments.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>
#else
#include <fstream>
#include <iterator>
#endif

namespace vostel_network::companion {

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
#if defined(__APPLE__)
  char** argv = *_NSGetArgv();
  for (int i = 0, count = *_NSGetArgc(); i < count; ++i) arguments.emplace_back(argv[i]);
#else
  // NUL-separated, exactly as the process was started.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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
