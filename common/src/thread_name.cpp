/*
 * Hands a thread's name on to the platform layer.
 */
#include "vostel/thread_name.hpp"

#include "platform.hpp"

namespace vostel {

void set_thread_name(std::string_view name) {
  platform::set_current_thread_name(name);
}

}  // namespace vostel
