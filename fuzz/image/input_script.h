// The image fuzz target's input: scenario text, taken line by line so that
// a mutation that breaks one line loses that line only. What the input may
// describe is what lies outside SMM's control (the outside records and
// buffers, HOBs, the SMRAM map, published values, failing services, phases,
// SMIs, another module's lock-box calls, resets); the run's conditions
// (engine, pool, time limit, settings, volumes) and the oracle's (expect and
// allow steps) are the target's own and never come from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_image {

struct DecodedScript {
  // The steps that run, one a line, in the input's order (with a load
  // added when the input has none).
  std::string steps;
  bool loads_outside_smm = false;
};

// Decodes an input; never fails (the worst input runs a bare load).
DecodedScript Decode(const uint8_t* data, size_t size);

// The whole scenario a decoded input runs as: the conditions the target
// runs it under, then its steps, then the design's known holes (as the
// built-in scenarios allow them). `smmreset-sim FILE.scn` replays it.
std::string ReplayText(const DecodedScript& script, const std::vector<std::string>& comments = {});

}  // namespace fuzz_image
