// The fault sweep's runs: their order, each run as scenario text, and the
// workers that share them out.
#include "tools/sweep/sweep.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "tools/platform/input_file.h"
#include "tools/platform/status_names.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace sweep {
namespace {

constexpr EFI_STATUS kError = EFI_OUT_OF_RESOURCES;
constexpr EFI_STATUS kWarning = EFI_WARN_UNKNOWN_GLYPH;
// A run that takes longer is a problem of its own (outcome time-limit).
constexpr unsigned kRunTimeLimitMs = 5000;

// With the shipped settings a failed expectation is an error stop that ends
// the run; with assertion stops off the driver goes on past each one, so the
// paths after them are swept too.
constexpr bool kConfigs[] = {false, true};

std::string FailStep(const Injection& f) {
  return "fail " + f.service + (f.persistent ? " from " : " on ") + std::to_string(f.nth) + " status " +
         sim::StatusName(f.status) + "\n";
}

scenario::RunResult RunOne(const Target& t, const Injection* f, bool assertions_return) {
  scenario::Script script;
  scenario::RunResult r;
  if (!scenario::Parse((f ? FailStep(*f) : "") + t.text, "<" + t.name + ">", &script, &r.error)) return r;
  scenario::RunOptions options;
  options.engine = assertions_return || t.changes_settings ? sim::EngineKind::HostedSettings : sim::EngineKind::Hosted;
  if (assertions_return) options.settings.push_back({"AssertStopEnable", 0});
  options.time_limit_ms = kRunTimeLimitMs;
  // The guarded pool: an access past an allocation on any swept path is a
  // fault naming the allocation, not a silent touch of its neighbour.
  options.pool = sim::PoolMode::Guarded;
  return scenario::Run(script, options);
}

bool Injected(const scenario::RunResult& r) {
  for (const sim::Event& e : r.platform->trace.Events())
    if (e.Find("injected")) return true;
  return false;
}

// Every run in order, each made only when `mine` says so (a worker's share);
// the clean runs are made by every worker, for the calls they count.
void Enumerate(const std::vector<Target>& targets, const std::function<bool(size_t)>& mine,
               const std::function<void(const RunReport&)>& done) {
  size_t index = 0;
  for (bool assertions_return : kConfigs) {
    for (size_t t = 0; t < targets.size(); ++t) {
      RunReport clean{index++, t, assertions_return, false, {}, {}};
      scenario::RunResult r = RunOne(targets[t], nullptr, assertions_return);
      clean.problems = Problems(r, targets[t].checks);
      if (mine(clean.index)) done(clean);
      if (!r.platform) continue;
      const std::map<std::string, uint64_t> counts = r.platform->firmware.CallCounts();
      for (const auto& [service, count] : counts) {
        if (service == "allocation") continue;  // every allocation service at once: covered one by one
        std::vector<EFI_STATUS> statuses = {kError};
        if (WarningServices().count(service)) statuses.push_back(kWarning);
        for (uint64_t nth = 1; nth <= count; ++nth) {
          for (EFI_STATUS status : statuses) {
            for (bool persistent : {false, true}) {
              RunReport run{index++, t, assertions_return, true, {service, nth, persistent, status}, {}};
              if (!mine(run.index)) continue;
              scenario::RunResult fr = RunOne(targets[t], &run.fault, assertions_return);
              run.problems = Problems(fr, targets[t].checks);
              if (fr.platform && !Injected(fr)) run.problems.insert(run.problems.begin(), "the call never failed");
              done(run);
            }
          }
        }
      }
    }
  }
}

// A run's report through a worker's pipe: fields split by \x1e, problems by
// \x1f, one report a line.
std::string Encode(const RunReport& r) {
  auto clean = [](std::string s) {
    for (char& c : s)
      if (c == '\n' || c == '\x1e' || c == '\x1f') c = ' ';
    return s;
  };
  std::string line = std::to_string(r.index) + '\x1e' + std::to_string(r.target) + '\x1e' +
                     (r.assertions_return ? "1" : "0") + '\x1e' + (r.injected ? "1" : "0") + '\x1e' +
                     clean(r.fault.service) + '\x1e' + std::to_string(r.fault.nth) + '\x1e' +
                     (r.fault.persistent ? "1" : "0") + '\x1e' + std::to_string(r.fault.status) + '\x1e';
  for (size_t i = 0; i < r.problems.size(); ++i) line += (i ? "\x1f" : "") + clean(r.problems[i]);
  return line + '\n';
}

bool Decode(const std::string& line, RunReport* r) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\x1e') {
      f.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() != 9) return false;
  r->index = std::stoull(f[0]);
  r->target = std::stoull(f[1]);
  r->assertions_return = f[2] == "1";
  r->injected = f[3] == "1";
  r->fault = {f[4], std::stoull(f[5]), f[6] == "1", static_cast<EFI_STATUS>(std::stoull(f[7]))};
  r->problems.clear();
  for (size_t s = 0, i = 0; !f[8].empty() && i <= f[8].size(); ++i) {
    if (i == f[8].size() || f[8][i] == '\x1f') {
      r->problems.push_back(f[8].substr(s, i - s));
      s = i + 1;
    }
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Worker processes, each making every jobs-th run; the reports come back
// through a pipe each.
bool SweepInWorkers(const std::vector<Target>& targets, const Options& options, std::string* error) {
  struct Worker {
    pid_t pid;
    int fd;
    std::string pending;
  };
  std::vector<Worker> workers;
  for (unsigned k = 0; k < options.jobs; ++k) {
    int fds[2];
    if (pipe(fds) != 0) return *error = std::string("cannot make a pipe: ") + std::strerror(errno), false;
    const pid_t pid = fork();
    if (pid < 0) return *error = std::string("cannot start a worker: ") + std::strerror(errno), false;
    if (pid == 0) {
      close(fds[0]);
      for (const Worker& w : workers) close(w.fd);
      bool ok = true;
      Enumerate(
          targets, [&](size_t i) { return i % options.jobs == k; },
          [&](const RunReport& r) { ok = ok && WriteAll(fds[1], Encode(r)); });
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    workers.push_back({pid, fds[0], ""});
  }
  std::vector<pollfd> fds;
  for (const Worker& w : workers) fds.push_back({w.fd, POLLIN, 0});
  size_t open = workers.size();
  bool ok = true;
  char buffer[1 << 16];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      *error = std::string("cannot wait for the workers: ") + std::strerror(errno);
      ok = false;
      break;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
        continue;
      }
      std::string& pending = workers[k].pending;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        RunReport r;
        if (Decode(pending.substr(0, nl), &r)) {
          if (options.on_run) options.on_run(r);
        } else if (ok) {
          *error = "a worker sent a malformed report";
          ok = false;
        }
      }
    }
  }
  for (const Worker& w : workers) {
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      *error = "a worker of the sweep died before it finished its runs";
      ok = false;
    }
  }
  return ok;
}

}  // namespace

std::vector<Target> BuiltinTargets() {
  struct Swept {
    std::vector<std::string> words;
    std::string then;           // steps after it
    bool outside_smm = false;   // its load step loads outside SMM
    const char* own = nullptr;  // steps of its own instead of a built-in scenario
    std::string own_name;
  };
  std::vector<Swept> v;
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"load"}, {"boot"}, {"s3"}, {"two-modules"}, {"reset", "cold"}, {"reset", "warm"}, {"reset", "shutdown"}})
    v.push_back({words, "", false, nullptr, ""});
  for (const scenario::ErrorStopSite& s : scenario::ErrorStopSites()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", s.code);
    v.push_back({{"error-stop", code}, "", false, nullptr, ""});
  }
  // ResetSystem after exit boot services, when SMM code may call nothing
  // outside SMRAM; and a copy outside SMM, whose start-up takes the DXE paths
  // (AllocatePages, FreePages, HandleProtocol, the boot-services PCD calls).
  for (const char* type : {"cold", "warm", "shutdown", "3"})
    v.push_back({{"boot"}, std::string("reset ") + type + "\n", false, nullptr, ""});
  v.push_back({{"boot"}, "", true, nullptr, ""});
  // Outside SMM with no module around it: the driver makes the boot-script
  // record outside SMRAM itself (AllocatePages), and frees it (FreePages)
  // when its entry fails.
  v.push_back({{}, "", true,
               "load outside-smm\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\n"
               "phase ready-to-boot\nphase exit-boot-services\n",
               "a boot alone"});
  std::vector<Target> targets;
  for (const Swept& s : v) {
    Target t;
    std::string error;
    for (const std::string& w : s.words) t.name += (t.name.empty() ? "" : " ") + w;
    if (s.own) {
      t.name = s.own_name;
      t.text = s.own;
    } else if (!scenario::BuiltinScenarioText(s.words, &t.text, &error)) {
      t.text = "# " + error + "\n";  // a parse error the run reports
    }
    if (s.outside_smm && !s.own) {
      const size_t at = t.text.find("\nload\n");
      if (at != std::string::npos) t.text.replace(at, 6, "\nload outside-smm\n");
    }
    if (s.outside_smm) t.name += ", loaded outside SMM";
    if (!s.then.empty()) t.name += ", then " + s.then.substr(0, s.then.size() - 1);
    t.text += s.then;
    t.checks.loads_in_smm = !s.outside_smm;
    targets.push_back(std::move(t));
  }
  return targets;
}

bool TargetOf(const std::vector<std::string>& words, Target* target, std::string* error) {
  scenario::Script script;
  if (!scenario::LoadScenario(words, &script, error)) return false;
  bool known = false;
  std::string ignored;
  if (scenario::BuiltinScenarioText(words, &target->text, &ignored, &known) && known) {
    for (const std::string& w : words) target->name += (target->name.empty() ? "" : " ") + w;
  } else {
    if (!sim::ReadInputFile(words[0], "scenario file", &target->text, error)) return false;
    target->name = words[0];
  }
  for (const scenario::Step& s : script.steps) {
    if (s.kind == scenario::StepKind::Load && s.flag) target->checks.loads_in_smm = false;
    if (s.kind == scenario::StepKind::Setting) target->changes_settings = true;
  }
  return true;
}

std::string Describe(const Target& target, const RunReport& run) {
  std::string s = std::string("(") + (run.assertions_return ? "assertion stops off" : "shipped settings") + ") " +
                  target.name;
  if (!run.injected) return s + " without faults";
  char status[24];
  std::snprintf(status, sizeof status, "%llx", static_cast<unsigned long long>(run.fault.status));
  return s + " with " + run.fault.service + " call " + std::to_string(run.fault.nth) +
         (run.fault.persistent ? " and later" : " only") + " failing with 0x" + status;
}

std::string ReplayText(const Target& target, const RunReport& run) {
  std::string s = "# A run of the fault sweep: " + Describe(target, run) + ".\n";
  for (const std::string& p : run.problems) s += "# broken: " + p + "\n";
  s += run.assertions_return || target.changes_settings ? "engine hosted-settings\n" : "engine hosted\n";
  if (run.assertions_return) s += "setting AssertStopEnable 0\n";
  s += "pool guarded\n";
  if (run.injected) s += FailStep(run.fault);
  // The scenario's own engine and pool steps would win over the sweep's: they are kept as comments.
  size_t line = 0;
  for (size_t next; line < target.text.size(); line = next) {
    next = target.text.find('\n', line);
    next = next == std::string::npos ? target.text.size() : next + 1;
    const std::string text = target.text.substr(line, next - line);
    const size_t word = text.find_first_not_of(" \t");
    const bool engine = word != std::string::npos && text.compare(word, 7, "engine ") == 0;
    const bool pool = word != std::string::npos && text.compare(word, 5, "pool ") == 0;
    s += (engine ? "# the sweep's engine: " : pool ? "# the sweep's pool: " : "") + text;
  }
  return s;
}

// CreateEventEx (the S3-save CloseTable event), InstallProtocolInterface
// (the heap registry), LocateProtocol (the communication protocol at
// ready-to-boot) and CloseEvent (the S3-save destructor).
const std::set<std::string>& WarningServices() {
  static const std::set<std::string> services = {"CreateEventEx", "InstallProtocolInterface", "LocateProtocol",
                                                 "CloseEvent"};
  return services;
}

bool Sweep(const std::vector<Target>& targets, const Options& options, std::string* error) {
  if (options.jobs > 1) return SweepInWorkers(targets, options, error);
  Enumerate(targets, [](size_t) { return true; }, [&](const RunReport& r) {
    if (options.on_run) options.on_run(r);
  });
  return true;
}

}  // namespace sweep
