#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vostel::testing {

// Sets or removes environment variables for a test and puts each one back as it was before its first
// change, when it goes or at `restore`.
class Environment {
 public:
  using Value = std::optional<std::string>;  // nothing: the variable is removed

  Environment() = default;
  Environment(std::initializer_list<std::pair<const char*, Value>> values);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment();

  void set(const char* name, const Value& value);
  void restore();

 private:
  std::map<std::string, Value> saved_;
};

}  // namespace vostel::testing
