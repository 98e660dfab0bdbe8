// The error-stop step: a loaded hosted copy's own ErrorStop, called directly
// with any code. ErrorStop is internal to the driver (hidden), so it is found
// by name in the shared object's symbol table and relocated by the copy's
// load address; the image engine offers no such entry.
#pragma once

#include <cstdint>
#include <string>

#include "tools/platform/platform.h"

namespace scenario {

using ErrorStopFunction = unsigned char (*)(uint32_t Code);

// NULL with *error set when the copy is not a hosted one or the file has no
// such symbol. `path` is the file the copy was made from.
ErrorStopFunction FindHostedErrorStop(const sim::LoadedCopy& copy, const std::string& path, std::string* error);

}  // namespace scenario
