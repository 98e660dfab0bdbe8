// Helpers of the image checks: the built image and its linker map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace imagetest {

std::string ImageFile();
// Whether the image is there to check. Without it the checks are skipped
// in a build that does not make the image, and fail in one that does.
bool ImagePresent();
std::string MapFile();
std::vector<uint8_t> ReadAll(const std::string& path);
// Public symbols of the linker map with their RVAs (the image base is 0).
std::map<std::string, uint64_t> MapSymbols();
// Writes Bytes to a fresh temporary file and returns its path.
std::string WriteTemp(const std::vector<uint8_t>& bytes, const std::string& name);

}  // namespace imagetest
