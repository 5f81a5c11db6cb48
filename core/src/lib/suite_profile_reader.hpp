#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "vostel/result.hpp"
#include "vostel/wake.hpp"
#include "vostel_network/suite_profile.hpp"
#include "vostel_recorder_core/view.hpp"

namespace vostel_recorder_core {

// Where the reader gets the band's profile; tests pass their own.
using SuiteProfileSource = std::function<vostel_network::suite::Read()>;

inline constexpr std::chrono::milliseconds suite_profile_interval{30000};

// Starts the thread "vostel-suite-profile", which is never joined: it reads the profile at once, then again
// about `interval` after each reading, sleeping in between, and ends at once when `stop` is signalled
// with the closing flag set. The only failure is a thread that cannot be created (the system's text).
vostel::Result<void> start_suite_profile_reader(
    std::shared_ptr<SharedView> view, std::shared_ptr<std::atomic<bool>> closing,
    std::shared_ptr<const vostel::Wake> stop,
    SuiteProfileSource source = vostel_network::suite::setlist_profile,
    std::chrono::milliseconds interval = suite_profile_interval);

// One reading into the View, under its lock: the profile as an object (without "revision" when the file
// has none) or null, and the reading's message or "".
void update_suite_profile(SharedView& view, const vostel_network::suite::Read& read);

}  // namespace vostel_recorder_core
