#pragma once

#include <string_view>

namespace vostel {

// Names the calling thread for debuggers and process lists. Best effort: Linux keeps at most 15 bytes,
// and a failure never stops the thread.
void set_thread_name(std::string_view name);

}  // namespace vostel
