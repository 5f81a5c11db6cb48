#pragma once

#include <functional>

#include "vostel/result.hpp"

// Test seams of the companion link: empty, and so without effect, outside the tests that set them.
namespace vostel_network::companion::seams {

// Takes the place of the full flush of the endpoint file's new copy, which runs just before it is
// renamed into place; a test sees the descriptor and the folder at that moment, or makes the flush fail.
extern std::function<vostel::Result<void>(int fd)> endpoint_flush;

}  // namespace vostel_network::companion::seams
