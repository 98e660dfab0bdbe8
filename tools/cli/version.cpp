// The project's version, as CMake's project() gives it.
#include "tools/cli/version.h"

const char* cli::ProjectVersion() { return SMMRESET_VERSION; }
