// Files the simulator reads (a scenario, an image given with --image): a
// regular file of a bounded size, read whole. A directory, a device or a FIFO
// is refused before anything is read, so nothing blocks or grows without end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The largest input file: far above any scenario or driver image.
inline constexpr uint64_t MaxInputFileBytes = 16u << 20;

// Whether `path` names a regular file of at most MaxInputFileBytes that can
// be opened for reading; false with *error = "PATH: reason" (what: "scenario
// file", "image file", ...).
bool CheckInputFile(const std::string& path, const char* what, std::string* error);

// Reads the whole file after the same checks.
bool ReadInputFile(const std::string& path, const char* what, std::string* bytes, std::string* error);

// The paths of the files in `dir` whose names end in `extension` (".scn"),
// sorted; none when the directory cannot be read.
std::vector<std::string> FilesWithExtension(const std::string& dir, const std::string& extension);

}  // namespace sim
