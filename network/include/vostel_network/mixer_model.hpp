#pragma once

#include <string>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

// Which mixers the suite may control, how they are shown, and the rule that keeps its hands off a
// front-of-house mixer.
namespace vostel_network::mixer_model {

// ASCII letters upper-cased, spaces removed, everything else kept.
std::string normalize(std::string_view model);
bool supported(std::string_view model);
// The display name, or the text itself for a model outside the table.
std::string name(std::string_view model);
// The factory form MODEL-XX-XX-XX with a supported model and three pairs of hex digits.
bool default_network_name(std::string_view network_name);
// {"firmware","host","label","model","model_name","name"}.
vostel::json::Json describe(std::string_view model, std::string_view network_name, std::string_view host,
                            std::string_view firmware);
// Control is allowed only when the first 32 inputs come from the mixer's own analog inputs or its card.
vostel::Result<void> require_stage_routing(std::string_view routing);

}  // namespace vostel_network::mixer_model
