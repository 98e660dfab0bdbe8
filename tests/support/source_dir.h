// Where the project's sources are (scenarios/, docs/, README.md): the
// directory ctest names in SMMRESET_SOURCE_DIR, else the tree the tests
// were built from (every test program is built knowing it).
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

inline std::string SourceDir() {
  const char* dir = std::getenv("SMMRESET_SOURCE_DIR");
  return dir && *dir ? dir : SMMRESET_SOURCE_ROOT;
}

}  // namespace test_support
