// The simulated platform as tests and smmreset-sim use it: one trace, the
// machine and the firmware sharing it, the runner with the driver stack, and
// the loaded copies of the driver.
//
//   sim::Platform p;
//   p.Load();                              // DriverEntryPoint, in SMM
//   p.Phase(sim::Phase::EndOfDxe);
//   sim::Outcome o = p.CallResetSystem(EfiResetCold);   // cold-reset
//
// Every step runs on the driver stack. A step that ends the run (reset,
// power-off, error stop, fault, time limit) makes Stopped() report that
// outcome, and every later step is refused: it does nothing and returns the
// same outcome. The trace gets exactly one {"op":"end","outcome":...} event,
// written by Finish() or else by the destructor; it names the outcome that
// stopped the platform, or "returned".
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/build_settings.h"
#include "sim/engine/engine.h"
#include "sim/engine/outside_write_watch.h"
#include "sim/engine/pool_guard.h"
#include "sim/engine/runner.h"
#include "sim/engine/smram_guard.h"
#include "sim/engine/unloaded_copy.h"
#include "sim/firmware/firmware.h"
#include "sim/machine/machine.h"
#include "sim/trace/trace.h"
#include "tools/platform/volume_file.h"
#include "uefi/uefi.h"

namespace sim {

struct LoadOptions {
  EngineKind engine = EngineKind::Hosted;
  bool in_smm = true;  // the SMM core loads the driver into SMRAM
  EFI_MEMORY_TYPE code_type = EfiRuntimeServicesCode;
  // Used by EngineKind::HostedSettings only (the other engines have the shipped values).
  BuildSettingsTable settings = ShippedBuildSettings;
  std::string path;  // the file to load; empty: the engine's built artefact (tools/platform/paths.h)
  std::string name;  // how messages and places name it ("": the file's own name)
  // The file whose symbols name the copy's addresses (an image's map lies
  // beside it); "": the loaded file itself.
  std::string symbols;
  // false: a copy whose entry failed stays loaded, for a test that drives
  // what such a copy left behind (no firmware keeps it).
  bool unload_on_error = true;
};

struct LoadedCopy {
  // DriverEntryPoint's result when it returned; EFI_LOAD_ERROR when the
  // engine could not load the copy; EFI_NOT_STARTED when the entry did not
  // return (the run was stopped) or the load was refused.
  EFI_STATUS status = EFI_NOT_STARTED;
  EFI_HANDLE image_handle = nullptr;
  EngineKind engine = EngineKind::Hosted;
  bool returned = false;                // the entry returned (status is its result)
  Outcome outcome = Outcome::Returned;  // how the entry's run ended
  std::string error;                    // why the engine could not load the copy
  std::unique_ptr<DriverCopy> copy;     // NULL when the engine could not load it, or once unloaded
  // Set once the copy was unloaded (its entry returned an error): the range
  // it occupied, reserved so that every touch of it faults.
  std::unique_ptr<UnloadedRange> unloaded;
};

// A loaded object whose addresses the trace may hold: a copy of the driver
// ("copy1", "copy2", ... in load order) or another module's shared object.
// Image copies lie at fixed places, so their addresses are the same in every
// run; a hosted object lies where the dynamic loader put it, so the JSON
// lines write an address in it relative to it ("copy1+0x1a30").
struct LoadedObject {
  std::string name;
  uint64_t base = 0, size = 0;
  std::string file;    // where its symbols come from (the image's map lies beside it)
  bool image = false;  // a PE image at a fixed place (else a hosted shared object)
  uint64_t from_seq = 0;  // the first event that can refer to it
  std::string module;     // its user-interface name ("SmmReset"), for the calls its code makes
  size_t copy = 0;        // the copy's number from 1 in load order; 0: not a copy
};

class Platform {
 public:
  Platform();  // default machine and firmware sharing one trace
  explicit Platform(const FirmwareOptions& firmware_options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  Trace trace;
  Machine machine;
  Firmware firmware;
  // Keeps the guarded pool's pages closed (FirmwareOptions::pool).
  PoolGuard pool_guard;
  Runner runner;
  // Closes SMRAM (the firmware's arena and the image copies loaded into it)
  // while DXE code runs after SMM ready-to-lock.
  SmramGuard smram_guard;
  // With the guarded pool: notes every write SMM code makes outside SMRAM
  // (the firmware's records, the DXE arena); on the QEMU engine it is off.
  OutsideWriteWatch outside_writes;

  // Loads a copy with the chosen engine and calls DriverEntryPoint on the
  // driver stack (in SMM per the options). When the entry returns an error
  // the copy is unloaded, as the firmware does: the engine frees its pages
  // and makes them inaccessible, the firmware forgets its image handle, and
  // a later step that touches the copy ends with outcome Fault naming it.
  // The reference stays valid for the platform's life.
  LoadedCopy& Load(const LoadOptions& options = {});
  // A firmware phase step, on the driver stack.
  Outcome Phase(sim::Phase phase);
  // Any action on the driver stack, in SMM unless told otherwise (another
  // SMM module's call into a protocol).
  Outcome Run(std::function<void()> fn, bool in_smm = true);
  // SmmLocateProtocol(SmmResetProtocol) and ResetSystem(type, 0, 0, NULL) in
  // SMM, as other SMM code would. When the protocol cannot be located the
  // call returns Returned and ResetLocateStatus() tells why.
  Outcome CallResetSystem(uint32_t type);
  EFI_STATUS ResetLocateStatus() const { return reset_locate_status_; }
  // The operating system's way to SMM: it writes `command` to the
  // software-SMI command port from the DXE world; the SMI that raises runs
  // the handlers registered for that value in SMM (Firmware::SoftwareSmi).
  Outcome WriteSoftwareSmi(uint8_t command);

  // Dispatches the volume's driver files (sim/firmware/dispatcher.h): each
  // PE32 image is loaded as a copy on the image engine, in SMM for an SMM
  // driver file, and its entry run. Done (one flag per file, kept by the
  // caller) names the files already dispatched. A file left undispatched
  // makes the run's outcome not-dispatched, unless something ends it first.
  // After_load (when given) runs after each copy's entry returned.
  DispatchReport Dispatch(const VolumeImage& volume, std::vector<bool>* done,
                          const std::function<void(const LoadedCopy&)>& after_load = nullptr);

  // The run's outcome as the end event names it: what stopped it, else
  // not-dispatched when a file was left, else returned.
  Outcome Result() const;

  // The outcome that ended a run (anything but Returned); later steps are refused.
  // A stop the machine made outside any run (a test's direct access) counts too.
  std::optional<Outcome> Stopped() const { return stopped_ ? stopped_ : machine.StoppedWith(); }
  // Why the run ended (the machine's reason, the firmware's fault, ...).
  const std::string& StopReason() const { return stop_reason_; }
  // Writes the end event once; later calls do nothing.
  void Finish();
  bool Finished() const { return finished_; }

  const std::deque<LoadedCopy>& Copies() const { return copies_; }
  // The number (from 1) of the unloaded copy whose range holds addr, or 0.
  // Host code asks this before it reads simulated memory: a read there faults.
  size_t UnloadedCopyAt(uint64_t addr) const;
  // Every object loaded so far (unloaded ones too, for the events before).
  void NoteLoadedObject(LoadedObject object) { objects_.push_back(std::move(object)); }
  const std::vector<LoadedObject>& LoadedObjects() const { return objects_; }
  // The object `address` lay in at event `seq` (the latest one loaded
  // before it that covers it), NULL when none.
  const LoadedObject* ObjectAt(uint64_t address, uint64_t seq) const;
  // The table hosted copies are bound to: the machine's, behind the time
  // limit's safe point.
  const HostedMachineOps* HostedOps() const { return &ops_; }

 private:
  void Init();
  Outcome Step(const std::function<void()>& fn, bool in_smm);
  void Unload(LoadedCopy& c, size_t number);
  void OnUnloadedTouch(size_t number, EFI_STATUS status, const UnloadedTouch& t);
  void OnSmi(uint8_t command, uint8_t data);
  // Names the module whose code makes a call (the trace's annotator).
  void Annotate(Event& e);

  std::deque<LoadedCopy> copies_;
  // The loaded objects whose code runs, innermost last: the copy whose
  // entry runs, the object of each handler's function (kNoObject for one in
  // no loaded object).
  std::vector<size_t> running_;
  static constexpr size_t kNoObject = SIZE_MAX;
  std::vector<LoadedObject> objects_;
  std::optional<Outcome> stopped_;
  std::string stop_reason_;
  bool finished_ = false;
  bool not_dispatched_ = false;
  bool in_smm_ = false;  // what the running step told the firmware
  EFI_STATUS reset_locate_status_ = EFI_SUCCESS;
  uint8_t smi_command_ = 0, smi_data_ = 0;  // the SMI OnSmi is running
  HostedMachineOps ops_{};
  std::shared_ptr<void> engine_state_;  // CopyRequest::platform_state
};

// Whether this build has the image engine and the image file exists.
bool ImageEngineAvailable();
std::string DefaultDriverPath(EngineKind kind);

// Build settings by name ("AssertStopEnable", "PortStreamPort", ...), for
// --setting and scenarios. False for an unknown name or a value too wide
// for the setting.
bool SetBuildSetting(BuildSettingsTable& table, const std::string& name, uint64_t value);
const std::vector<std::string>& BuildSettingNames();

}  // namespace sim
