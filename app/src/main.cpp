#include <unistd.h>

#include <cstdio>

#include "run.hpp"

int main() {
  const int status = vostel_recorder_app_lib::run_app();
  std::fflush(nullptr);
  // No static destructors: they would touch state that detached threads still use.
  _exit(status);
}
