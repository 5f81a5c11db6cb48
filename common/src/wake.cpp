/*
 * Opens a shareable Wake and waits until one of a few descriptors has something to report, or
 * until a timeout passes.
 */
#include "vostel/wake.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace vostel {

Result<std::shared_ptr<const Wake>> Wake::open_shared() {
  auto wake = open();
  if (!wake) return std::unexpected(wake.error());
  return std::make_shared<const Wake>(std::move(*wake));
}

bool wait_readable(std::initializer_list<int> fds, std::optional<std::chrono::milliseconds> timeout) {
  std::array<pollfd, 4> polled{};
  nfds_t count = 0;
  for (int fd : fds) {
    // Negative descriptors are skipped, and at most four are watched.
    if (fd >= 0 && count < polled.size()) polled[count++] = pollfd{fd, POLLIN, 0};
  }
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps interrupted waits from starting the whole timeout again.
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    int wait = -1;
    if (timeout) {
      // Rounding up makes a remaining 0.4 ms a wait of 1 ms instead of a busy loop of zero waits.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // A day is 86,400,000 ms, which fits the int that poll takes.
      wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 3600 * 1000));
    }
    const int ready = ::poll(polled.data(), count, wait);
    if (ready > 0) return true;
    if (ready == 0) {
      if (!timeout || Clock::now() >= deadline) return false;
      continue;  // a wait clamped to a day
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace vostel
