#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace vostel::testing {

// Polls `condition` until it holds or `timeout` has passed; the condition's last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// The /proc task folders of this process's threads that carry the name.
std::vector<std::filesystem::path> thread_tasks(std::string_view name);
// How many threads of this process carry the name: detached threads are awaited this way, so that a
// process does not end while one of them is in the middle of its work.
std::size_t threads_named(std::string_view name);

}  // namespace vostel::testing
