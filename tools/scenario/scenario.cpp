// The scenario runner: builds the platform the steps describe, then hands
// each step to its family (scenario_steps.h) in order, checking the
// expectations as it goes.
#include "tools/scenario/scenario.h"

#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {

sim::Outcome RunResult::Outcome() const {
  if (!platform) return sim::Outcome::Returned;
  return platform->Result();
}

void RunContext::Fail(const Step& s, const std::string& difference) {
  std::string text = Where(s) + ": expectation failed: " + Shown(s.text, 200) + "\n  " + difference;
  if (result.failure.empty()) {
    result.failure = text;
    result.failed_line = s.line;
  }
  if (options.messages) *options.messages << text << '\n';
}

void RunContext::FailRun(const std::string& difference) {
  std::string text = script.file + ": expectation failed: --strict\n  " + difference;
  if (result.failure.empty()) result.failure = text;
  if (options.messages) *options.messages << text << '\n';
}

void RunContext::BadInput(const Step& s, const std::string& message) { BadInput(Where(s) + ": " + CutQuoted(message)); }

void RunContext::BadInput(const std::string& message) {
  result.error = message;
  result.exit_status = ExitBadInput;
  stop = true;
}

bool RunContext::Resolve(const Step& s, const std::string& place, uint64_t offset, uint64_t* address) {
  if (place.empty()) {
    *address = offset;
    return true;
  }
  uint64_t base = 0;
  PlaceAddress(result, place, &base);
  if (base == 0) {
    Fail(s, "the place " + place + " does not exist (its address is 0)");
    return false;
  }
  *address = base + offset;
  return true;
}

void RunContext::FirstLoad() {
  sim::Platform& p = P();
  if (!smram.empty()) p.firmware.SetSmramDescriptors(smram);
  if (have_hobs) p.firmware.PublishHobList(hobs);
  // A volume that holds the DXE modules around the driver supplies what
  // their models would do: the model is left out, so nothing is done twice.
  if (VolumeSupplies("BootScriptModule")) boot_script.reset();
  if (s3 && VolumeSupplies("S3SaveTableModule")) s3->fill_table = false;
  if (boot_script) {
    result.boot_script = std::make_shared<sim::OutsideBootScript>(p.firmware, *boot_script);
    result.boot_script->PublishBeforeLoad();
  }
  if (s3) {
    result.s3_save = std::make_shared<sim::OutsideS3Save>(p.firmware, *s3);
    result.s3_save->InstallBeforeLoad();
  }
}

bool RunContext::VolumeSupplies(const std::string& module) const {
  if (!volume) return false;
  for (const sim::DispatchFile& f : volume->files)
    if (f.ui == module) return true;
  return false;
}

void RunContext::DriverPublished() {
  // The module that fills the S3-save table does so once a copy of the
  // driver has published the record (a copy whose start-up failed leaves
  // none), and only once.
  if (result.s3_save && s3->fill_table && result.s3_save->TableAddress() == 0) result.s3_save->FillTable();
}

namespace {

void Go(RunContext& run) {
  run.time_limit_ms = sim::Runner::DefaultTimeLimitMs;
  for (const Step& s : run.script.steps)
    for (const StepFamily* f : Families())
      if (f->configure) f->configure(run, s);
  for (const auto& [name, value] : run.options.settings) sim::SetBuildSetting(run.settings, name, value);
  if (run.options.time_limit_ms) run.time_limit_ms = *run.options.time_limit_ms;
  if (run.options.smram_lock) run.firmware_options.smram_lock = *run.options.smram_lock;
  if (run.options.pool) run.firmware_options.pool = *run.options.pool;
  if (run.options.stack_bytes) run.stack_bytes = run.options.stack_bytes;

  run.result.platform = std::make_unique<sim::Platform>(run.firmware_options);
  sim::Platform& p = run.P();
  // The platform's set-up and the driver's entry belong to the load phase.
  p.trace.Add(sim::Event("phase").Str("name", "load"));
  p.runner.SetTimeLimitMs(run.time_limit_ms);
  std::string stack_error;
  if (run.stack_bytes && !p.runner.SetStackSize(*run.stack_bytes, &stack_error)) {
    run.BadInput(stack_error);
    return;
  }
  for (const auto& [name, value] : run.options.pcd) p.firmware.PlatformSetPcdByName(name, value);
  if (!run.options.volume_path.empty()) {
    run.volume = std::make_shared<sim::VolumeImage>();
    std::string error;
    if (!sim::ReadVolumeImage(run.options.volume_path, run.volume.get(), &error)) {
      run.result.error = error;
      run.result.exit_status = ExitBadInput;
      return;
    }
  }
  if (run.options.board) p.machine.SetBoard(*run.options.board);
  if (run.options.msrs) p.machine.config.msrs = *run.options.msrs;
  for (const auto& [reg, value] : run.options.pm) p.machine.PmRegister(reg) = value;
  if (run.options.pm1_control) p.machine.Pm1Control() = *run.options.pm1_control;

  for (const Step& s : run.script.steps) {
    for (const StepFamily* f : Families())
      if (f->apply(run, s)) break;
    if (run.stop) return;
  }
  CheckStrict(run);
  p.Finish();
}

}  // namespace

bool ChooseEngine(const Script& script, const RunOptions& options, sim::EngineKind* engine, std::string* error) {
  auto where = [&](const Step& s) { return script.file + ":" + std::to_string(s.line); };
  std::optional<sim::EngineKind> chosen = options.engine;
  const Step* engine_step = nullptr;
  const Step* setting_step = nullptr;
  const Step* error_stop_step = nullptr;
  const Step* enforce_step = nullptr;
  for (const Step& s : script.steps) {
    if (s.kind == StepKind::SmramLock) enforce_step = s.words[0] == "enforce" ? &s : nullptr;
    if (s.kind == StepKind::Engine) engine_step = &s;
    if (s.kind == StepKind::Setting && !setting_step) setting_step = &s;
    if (s.kind == StepKind::ErrorStop && !error_stop_step) error_stop_step = &s;
  }
  if (!chosen && engine_step) {
    sim::EngineKind k = sim::EngineKind::Hosted;
    sim::ParseEngineKind(engine_step->words[0], &k);
    chosen = k;
  }
  const Step* volume_step = nullptr;
  for (const Step& s : script.steps)
    if (s.kind == StepKind::Volume && !volume_step) volume_step = &s;
  if (volume_step || !options.volume_path.empty()) {
    // A volume's files are PE images: only the image engine loads them.
    const std::string what = volume_step ? where(*volume_step) + ": this scenario's volume" : "--volume";
    if (chosen && *chosen != sim::EngineKind::Image) {
      *error = what + " holds PE images, which only the image engine loads";
      return false;
    }
    if (!sim::ImageEngineAvailable()) {
      *error = what + " needs the image engine, which this build does not have";
      return false;
    }
    chosen = sim::EngineKind::Image;
  }
  const bool settings = setting_step || !options.settings.empty();
  if (settings) {
    // An engine asked for by name is never silently replaced.
    if (chosen && *chosen != sim::EngineKind::HostedSettings) {
      const std::string asked = options.engine ? "--engine " + std::string(sim::EngineKindName(*chosen))
                                               : "the engine step (line " + std::to_string(engine_step->line) + ")";
      *error = (setting_step ? where(*setting_step) + ": this scenario" : std::string("--setting")) +
               " changes build settings, which only the hosted settings engine can (the image has the shipped "
               "settings), but " + asked + " asks for the " + sim::EngineKindName(*chosen) +
               " engine (run it with --engine hosted-settings)";
      return false;
    }
    chosen = sim::EngineKind::HostedSettings;
  }
  if (!chosen) chosen = sim::ImageEngineAvailable() ? sim::EngineKind::Image : sim::EngineKind::Hosted;
  if (error_stop_step && sim::RunsImage(*chosen)) {
    *error = where(*error_stop_step) +
             ": the error-stop step calls the driver's ErrorStop directly, which only a hosted engine allows "
             "(run it with --engine hosted)";
    return false;
  }
  const bool enforce = options.smram_lock ? *options.smram_lock == sim::SmramLock::Enforce : enforce_step != nullptr;
  if (enforce && !sim::RunsImage(*chosen)) {
    *error = (options.smram_lock ? std::string("--smram-lock enforce") : where(*enforce_step) + ": smram-lock enforce") +
             " needs the image or the QEMU engine: a hosted copy runs from a shared object outside SMRAM, so a "
             "fetch of its code from SMRAM cannot be refused";
    return false;
  }
  if (*chosen == sim::EngineKind::Qemu) {
    if (std::string missing = sim::QemuEngineMissing(); !missing.empty()) {
      *error = "the QEMU engine cannot run here: " + missing;
      return false;
    }
  }
  if (*chosen == sim::EngineKind::Image && options.driver_path.empty() && !sim::ImageEngineAvailable()) {
    *error = "the image engine is not available (this build has no image engine, or " +
             sim::DefaultDriverPath(sim::EngineKind::Image) + " was not built)";
    return false;
  }
  *engine = *chosen;
  return true;
}

RunResult Run(const Script& script, const RunOptions& options) {
  RunResult r;
  r.scenario = script.file;
  for (const Step& s : script.steps)
    if (s.kind == StepKind::Allow) r.allows.push_back(s);
  if (!ChooseEngine(script, options, &r.engine, &r.error)) {
    r.exit_status = ExitBadInput;
    return r;
  }
  RunContext run(script, options, r);
  Go(run);
  if (r.exit_status == ExitBadInput) return r;
  const sim::Outcome o = r.Outcome();
  if (!r.failure.empty()) {
    r.exit_status = ExitExpectationFailed;
  } else if ((o == sim::Outcome::Fault || o == sim::Outcome::TimeLimit || o == sim::Outcome::NotDispatched) &&
             run.outcome_held != o) {
    r.exit_status = ExitFaultOrTimeLimit;
  } else {
    r.exit_status = ExitCompleted;
  }
  return r;
}

bool RunScenarioTrace(const std::vector<std::string>& scenario, sim::EngineKind engine,
                      std::vector<sim::Event>* trace, std::string* error) {
  Script script;
  if (!LoadScenario(scenario, &script, error)) return false;
  RunOptions options;
  options.engine = engine;
  RunResult r = Run(script, options);
  if (r.exit_status == ExitBadInput) {
    *error = r.error;
    return false;
  }
  *trace = r.platform->trace.Events();
  return true;
}

}  // namespace scenario
