// --list WHAT: the names the scenario language and the trace know.
#include "tools/cli/lists.h"

#include <functional>
#include <utility>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_names.h"
#include "sim/machine/machine.h"
#include "tools/platform/platform.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_steps.h"
#include "tools/scenario/trace_schema.h"

namespace cli {
namespace {

// A name that fills the column still gets two spaces, so it never runs into the next one. At width
// 16, "io-read" gets nine spaces, while a 16-character name ends at 18 and shifts its line.
std::string Padded(const std::string& s, size_t width) {
  return s.size() >= width ? s + "  " : s + std::string(width - s.size(), ' ');
}

void Guids(std::ostream& out) {
  for (const std::string& name : sim::GuidNames()) {
    EFI_GUID g{};
    sim::GuidByName(name, &g);
    out << Padded(name, 36) << sim::GuidRegistryForm(g) << '\n';
  }
}

void Services(std::ostream& out) {
  for (const std::string& name : sim::InjectableServices()) {
    const char* kind = sim::ServiceKind(name);
    out << Padded(name, 32) << (*kind ? kind : "every allocation service together") << '\n';
  }
}

void Steps(std::ostream& out) {
  for (const scenario::StepFamily* f : scenario::Families())
    for (const scenario::StepSyntax& s : f->steps) out << s.name << '\n';
}

void Phases(std::ostream& out) {
  // The bound is inclusive and names the last phase to print: one numbered after
  // VirtualAddressChange would be left out until this changes.
  for (int i = 0; i <= static_cast<int>(sim::Phase::VirtualAddressChange); i++)
    out << sim::PhaseName(static_cast<sim::Phase>(i)) << '\n';
}

void Ops(std::ostream& out) {
  for (const scenario::OpSchema& op : scenario::TraceSchema()) {
    std::string fields;
    for (const scenario::FieldSchema& f : op.fields) fields += " " + f.key;
    // Each key was added with a space before it, and substr(1) drops the first. Emptiness is
    // tested beforehand because substr(1) throws on an empty string.
    out << Padded(op.op, 16) << (fields.empty() ? "(no fields)" : fields.substr(1)) << '\n';
  }
}

void Places(std::ostream& out) {
  for (const std::string& p : scenario::PlaceNames()) out << p << '\n';
}

void Outcomes(std::ostream& out) {
  for (int i = 0; i <= static_cast<int>(sim::LastOutcome); i++)
    out << sim::OutcomeName(static_cast<sim::Outcome>(i)) << '\n';
}

void Settings(std::ostream& out) {
  for (const std::string& s : sim::BuildSettingNames()) out << s << '\n';
}

void Protocols(std::ostream& out) {
  for (const std::string& p : scenario::PlatformProtocolNames()) out << p << '\n';
}

void Values(std::ostream& out) {
  for (const sim::PcdName& p : sim::PcdNames())
    out << Padded(p.name, 36) << (p.boolean ? "boolean" : "address (may only be cleared)") << '\n';
}

// Built on the first call and then shared. The order here is the order ListKinds shows.
const std::vector<std::pair<const char*, std::function<void(std::ostream&)>>>& Lists() {
  static const std::vector<std::pair<const char*, std::function<void(std::ostream&)>>> lists = {
      {"guids", Guids},       {"services", Services}, {"steps", Steps},       {"phases", Phases},
      {"ops", Ops},           {"places", Places},     {"outcomes", Outcomes}, {"settings", Settings},
      {"values", Values},     {"protocols", Protocols},
  };
  return lists;
}

}  // namespace

std::string ListKinds() {
  std::string kinds;
  for (const auto& [name, write] : Lists()) kinds += (kinds.empty() ? "" : ", ") + std::string(name);
  return kinds;
}

bool WriteList(const std::string& what, std::ostream& out, std::string* error) {
  for (const auto& [name, write] : Lists()) {
    if (what == name) {
      write(out);
      return true;
    }
  }
  *error = "--list takes one of: " + ListKinds() + "; got \"" + what + "\"";
  return false;
}

}  // namespace cli
