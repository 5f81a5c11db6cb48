#pragma once

#include <span>
#include <string>
#include <vector>

// What the module needs to know about its own process; the forms differ between operating systems.
namespace vostel_network::companion {

// This process's arguments, the program path first.
std::vector<std::string> process_arguments();

// The rule of `background` on given inputs: the variable's value (null when it is not set) and the
// arguments.
bool background_from(const char* variable, std::span<const std::string> arguments);

}  // namespace vostel_network::companion
