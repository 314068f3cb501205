/*
 * Implements the cores, encoders and descriptor outputs declared in core.h. An entry enters
 * through a Core's Write: a Tee hands it to each member, a LevelFilter passes it on to an inner
 * core only at or above its level, and an IoCore turns it into one text line with an Encoder and
 * gives that line to a WriteSyncer in a single call. FdSyncer holds a mutex for the whole of each
 * line, and the stdout and stderr syncers are function-local statics, so every caller shares the
 * same two objects. Write and sync failures are written to the stderr syncer and are never
 * returned to the code that logged.
 */
#include "libp2p/logging/core.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>


namespace libp2p::logging {
namespace {

// Reports every level as disabled, and its Write and Sync do nothing.
class Nop final : public Core {
 public:
  bool Enabled(logging::Level) const override { return false; }
  void Write(const Entry&, std::span<const Field>, std::span<const Field>) override {}
  void Sync() override {}
};

class Tee final : public Core {
 public:
  explicit Tee(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}
  // Admits a level when at least one member admits it.
  bool Enabled(logging::Level l) const override {
    for (const auto& c : cores_) {
      if (c->Enabled(l)) return true;
    }
    return false;
  }
  void Write(const Entry& e, std::span<const Field> ctx, std::span<const Field> fields) override {
    // Every member gets every entry; each member's own Write is left to drop levels it does not
    // admit.
    for (const auto& c : cores_) c->Write(e, ctx, fields);
  }
  void Sync() override {
    for (const auto& c : cores_) c->Sync();
  }

 private:
  // Holds no nulls when built through NewTee, which erases them first.
  const std::vector<std::shared_ptr<Core>> cores_;
};

class LevelFilter final : public Core {
 public:
  LevelFilter(std::shared_ptr<Core> inner, logging::Level min) : inner_(std::move(inner)), min_(min) {}
  // Both conditions must hold, so the filter can only narrow what inner admits: with min Warn and
  // an inner that admits Info and above, Info is rejected and Error is admitted.
  bool Enabled(logging::Level l) const override { return l >= min_ && inner_->Enabled(l); }
  void Write(const Entry& e, std::span<const Field> ctx, std::span<const Field> fields) override {
    // Only min_ is checked here; inner's own Write rejects the levels it does not admit.
    if (e.level >= min_) inner_->Write(e, ctx, fields);
  }
  void Sync() override { inner_->Sync(); }

 private:
  const std::shared_ptr<Core> inner_;
  const logging::Level min_;
};

class FdSyncer final : public WriteSyncer {
 public:
  explicit FdSyncer(int fd) : fd_(fd) {}
  // The lock is held across the whole loop so that a line from another thread cannot land in the
  // middle of this one. write may accept fewer bytes than asked, so the loop resends the rest: for
  // a 300-byte line where the first call returns 200, the next call sends the last 100. EINTR
  // retries the same bytes; any other error ends the line and carries the descriptor and strerror
  // text.
  base::Error Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write fd {}: {}", fd_, std::strerror(errno));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Terminals and pipes have nothing to flush; fsync would only fail.
  base::Error Sync() override { return {}; }

 private:
  const int fd_;
  // Serialises the writes made through this one syncer.
  std::mutex mu_;
};

class IoCore final : public Core {
 public:
  IoCore(std::shared_ptr<Encoder> enc, std::shared_ptr<WriteSyncer> out, logging::Level min)
      : enc_(std::move(enc)), out_(std::move(out)), min_(min) {}
  bool Enabled(logging::Level l) const override { return l >= min_; }
  // The line is encoded in full before output, so each entry reaches the syncer as exactly one
  // Write call. A failed write is reported and the Sync that high levels would trigger is skipped.
  void Write(const Entry& e, std::span<const Field> ctx, std::span<const Field> fields) override {
    if (e.level < min_) return;
    std::string line;
    line.reserve(256);
    enc_->EncodeEntry(line, e, ctx, fields);
    if (auto err = out_->Write(line)) {
      ReportError(e, "write error", err);
      return;
    }
    // Entries above error may end the process; get them out first.
    if (e.level > Level::Error) Sync();
  }
  // With no entry at hand, the sync error is stamped with the current time; the result of the
  // stderr write is dropped because there is nowhere further to report it.
  void Sync() override {
    if (auto err = out_->Sync()) {
      std::string msg = FormatTime(std::chrono::system_clock::now()) + " sync error: " + err.Message() + "\n";
      (void)StderrSyncer()->Write(msg);
    }
  }

 private:
  // Stamps the report with the entry's own time, not the time of the failure.
  static void ReportError(const Entry& e, std::string_view what, const base::Error& err) {
    std::string msg = FormatTime(e.time);
    msg += " ";
    msg += what;
    msg += ": ";
    msg += err.Message();
    msg += "\n";
    (void)StderrSyncer()->Write(msg);
  }

  const std::shared_ptr<Encoder> enc_;
  const std::shared_ptr<WriteSyncer> out_;
  const logging::Level min_;
};

// Picks the coloured or the plain capital level name according to the config.
std::string_view LevelText(const EncoderConfig& c, logging::Level l) {
  return c.color ? CapitalColorName(l) : CapitalName(l);
}

// first is shared with the caller, so the context fields and then the entry's fields join into one
// comma-separated member list. Values are already JSON and are appended verbatim, and a key
// present in both spans is written twice.
void AppendFieldsJSON(std::string& out, std::span<const Field> fields, bool& first) {
  for (const Field& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, f.Key());
    out.push_back(':');
    out += f.JSON();
  }
}

class ConsoleEncoder final : public Encoder {
 public:
  explicit ConsoleEncoder(EncoderConfig cfg) : c_(std::move(cfg)) {}
  // elem puts the separator before every element but the first. An empty config key drops its
  // element even though console lines print no keys, and name and caller are also dropped when the
  // entry has none. With default keys, an entry with message hi and one field n=1 becomes time,
  // tab, level, tab, hi, tab, {"n":1} and a newline.
  void EncodeEntry(std::string& out, const Entry& e, std::span<const Field> ctx,
                   std::span<const Field> fields) const override {
    bool any = false;
    auto elem = [&](std::string_view v) {
      if (any) out += c_.console_separator;
      any = true;
      out += v;
    };
    if (!c_.time_key.empty()) elem(FormatTime(e.time));
    if (!c_.level_key.empty()) elem(LevelText(c_, e.level));
    if (!c_.name_key.empty() && !e.logger_name.empty()) elem(e.logger_name);
    if (!c_.caller_key.empty() && e.caller) elem(ShortCaller(*e.caller));
    if (!c_.message_key.empty()) elem(e.message);
    if (!ctx.empty() || !fields.empty()) {
      out += c_.console_separator;
      out.push_back('{');
      bool first = true;
      AppendFieldsJSON(out, ctx, first);
      AppendFieldsJSON(out, fields, first);
      out.push_back('}');
    }
    out += c_.line_ending;
  }

 private:
  const EncoderConfig c_;
};

class JSONEncoder final : public Encoder {
 public:
  explicit JSONEncoder(EncoderConfig cfg) : c_(std::move(cfg)) {}
  // key writes a comma before every member but the first, and first then continues into
  // AppendFieldsJSON so the fields become members of the same object. Members come in the order
  // level, time, name, caller, message; an entry with every key empty and no fields encodes as {}.
  void EncodeEntry(std::string& out, const Entry& e, std::span<const Field> ctx,
                   std::span<const Field> fields) const override {
    out.push_back('{');
    bool first = true;
    auto key = [&](const std::string& k) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, k);
      out.push_back(':');
    };
    if (!c_.level_key.empty()) {
      key(c_.level_key);
      AppendJSONString(out, LevelText(c_, e.level));
    }
    if (!c_.time_key.empty()) {
      key(c_.time_key);
      AppendJSONString(out, FormatTime(e.time));
    }
    if (!c_.name_key.empty() && !e.logger_name.empty()) {
      key(c_.name_key);
      AppendJSONString(out, e.logger_name);
    }
    if (!c_.caller_key.empty() && e.caller) {
      key(c_.caller_key);
      AppendJSONString(out, ShortCaller(*e.caller));
    }
    if (!c_.message_key.empty()) {
      key(c_.message_key);
      AppendJSONString(out, e.message);
    }
    AppendFieldsJSON(out, ctx, first);
    AppendFieldsJSON(out, fields, first);
    out.push_back('}');
    out += c_.line_ending;
  }

 private:
  const EncoderConfig c_;
};

}  // namespace

// A function-local static, so every call returns the same instance.
std::shared_ptr<Core> NopCore() {
  static const auto nop = std::make_shared<Nop>();
  return nop;
}

// Nulls are erased first; no members left gives the shared no-op core, and exactly one is returned
// unwrapped, so {a, nullptr} yields a itself.
std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores) {
  std::erase(cores, nullptr);
  if (cores.empty()) return NopCore();
  if (cores.size() == 1) return cores.front();
  return std::make_shared<Tee>(std::move(cores));
}

std::shared_ptr<Core> NewLevelFilter(std::shared_ptr<Core> inner, logging::Level min) {
  return std::make_shared<LevelFilter>(std::move(inner), min);
}

// One instance per stream, so its mutex orders all writers that go through it.
std::shared_ptr<WriteSyncer> StdoutSyncer() {
  static const auto out = std::make_shared<FdSyncer>(STDOUT_FILENO);
  return out;
}

std::shared_ptr<WriteSyncer> StderrSyncer() {
  static const auto err = std::make_shared<FdSyncer>(STDERR_FILENO);
  return err;
}

std::shared_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg) {
  return std::make_shared<ConsoleEncoder>(std::move(cfg));
}

std::shared_ptr<Encoder> NewJSONEncoder(EncoderConfig cfg) {
  return std::make_shared<JSONEncoder>(std::move(cfg));
}

std::shared_ptr<Core> NewIoCore(std::shared_ptr<Encoder> enc, std::shared_ptr<WriteSyncer> out,
                                logging::Level min) {
  return std::make_shared<IoCore>(std::move(enc), std::move(out), min);
}

// The time is floored to whole seconds, so 12:00:00.1 and 12:00:00.9 give the same text and the
// second call reuses the cached buffer. The cache is thread_local and needs no lock; tm_year
// counts from 1900 and tm_mon from 0, hence the offsets.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  // localtime_r is not free; lines come in bursts within one second.
  thread_local time_t cached_sec = -1;
  thread_local char cached[64];
  const time_t sec =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  if (sec != cached_sec) {
    struct tm tm {};
    localtime_r(&sec, &tm);
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = sec;
  }
  return cached;
}

std::string ShortCaller(const SourceLocation& loc) {
  std::string_view file = loc.file ? loc.file : "";
  // Keep the file and its immediate directory.
  size_t cut = std::string_view::npos;
  const size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) cut = prev;
  }
  if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
  std::string out(file);
  out.push_back(':');
  out += std::to_string(loc.line);
  return out;
}

}  // namespace libp2p::logging
