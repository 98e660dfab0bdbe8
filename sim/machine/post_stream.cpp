// Framing of the POST-port stream.
#include "sim/machine/post_stream.h"

#include "sim/machine/registers.h"

namespace sim {

void PostStream::Observe(unsigned width, uint32_t value) {
  // A second start marker drops the unfinished text; an end marker with no start before it adds no
  // message.
  if (width == 32 && value == hw::PostStreamStart) {
    open = true;
    text.clear();
  } else if (width == 32 && value == hw::PostStreamEnd) {
    if (open) messages.push_back(text);
    open = false;
    text.clear();
  } else if (width == 8 && open) {
    text += char(value);
  }
}

}  // namespace sim
