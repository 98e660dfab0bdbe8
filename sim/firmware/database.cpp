// Protocol databases, events and configuration tables shared by both worlds.
#include <cstring>
#include <string>

#include "sim/firmware/firmware_impl.h"

namespace sim {

// A handle is the address of a fresh 16-byte block from the arena of the database's own world; the
// lookups below compare that address and do not read the block.
EFI_HANDLE Firmware::Impl::NewHandle(Database& db) {
  EFI_HANDLE h = OwnArena(db.world).TakeZero(16);
  db.handles.push_back(h);
  return h;
}

bool Firmware::Impl::KnownHandle(const Database& db, EFI_HANDLE h) const {
  for (EFI_HANDLE k : db.handles)
    if (k == h) return true;
  return false;
}

const ProtocolEntry* Firmware::Impl::FindEntry(const Database& db, EFI_HANDLE h,
                                               const EFI_GUID& g) const {
  // At most one live entry should match, since Install refuses the same GUID twice on a handle.
  // Uninstalled entries stay in the list, hence the test of live.
  for (const ProtocolEntry& e : db.entries)
    if (e.live && e.handle == h && GuidEqual(e.guid, g)) return &e;
  return nullptr;
}

const ProtocolEntry* Firmware::Impl::FirstEntry(const Database& db, const EFI_GUID& g) const {
  for (const ProtocolEntry& e : db.entries)
    if (e.live && GuidEqual(e.guid, g)) return &e;
  return nullptr;
}

EFI_STATUS Firmware::Impl::Install(Database& db, EFI_HANDLE* handle, const EFI_GUID* guid,
                                   void* iface) {
  if (!handle || !guid) return EFI_INVALID_PARAMETER;
  // A null *handle asks for a new one. A handle given by the caller must belong to this same
  // database and must not carry the protocol yet.
  if (*handle) {
    if (!KnownHandle(db, *handle)) return EFI_INVALID_PARAMETER;
    if (FindEntry(db, *handle, *guid)) return EFI_INVALID_PARAMETER;
  } else {
    *handle = NewHandle(db);
  }
  // Recorded before the notifications run, so that a handler can already locate the new protocol.
  db.entries.push_back({*handle, *guid, iface, true});
  if (&db == &dxe_db)
    RunDxeNotifies(*guid);
  else
    RunSmmNotifies(*guid, iface, *handle);
  return EFI_SUCCESS;
}

void Firmware::Impl::RunDxeNotifies(const EFI_GUID& guid) {
  // A notification may register or close others; walk a snapshot. The
  // snapshot is the firmware's, not this frame's: a run stopped inside a
  // notification leaves through here and frees nothing on the way.
  notify_snapshots.emplace_back();
  // A notification can install something and push a snapshot of its own on top. The loop reaches
  // this one by its place each time, because that push may move the snapshots in memory.
  const size_t depth = notify_snapshots.size();
  for (const DxeNotify& n : dxe_notifies)
    if (GuidEqual(n.guid, guid)) notify_snapshots.back().push_back(n.event);
  // Each event is looked up again at its turn: one closed by an earlier notification is passed
  // over.
  for (size_t i = 0; i < notify_snapshots[depth - 1].size(); ++i)
    if (EventRec* r = FindEvent(notify_snapshots[depth - 1][i]); r && r->live) Signal(*r);
  notify_snapshots.pop_back();
}

void Firmware::Impl::RunSmmNotifies(const EFI_GUID& guid, void* iface, EFI_HANDLE handle) {
  size_t count = smm_notifies.size();
  for (size_t i = 0; i < count; ++i) {
    SmmNotify n = smm_notifies[i];
    if (!n.live || !GuidEqual(n.guid, guid)) continue;
    trace.Add(HandlerEvent("begin", World::Smm, "smm-notify")
                  .Str("protocol", GuidName(guid))
                  .Hex("function", reinterpret_cast<uint64_t>(n.fn))
                  .Hex("interface", reinterpret_cast<uint64_t>(iface))
                  .Hex("handle", reinterpret_cast<uint64_t>(handle)));
    path_stack.push_back("smm-notify " + GuidName(guid));
    HandlerCodeRuns(World::Smm);
    EFI_STATUS s = n.fn(&guid, iface, handle);
    HandlerCodeReturned();
    path_stack.pop_back();
    Event e = HandlerEvent("end", World::Smm, "smm-notify");
    e.Str("protocol", GuidName(guid)).Hex("function", reinterpret_cast<uint64_t>(n.fn)).Hex("status", s);
    trace.Add(e);
  }
}

// --- Events --------------------------------------------------------------------

EventRec* Firmware::Impl::FindEvent(EFI_EVENT e) {
  // Closed events are found too, so callers test live themselves.
  auto it = event_index.find(e);
  return it == event_index.end() ? nullptr : &events[it->second];
}

static bool ValidTpl(EFI_TPL tpl) {
  return tpl == TPL_APPLICATION || tpl == TPL_CALLBACK || tpl == TPL_NOTIFY;
}

EFI_STATUS Firmware::Impl::NewEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn,
                                    const void* ctx, const EFI_GUID* group, EFI_EVENT* out) {
  if (!out) return EFI_INVALID_PARAMETER;
  // Without either notify bit the function and the priority are not checked; with one of them both
  // must be valid.
  bool notify = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  if (notify && (!fn || !ValidTpl(tpl))) return EFI_INVALID_PARAMETER;
  // The two special types name their group through the type; a group GUID
  // beside them is a contradiction.
  if (group && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  EventRec r;
  r.id = own.TakeZero(16);
  r.type = type;
  r.tpl = tpl;
  r.fn = fn;
  r.ctx = const_cast<void*>(ctx);
  if (group) {
    r.has_group = true;
    r.group = *group;
  }
  // Taken before the push, when the size is the place the new record will get: the first event
  // gets 0.
  event_index[r.id] = events.size();
  events.push_back(r);
  *out = r.id;
  return EFI_SUCCESS;
}

// The call the firmware makes with SMRAM closed: the call-type check would
// read a function in SMRAM (and image code carries no type signature).
SMMRESET_NO_CALL_TYPE_CHECK static void CallNotify(EFI_EVENT_NOTIFY fn, EFI_EVENT event, void* context) {
  fn(event, context);
}

void Firmware::Impl::RunNotify(size_t index) {
  EventRec& r = events[index];
  if (!r.live || r.running || !r.fn || !(r.type & EVT_NOTIFY_SIGNAL)) return;
  r.running = true;
  {
    // Gone before the handler runs: a stop inside it frees nothing here.
    Event b = HandlerEvent("begin", World::Dxe, "event-notify");
    b.Hex("event", reinterpret_cast<uint64_t>(r.id))
        .Hex("function", reinterpret_cast<uint64_t>(r.fn))
        .Int("tpl", r.tpl);
    if (r.has_group) b.Str("group", GuidName(r.group));
    trace.Add(b);
  }
  // Named by the event's place in creation order, the same in every engine.
  path_stack.push_back("event-notify #" + std::to_string(index + 1) +
                       (r.has_group ? " group " + GuidName(r.group) : ""));
  HandlerCodeRuns(World::Dxe);
  EFI_EVENT id = r.id;
  EFI_EVENT_NOTIFY fn = r.fn;
  NoteUnprotectedFetch(reinterpret_cast<uint64_t>(fn));
  DxeCodeRuns(true);
  CallNotify(fn, id, r.ctx);
  DxeCodeRuns(false);
  HandlerCodeReturned();
  path_stack.pop_back();
  events[index].running = false;
  Event e = HandlerEvent("end", World::Dxe, "event-notify");
  e.Hex("event", reinterpret_cast<uint64_t>(id)).Hex("function", reinterpret_cast<uint64_t>(fn));
  trace.Add(e);
}

void Firmware::Impl::Signal(EventRec& ev) {
  // Signalling one event of a group signals the group's other members too. The 0 turns off
  // matching by type.
  if (ev.has_group) {
    SignalGroup(ev.group, 0);
    return;
  }
  RunNotify(event_index[ev.id]);
}

void Firmware::Impl::SignalGroup(const EFI_GUID& group, uint32_t type_bits) {
  // Events created during the walk join later signals, not this one.
  size_t count = events.size();
  for (size_t i = 0; i < count; ++i) {
    const EventRec& r = events[i];
    // type_bits is compared with the whole type, not tested bit by bit, and 0 disables it, so
    // events of type 0 are not drawn in.
    bool member = (r.has_group && GuidEqual(r.group, group)) || (type_bits && r.type == type_bits);
    if (member) RunNotify(i);
  }
}

// --- Configuration tables ------------------------------------------------------------

EFI_STATUS Firmware::Impl::SetConfig(ConfigTable& t, const EFI_GUID& guid, void* table) {
  // A null table removes the GUID's entry, or gives EFI_NOT_FOUND when there is none; any other
  // table replaces the entry or adds one.
  bool found = false;
  for (size_t i = 0; i < t.entries.size() && !found; ++i) {
    if (!GuidEqual(t.entries[i].VendorGuid, guid)) continue;
    found = true;
    if (table)
      t.entries[i].VendorTable = table;
    else
      t.entries.erase(t.entries.begin() + static_cast<long>(i));
  }
  if (!found) {
    if (!table) return EFI_NOT_FOUND;
    t.entries.push_back({guid, table});
  }
  // Capacity starts at 0, becomes 32 with the first entry and 64 with the 33rd.
  if (t.entries.size() > t.capacity) {
    // A new array; the old one keeps its contents for a reader that cached it.
    t.capacity = t.capacity ? t.capacity * 2 : 32;
    t.array = static_cast<EFI_CONFIGURATION_TABLE*>(
        OwnArena(t.in_smram ? World::Smm : World::Dxe).TakeZero(t.capacity * sizeof(EFI_CONFIGURATION_TABLE)));
  }
  if (t.array) {
    // Clearing first wipes the slot a removal leaves over: after going from 5 entries to 4, the
    // old fifth would otherwise remain in the array.
    std::memset(t.array, 0, t.capacity * sizeof(EFI_CONFIGURATION_TABLE));
    for (size_t i = 0; i < t.entries.size(); ++i) t.array[i] = t.entries[i];
  }
  if (&t == &smm_config) {
    smst->NumberOfTableEntries = t.entries.size();
    smst->SmmConfigurationTable = t.array;
  } else {
    st->NumberOfTableEntries = t.entries.size();
    st->ConfigurationTable = t.array;
  }
  return EFI_SUCCESS;
}

// Null means the GUID is not there, since SetConfig stores no null table.
void* Firmware::Impl::FindConfig(const ConfigTable& t, const EFI_GUID& guid) const {
  for (const auto& c : t.entries)
    if (GuidEqual(c.VendorGuid, guid)) return c.VendorTable;
  return nullptr;
}

}  // namespace sim
