#pragma once

#include <functional>
#include <string>

namespace vostel::testing {

// Runs `body` in a child process whose calls to getrandom fail with `error`, as in a sandbox that refuses the
// kernel's random source, and returns the text the body returned. The refusal stays in the child; the test's
// own process keeps its random source. When the child could not refuse it, or did not answer within 30 s (it
// is then killed), the text says so.
std::string with_random_source_refused(int error, const std::function<std::string()>& body);

}  // namespace vostel::testing
