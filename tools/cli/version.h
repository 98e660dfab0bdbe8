// The version --version prints: the project's, from CMake's project(), and
// the commit the build was made from.
#pragma once

namespace cli {

// "0.1.0".
const char* ProjectVersion();
// The commit as git describes it ("a3734a5c1d2e", "-dirty" with changes not
// committed), or "unknown" when the build had no git.
const char* BuildCommit();

}  // namespace cli
