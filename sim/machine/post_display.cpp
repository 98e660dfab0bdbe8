// The POST display and the error-stop watch that follows it.
#include "sim/machine/post_display.h"

#include <string>

#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace sim {

namespace {
uint64_t Rotl(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }
}  // namespace

uint32_t PostDisplayPorts::Read(unsigned offset, unsigned /*width*/, PortEffect& /*effect*/) {
  return offset == DisplayOffset ? display : extended;
}

void PostDisplayPorts::Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) {
  const uint32_t m = WidthMask(width);
  if (offset == ExtendedOffset) {
    extended = uint16_t((extended & ~m) | value);
    armed_ = width == 16 && value == hw::ErrorStopMarker;
    writes_ = 0;
    return;
  }
  display = (display & ~m) | value;
  Watch(width, value);
  if (armed_ && writes_ == 1 + hw::ErrorStopCycleLength * config_.error_stop_cycles) {
    effect.ends = Outcome::ErrorStop;
    effect.why = "error stop: code " + HexNumber(code_) + " cycled " + std::to_string(config_.error_stop_cycles) +
                 (config_.error_stop_cycles == 1 ? " time" : " times") + " on the POST display";
    armed_ = false;
  }
}

// The first 32-bit write after arming shows the code; each later one must
// show the next value of the rotating cycle. Any other write to the display
// ends the watch.
void PostDisplayPorts::Watch(unsigned width, uint32_t value) {
  if (!armed_) return;
  if (width != 32) {
    armed_ = false;
    return;
  }
  if (writes_ == 0) {
    code_ = value;
    value_ = (uint64_t(value) << 16) | hw::ErrorStopPattern;
    step_ = 0;
    writes_ = 1;
    return;
  }
  const uint64_t next = Rotl(value_, 8);
  if (uint32_t(next) != value) {
    armed_ = false;
    return;
  }
  value_ = next;
  writes_++;
  if (++step_ == hw::ErrorStopCycleLength) {
    step_ = 0;
    value_ = Rotl(value_, 16);
  }
}

}  // namespace sim
