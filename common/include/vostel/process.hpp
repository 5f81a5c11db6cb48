#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vostel/result.hpp"

namespace vostel::process {

enum class Wait { until_exit, no };

// Starts a program with an argument vector (never through a shell); the first element is the program,
// looked up on the search path when it has no slash. With Wait::until_exit the result is the exit status
// (-1 when a signal ended it); otherwise 0 once the program started.
using Runner = std::function<Result<int>(const std::vector<std::string>& argv, Wait wait)>;

Result<int> spawn(const std::vector<std::string>& argv, Wait wait);

}  // namespace vostel::process
