/*
 * Holds a process-wide registry of per-name level cells and one replaceable primary core. A
 * subsystem logger's core checks each entry against its name's shared atomic cell, then forwards
 * it to whatever primary core is current at that moment. As a result SetLogLevel and
 * SetPrimaryCore reach loggers already made. Separate mutexes guard the level map and the primary
 * pointer.
 */
#include "libp2p/logging/subsystem.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>


namespace libp2p::logging {
namespace {

using LevelCell = std::atomic<int8_t>;

struct Registry {
  std::mutex mu;
  logging::Level default_level = Level::Error;
  std::map<std::string, std::shared_ptr<LevelCell>, std::less<>> levels;
  std::mutex primary_mu;  // a plain lock: cheap here, and clean under TSan
  std::shared_ptr<Core> primary;

  Registry() {
    // Console lines on standard error until a program installs its own core.
    primary = NewIoCore(NewConsoleEncoder(EncoderConfig{}), StderrSyncer(), Level::Debug);
  }

  // Requires mu to be held. A name seen for the first time gets a cell at the current default,
  // which is how a level set with "*" reaches subsystems made later.
  std::shared_ptr<LevelCell> CellLocked(std::string_view name) {
    auto it = levels.find(name);
    if (it == levels.end()) {
      auto cell = std::make_shared<LevelCell>(static_cast<int8_t>(default_level));
      it = levels.emplace(std::string(name), std::move(cell)).first;
    }
    return it->second;
  }
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives for the process: loggers may log during exit
  return *r;
}

std::shared_ptr<Core> LoadPrimary() {
  Registry& r = Reg();
  std::shared_ptr<Core> c;
  {
    std::lock_guard lk(r.primary_mu);
    c = r.primary;
  }
  // The copy taken under the lock keeps the core alive for this caller even if it is replaced
  // meanwhile. A null primary reads back as a core that writes nothing.
  return c ? c : NopCore();
}

// Applies the subsystem's level, then whatever primary core is current.
class SubsystemCore final : public Core {
 public:
  explicit SubsystemCore(std::shared_ptr<LevelCell> level) : level_(std::move(level)) {}
  bool Enabled(logging::Level l) const override { return Admits(l) && LoadPrimary()->Enabled(l); }
  void Write(const Entry& e, std::span<const Field> ctx, std::span<const Field> fields) override {
    if (Admits(e.level)) LoadPrimary()->Write(e, ctx, fields);
  }
  void Sync() override { LoadPrimary()->Sync(); }

 private:
  bool Admits(logging::Level l) const {
    // Levels compare numerically: a cell at Error (2) admits Error and above but drops Warn (1).
    return static_cast<int8_t>(l) >= level_->load(std::memory_order_relaxed);
  }
  const std::shared_ptr<LevelCell> level_;
};

}  // namespace

Logger Subsystem(std::string_view name) {
  std::shared_ptr<LevelCell> cell;
  {
    Registry& r = Reg();
    std::lock_guard lk(r.mu);
    cell = r.CellLocked(name);
  }
  // Naming puts the subsystem name on each entry, and callers are recorded.
  return Logger(BaseLogger(std::make_shared<SubsystemCore>(std::move(cell)), {WithCaller(true)})
                    .Named(name));
}

void SetPrimaryCore(std::shared_ptr<Core> core) {
  Registry& r = Reg();
  std::lock_guard lk(r.primary_mu);
  r.primary.swap(core);  // the old core is released after the lock
}

std::shared_ptr<Core> PrimaryCore() { return LoadPrimary(); }

base::Error SetLogLevel(std::string_view name, std::string_view level) {
  auto lvl = ParseLevel(level);
  if (!lvl.ok()) return lvl.error();
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  if (name == "*") {
    r.default_level = *lvl;
    // Existing cells are overwritten too, so "*" replaces earlier per-name settings.
    for (auto& [n, cell] : r.levels) cell->store(static_cast<int8_t>(*lvl), std::memory_order_relaxed);
    return {};
  }
  r.CellLocked(name)->store(static_cast<int8_t>(*lvl), std::memory_order_relaxed);
  return {};
}

logging::Level GetLogLevel(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.levels.find(name);
  // A name never made or set reports the default without creating a cell.
  if (it == r.levels.end()) return r.default_level;
  return static_cast<logging::Level>(it->second->load(std::memory_order_relaxed));
}

}  // namespace libp2p::logging
