#pragma once

#include <sys/types.h>

#include <string>

namespace vostel::testing {

// A private X server for one test: Xvfb on the first free display, with no TCP listener. DISPLAY points at it
// while it lives.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ready() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string old_display_;
  bool had_display_ = false;
};

// GTK binds to one display per process. The first test of a process that builds a shell goes on in it
// (true); a later one runs itself again in a process of its own, reports how that went, and returns false.
bool display_in_this_process();

}  // namespace vostel::testing
