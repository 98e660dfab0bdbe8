// The trace's schema as the scenario language checks it.
#include "tools/scenario/trace_schema.h"

#include <algorithm>
#include <sstream>

#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_names.h"
#include "sim/machine/machine.h"

namespace scenario {
namespace {

// Walks the enum by value from 0 through LastOutcome, so it relies on the values having no gaps.
// An outcome placed after LastOutcome gets no word here, and EventFitsSchema then refuses an end
// event that names it.
std::vector<std::string> Outcomes() {
  std::vector<std::string> v;
  for (int i = 0; i <= static_cast<int>(sim::LastOutcome); i++)
    v.push_back(sim::OutcomeName(static_cast<sim::Outcome>(i)));
  return v;
}

// The names a phase event may carry. "load" is put in by hand because it is no member of
// sim::Phase; the others come from PhaseName, so they follow the firmware model's own spelling.
std::vector<std::string> Phases() {
  std::vector<std::string> v = {"load"};  // the scenario's first event
  // VirtualAddressChange is taken as the last phase. One added after it in the enum must also move
  // this bound, or its events stop fitting the schema.
  for (int i = 0; i <= static_cast<int>(sim::Phase::VirtualAddressChange); i++)
    v.push_back(sim::PhaseName(static_cast<sim::Phase>(i)));
  return v;
}

// One op's fields written "key:form ...": n number, s status, t text, g
// GUID, v service, and e:LIST a word of a named list.
OpSchema Op(const std::string& op, const std::string& fields) {
  // Built once, on the first call, and shared by every op. A list's name is separate from the
  // field's key, which lets the same key take different words in different ops: "edge" is begin or
  // end in a call, but entry or exit in an smi.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
      {"world", {"dxe", "smm"}},
      {"edge", {"begin", "end"}},
      {"by", {"platform", "lock-box-module"}},
      {"handler-kind", {"event-notify", "smm-notify", "sx-dispatch", "sw-dispatch", "communicate"}},
      {"smi-edge", {"entry", "exit"}},
      {"smi-kind", {"software"}},
      {"access-kind", {"code", "read", "write", "argument"}},
      {"lock-answer", {"completed", "all-ones", "dropped", "fault"}},
      {"touch", {"read", "write", "execute"}},
      {"pool-state", {"live", "freed"}},
      {"exception", {"divide error", "debug", "breakpoint", "overflow", "invalid opcode", "general protection",
                     "page fault", "instruction fetch", "stack overflow", "floating point", "alignment check",
                     "system call", "signal"}},
      {"outcome", Outcomes()},
      {"phase", Phases()},
  };
  OpSchema s{op, {}};
  std::istringstream in(fields);
  std::string item;
  // Items are parted by whitespace, so an empty string, as for pause, gives an op with no fields
  // of its own.
  while (in >> item) {
    FieldSchema f;
    // The split is at the first colon only, because a list form has a second one.
    // "kind:e:smi-kind" gives the key "kind" and the form "e:smi-kind", whose substr(2) is the
    // list name "smi-kind".
    size_t colon = item.find(':');
    f.key = item.substr(0, colon);
    const std::string form = item.substr(colon + 1);
    // A form that none of these tests know leaves FieldSchema's default, Text, so a mistyped
    // letter in the table below raises no error and loosens the check to any text.
    if (form == "n") f.form = ValueForm::Number;
    if (form == "s") f.form = ValueForm::Status;
    if (form == "t") f.form = ValueForm::Text;
    if (form == "g") f.form = ValueForm::Guid;
    if (form == "v") f.form = ValueForm::Service;
    if (form.rfind("e:", 0) == 0) {
      f.form = ValueForm::OneOf;
      // A list name that matches nothing leaves words empty, and then no value of that field can
      // pass EventFitsSchema.
      for (const auto& [name, words] : lists)
        if (name == form.substr(2)) f.words = words;
    }
    s.fields.push_back(f);
  }
  return s;
}

}  // namespace

// The table is built on first use and lives until the program ends, so the pointers that
// FindOpSchema and FindFieldSchema return into it stay valid. For call and handler the fields here
// are the union over all services or kinds; SelectedFields narrows them.
const std::vector<OpSchema>& TraceSchema() {
  static const std::vector<OpSchema> schema = {
      // The machine.
      Op("io-read", "port:n width:n value:n"),
      Op("io-write", "port:n width:n value:n"),
      Op("mmio-read", "addr:n width:n value:n"),
      Op("mmio-write", "addr:n width:n value:n"),
      Op("msr-read", "msr:n value:n"),
      Op("msr-write", "msr:n value:n"),
      Op("cr4-read", "value:n"),
      Op("cr4-write", "value:n"),
      Op("dr-read", "reg:n value:n"),
      Op("dr-write", "reg:n value:n"),
      Op("cpuid", "leaf:n ebx-in:n ecx-in:n eax:n ebx:n ecx:n edx:n si:n"),
      Op("tsc-read", "value:n"),
      Op("pause", ""),
      Op("debugger-trap", "edx:n eax:n ebx:n text:t armed:n"),
      // The firmware: a call's arguments and results, of every service.
      Op("call",
         "world:e:world service:v by:e:by edge:e:edge "
         "tpl:n old_tpl:n memory_type:t size:n buffer:n alloc_type:t pages:n limit:n address:n "
         "type:n function:n context:n event:n group:g protocol:g interface:n handle:n registration:n "
         "guid:g table:n disposition:n converted:n in_smram:n smst:n map_size:n map:n needed:n "
         "sx_type:n sx_phase:n sw_value:n assigned:n dispatch_handle:n message_length:n handled:n "
         "token_space:g token:n name:t value:n attributes:n length:n "
         "status:s injected:n smm_locked:n callout:n path:t module:t copy:n"),
      Op("handler",
         "edge:e:edge world:e:world kind:e:handler-kind event:n function:n tpl:n group:g protocol:g "
         "interface:n handle:n status:s dispatch_handle:n guid:g"),
      Op("smi", "edge:e:smi-edge kind:e:smi-kind command:n data:n handlers:n"),
      Op("smram-access", "world:e:world kind:e:access-kind address:n size:n in:t path:t answer:e:lock-answer"),
      Op("phase", "name:e:phase"),
      // A write step: code outside SMM writing a buffer it shares with SMM.
      Op("outside-write", "place:t address:n size:n skipped:t"),
      // The dispatcher of a volume's files.
      Op("dispatch", "file:t name:t world:e:world round:n"),
      Op("not-dispatched", "file:t name:t world:e:world waits_for:t reason:t"),
      // The image engine.
      Op("image-fault", "at:t exception:e:exception registers:t"),
      // Both engines: where a copy starts loading, a copy unloaded after its
      // entry failed, and a touch of it.
      Op("load", "copy:n module:t base:n"),
      Op("unload", "copy:n status:s base:n"),
      Op("unloaded-copy-access", "copy:n access:e:touch address:n instruction:n"),
      // Both engines, guarded pool: a touch of an allocation's guard page or of a freed one.
      Op("pool-guard", "access:e:touch address:n buffer:n size:n world:e:world state:e:pool-state instruction:n"),
      // Both engines, guarded pool: a write SMM code made outside SMRAM.
      Op("smm-write", "world:e:world address:n size:n in:t path:t allowed:n"),
      // The end of a run.
      Op("end", "outcome:e:outcome why:t"),
  };
  return schema;
}

namespace {

using FieldTable = std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>;

// Splits on any run of whitespace, which is why the adjacent string literals in the tables below
// need a space at each join to keep two names apart.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// A call's arguments and results, by service.
const FieldTable& CallFields() {
  // Each row pairs the services that share a set of fields with those fields. A key added here
  // must also stand in the call op of TraceSchema, since EventFitsSchema looks there first and
  // refuses a key it does not find. A lambda fills the table because its last row is computed.
  static const FieldTable table = [] {
    FieldTable t = {
        {Words("RaiseTPL"), Words("tpl old_tpl")},
        {Words("RestoreTPL"), Words("tpl")},
        {Words("AllocatePool SmmAllocatePool"), Words("memory_type size buffer")},
        {Words("FreePool SmmFreePool"), Words("buffer")},
        {Words("AllocatePages SmmAllocatePages"), Words("alloc_type memory_type pages limit address")},
        {Words("FreePages SmmFreePages"), Words("address pages")},
        {Words("CreateEvent"), Words("type tpl function context event")},
        {Words("CreateEventEx"), Words("type tpl function context group event")},
        {Words("SignalEvent CloseEvent"), Words("event")},
        {Words("InstallProtocolInterface SmmInstallProtocolInterface UninstallProtocolInterface "
               "SmmUninstallProtocolInterface HandleProtocol SmmHandleProtocol"),
         Words("protocol interface handle")},
        {Words("LocateProtocol SmmLocateProtocol"), Words("protocol registration interface")},
        {Words("RegisterProtocolNotify"), Words("protocol event registration")},
        {Words("SmmRegisterProtocolNotify"), Words("protocol function registration")},
        {Words("InstallConfigurationTable"), Words("guid table")},
        {Words("SmmInstallConfigurationTable"), Words("guid table size")},
        {Words("ConvertPointer"), Words("disposition address converted")},
        {Words("InSmm"), Words("in_smram")},
        {Words("GetSmstLocation"), Words("smst")},
        {Words("GetCapabilities"), Words("map_size map needed")},
        {Words("SxRegister"), Words("function sx_type sx_phase dispatch_handle")},
        {Words("SxUnRegister"), Words("dispatch_handle")},
        {Words("SwRegister"), Words("function sw_value assigned dispatch_handle")},
        {Words("SwUnRegister"), Words("dispatch_handle")},
        {Words("Communicate"), Words("buffer size guid message_length handled")},
        // The other SMM module's calls into its lock-box store.
        {Words("LockBoxSave"), Words("guid buffer length")},
        {Words("LockBoxSetAttributes"), Words("guid attributes")},
        {Words("LockBoxRestore"), Words("guid buffer length")},
    };
    std::vector<std::string> pcd;
    // Two prefixes times ten operations make twenty names, from PcdGet8 to SmmPcdSetBool. They go
    // into a single row, so gets and sets carry the same four fields.
    for (const char* prefix : {"Pcd", "SmmPcd"})
      for (const char* op : {"Get8", "Get16", "Get32", "Get64", "GetBool", "Set8", "Set16", "Set32", "Set64", "SetBool"})
        pcd.push_back(std::string(prefix) + op);
    t.push_back({pcd, Words("token_space token name value")});
    return t;
  }();
  return table;
}

// A handler's fields, begin and end together, by kind.
const FieldTable& HandlerFields() {
  // The kinds are the words of the "handler-kind" list in Op; a kind added there needs a row here,
  // or its events may carry only the fields common to every handler.
  static const FieldTable table = {
      {Words("event-notify"), Words("event function tpl group")},
      {Words("smm-notify"), Words("protocol function interface handle status")},
      {Words("sx-dispatch sw-dispatch"), Words("function dispatch_handle status")},
      {Words("communicate"), Words("guid status")},
  };
  return table;
}

}  // namespace

const char* FieldSelector(const std::string& op) {
  if (op == "call") return "service";
  if (op == "handler") return "kind";
  return nullptr;
}

// Returns a reference into a static table, or to the static empty list, so the caller may keep it.
// An op without a selector and a value with no row both give the empty list. The first row that
// names the value wins, so a service belongs in one row only.
const std::vector<std::string>& SelectedFields(const std::string& op, const std::string& selected) {
  static const std::vector<std::string> none;
  const FieldTable* table = op == "call" ? &CallFields() : op == "handler" ? &HandlerFields() : nullptr;
  if (!table) return none;
  for (const auto& [values, fields] : *table)
    if (std::find(values.begin(), values.end(), selected) != values.end()) return fields;
  return none;
}

// Any op other than "call" is treated as a handler, so call this only for an op that FieldSelector
// gives a selector for.
bool SelectedHasField(const std::string& op, const std::string& selected, const std::string& key) {
  // These are accepted whatever the service, even one with no row in CallFields. "fault" must be
  // listed here as well as in FindFieldSchema, because a field has to pass both checks.
  static const std::vector<std::string> every_call = Words("world service by edge status injected smm_locked callout path module copy fault");
  // "status" is left out on purpose of the common set: the rows that have one name it themselves,
  // so an event-notify handler with a status is refused.
  static const std::vector<std::string> every_handler = Words("edge world kind fault");
  const std::vector<std::string>& every = op == "call" ? every_call : every_handler;
  if (std::find(every.begin(), every.end(), key) != every.end()) return true;
  const std::vector<std::string>& own = SelectedFields(op, selected);
  return std::find(own.begin(), own.end(), key) != own.end();
}

// NULL for an unknown op; EventFitsSchema turns that into its first error.
const OpSchema* FindOpSchema(const std::string& op) {
  for (const OpSchema& s : TraceSchema())
    if (s.op == op) return &s;
  return nullptr;
}

// "fault" is answered before the op's own fields are searched, so it is accepted for each op
// without being in the table. The entry is static because its address is returned.
const FieldSchema* FindFieldSchema(const OpSchema& op, const std::string& key) {
  static const FieldSchema fault{"fault", ValueForm::Text, {}};
  if (key == "fault") return &fault;
  for (const FieldSchema& f : op.fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Checks only the fields the event has: a missing one is not reported, and a known op with no
// fields fits. It stops at the first misfit, and *error is written only when it returns false.
bool EventFitsSchema(const sim::Event& e, std::string* error) {
  const OpSchema* op = FindOpSchema(e.op);
  if (!op) {
    *error = "op \"" + e.op + "\" is not in the schema";
    return false;
  }
  for (const sim::Field& f : e.fields) {
    const FieldSchema* s = FindFieldSchema(*op, f.key);
    // Every kind of field other than Str counts as a number from here on.
    const bool text = f.kind == sim::FieldKind::Str;
    bool fits = s != nullptr;
    // Text, OneOf and Service need a string, and Number needs anything else. Guid and Status are
    // held back for their own tests below. Each later test starts with fits, which also keeps s
    // from being read when it is null.
    if (fits && s->form != ValueForm::Guid && s->form != ValueForm::Status)
      fits = text == (s->form == ValueForm::Text || s->form == ValueForm::OneOf || s->form == ValueForm::Service);
    // A recorded status must be a number; the name form that ValueForm allows does not pass here.
    if (fits && s->form == ValueForm::Status) fits = !text;
    if (fits && s->form == ValueForm::OneOf) fits = std::find(s->words.begin(), s->words.end(), f.str) != s->words.end();
    // The other SMM module's calls into its lock-box store are services too.
    static const std::vector<std::string> module_services = {"LockBoxSave", "LockBoxSetAttributes",
                                                              "LockBoxRestore"};
    // One match among the three sources is enough.
    if (fits && s->form == ValueForm::Service)
      fits = *sim::ServiceKind(f.str) ||
             std::count(sim::InjectableServices().begin(), sim::InjectableServices().end(), f.str) ||
             std::count(module_services.begin(), module_services.end(), f.str);
    // The text "NULL" passes as a GUID, as does whatever GuidByName resolves; g only receives the
    // result and is not used.
    if (fits && s->form == ValueForm::Guid) {
      EFI_GUID g;
      fits = text && (f.str == "NULL" || sim::GuidByName(f.str, &g));
    }
    // The narrowing by service or kind comes last. A SignalEvent call with a numeric tpl passes
    // the checks above, since the call op has tpl:n, but fails here because that service's row
    // holds only "event".
    if (fits && FieldSelector(e.op)) fits = SelectedHasField(e.op, e.Text(FieldSelector(e.op)), f.key);
    if (!fits) {
      *error = "field " + f.key + " of op " + e.op + " (value \"" + (text ? f.str : std::to_string(f.num)) +
               "\") does not fit the schema";
      return false;
    }
  }
  return true;
}

}  // namespace scenario
