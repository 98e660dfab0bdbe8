// smmreset-sim's readable output: the trace decoded event by event, and the
// summary of a run's end state (outcome, POST display, debug text per
// back-end, lock boxes, the shared records field by field, SMM messages).
// Everything is read from the trace and from simulated memory the firmware
// handed out; nothing here writes to the platform.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "sim/firmware/outside_boot_script.h"
#include "sim/machine/machine.h"
#include "tools/lib/platform.h"
#include "tools/lib/symbols.h"
#include "sim/trace/trace.h"
#include "uefi/base.h"

namespace scenario {
struct RunResult;
}

namespace report {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; unknown codes in hex.
std::string StatusName(EFI_STATUS status);
// A status by name (as StatusName writes it) or as a number.
bool ParseStatus(const std::string& text, EFI_STATUS* status);

// Decodes events in order, one line each. It follows the PM index, so a
// data access names its register; port roles (PM1 blocks, GPE0, the UART)
// come from the machine's registers and configuration; addresses are
// written through `names` when it is given (symbols, hosted copies relative
// to their base).
class TraceDecoder {
 public:
  explicit TraceDecoder(const sim::Machine& machine, AddressNames* names = nullptr)
      : machine_(machine), names_(names) {}
  std::string Line(const sim::Event& e);
  // The event's number and its time (the time-stamp counter), as columns.
  static std::string Prefix(const sim::Event& e);

 private:
  std::string PortRole(uint16_t port, bool write, uint32_t value, unsigned width);
  std::string FieldText(const sim::Field& f, uint64_t seq);
  std::string OtherFields(const sim::Event& e, std::initializer_list<const char*> shown);
  const sim::Machine& machine_;
  AddressNames* names_;
  int pm_index_ = -1;
};

// The whole trace, one line per event: "#12   0x5F5E100   call ...".
void WriteReadableTrace(const sim::Platform& platform, std::ostream& out);

// A field of a shared record, as "expect field" and the summary name it.
struct RecordField {
  const char* name;    // "s3-save.table-closed"
  const char* record;  // the place holding the record: "s3-save-record"
  uint32_t offset;
  uint32_t width;      // bytes
};
const std::vector<RecordField>& RecordFields();
const RecordField* FindRecordField(const std::string& name);

// The text a debug back-end received so far: "post-stream" (the complete
// messages, then an unfinished one), "serial" (both UARTs), "debugger"
// (every trap's bytes).
std::string DebugText(const sim::Machine& machine, const std::string& backend);

// The boxes of the shared list, in list order, read only from memory the
// simulator owns (a list the driver broke ends the walk; *problem says
// where). Empty without a registry.
std::vector<sim::LockBoxView> LockBoxes(const sim::Platform& platform, std::string* problem = nullptr);

// The summary after the trace.
void WriteSummary(const scenario::RunResult& run, std::ostream& out);

}  // namespace report
