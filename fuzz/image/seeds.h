// The image target's seeds: every built-in scenario (each boot the fault
// sweep runs, each error stop the platform can provoke) and every scenario
// file, each as the lines the decoder keeps.
#pragma once

#include <string>

namespace fuzz_image {

// Writes one seed file a scenario into Dir; false when a file cannot be written.
bool WriteSeeds(const std::string& Dir);

}  // namespace fuzz_image
