// The image target's mutations: whole scenario lines (drop, repeat, swap,
// insert a step from a table of the platform's inputs), a number in a line
// set to a value that matters to the driver (a boundary, an SMRAM or DXE
// address, a length one off), and libFuzzer's own byte mutations kept
// inside one line, so a mutated input still parses and goes deep.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_image {

using ByteMutator = size_t (*)(uint8_t* data, size_t size, size_t max_size);

// Mutates the input in place and returns its new size (at most max_size).
size_t MutateLines(uint8_t* data, size_t size, size_t max_size, unsigned seed, ByteMutator bytes);

}  // namespace fuzz_image
