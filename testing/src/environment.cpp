/*
 * Overrides environment variables while an object lives: each change notes the old value, and the
 * destructor puts the noted values back.
 */
#include "vostel_testing/environment.hpp"

#include <cstdlib>

namespace vostel::testing {
namespace {

void apply(const char* name, const Environment::Value& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

Environment::Environment(std::initializer_list<std::pair<const char*, Value>> values) {
  for (const auto& [name, value] : values) set(name, value);
}

Environment::~Environment() {
  restore();
}

void Environment::set(const char* name, const Value& value) {
  // Only the first change of a name saves, so a second set() cannot replace the original value.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name);
    saved_.emplace(name, old != nullptr ? Value(old) : std::nullopt);
  }
  apply(name, value);
}

void Environment::restore() {
  for (const auto& [name, value] : saved_) apply(name.c_str(), value);
  saved_.clear();
}

}  // namespace vostel::testing
