// Named, levelled, structured loggers.
//
// BaseLogger takes a message and typed fields; Logger (the sugared form)
// adds printf-style, print-style and key-value operations:
//
//   log.Info("connected ", n, " peers");                  // operands joined
//   log.Infof("local peer ID: {}", id);                   // fmt format
//   log.Infoln("a", "b");                                 // blanks between
//   log.Infow("stream opened", "peer", id, "n", 3);       // fields
//
// Message operands are joined as Go's Sprint does: a blank goes between two
// operands when neither is text. Every operation records the caller's
// source location (when caller recording is on). Debug..Error operations do
// nothing beyond a level check when their level is off. DPanic only writes;
// Panic throws PanicError after writing; Fatal ends the process with status
// 1 after writing.
//
// Loggers are values: cheap to copy, immutable, safe to share between
// threads. Named, With and WithOptions return new loggers.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libp2p/logging/core.h"
#include "libp2p/logging/field.h"
#include "libp2p/logging/level.h"

namespace libp2p::logging {

class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

namespace detail {

struct LoggerState {
  std::shared_ptr<Core> core;
  std::string name;
  std::vector<Field> context;
  bool add_caller = false;
  ClockFunc clock;  // system clock when empty
};

using StatePtr = std::shared_ptr<const LoggerState>;

// Writes one entry (after the caller's level check) and carries out the
// panic and fatal levels.
void Emit(const LoggerState& s, logging::Level lvl, std::string_view msg,
          const SourceLocation& loc, std::span<const Field> fields);

inline bool Admits(const LoggerState& s, logging::Level lvl) {
  return lvl >= Level::DPanic || s.core->Enabled(lvl);
}

inline void AppendKV(std::vector<Field>&) {}

template <typename First, typename... Rest>
void AppendKV(std::vector<Field>& out, const First& first, const Rest&... rest);

template <typename K, typename V, typename... Rest>
void AppendPair(std::vector<Field>& out, const K& k, const V& v, const Rest&... rest) {
  out.push_back(Any(std::string(std::string_view(k)), v));
  AppendKV(out, rest...);
}

template <typename First, typename... Rest>
void AppendKV(std::vector<Field>& out, const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<First, Field>) {
    out.push_back(first);
    AppendKV(out, rest...);
  } else if constexpr (std::is_same_v<First, std::vector<Field>>) {
    out.insert(out.end(), first.begin(), first.end());
    AppendKV(out, rest...);
  } else {
    static_assert(StringLike<First>, "a key of key-value pairs must be text");
    static_assert(sizeof...(Rest) > 0, "a key without a value");
    if constexpr (sizeof...(Rest) > 0) AppendPair(out, first, rest...);
  }
}

}  // namespace detail

// One message operand of the print-style operations, captured together
// with the location of the call.
class Operand {
 public:
  template <typename T>
  Operand(const T& v, const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE())  // NOLINT
      : ptr_(&v), append_(&AppendFn<T>), is_text_(detail::kIsTextOperand<T>), loc_{file, line} {}

  void AppendTo(std::string& out) const { append_(out, ptr_); }
  bool IsText() const { return is_text_; }
  const SourceLocation& Location() const { return loc_; }

 private:
  template <typename T>
  static void AppendFn(std::string& out, const void* p) {
    detail::AppendText(out, *static_cast<const T*>(p));
  }
  const void* ptr_;
  void (*append_)(std::string&, const void*);
  bool is_text_;
  SourceLocation loc_;
};

// A message text with the location of the call.
class MessageAt {
 public:
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  MessageAt(const S& s, const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE())  // NOLINT
      : text_(s), loc_{file, line} {}
  std::string_view Text() const { return text_; }
  const SourceLocation& Location() const { return loc_; }

 private:
  std::string_view text_;
  SourceLocation loc_;
};

// A level with the location of the call (first argument of Log*).
class LevelAt {
 public:
  LevelAt(logging::Level l, const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE())  // NOLINT
      : level_(l), loc_{file, line} {}
  logging::Level Get() const { return level_; }
  const SourceLocation& Location() const { return loc_; }

 private:
  logging::Level level_;
  SourceLocation loc_;
};

// A format text (checked at compile time, or fmt::runtime(s)) with the
// location of the call.
template <typename... Args>
class FormatAt {
 public:
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE())  // NOLINT
      : fmt_(s), loc_{file, line} {}
  FormatAt(fmt::basic_runtime<char> s, const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE())  // NOLINT
      : fmt_(s), loc_{file, line} {}
  fmt::format_string<Args...> Get() const { return fmt_; }
  const SourceLocation& Location() const { return loc_; }

 private:
  fmt::format_string<Args...> fmt_;
  SourceLocation loc_;
};

class Option {
 public:
  explicit Option(std::function<void(detail::LoggerState&)> f) : f_(std::move(f)) {}
  void Apply(detail::LoggerState& s) const { f_(s); }

 private:
  std::function<void(detail::LoggerState&)> f_;
};

// Caller recording on or off.
Option WithCaller(bool on);
// Context fields added to every entry.
Option AddFields(std::vector<Field> fields);
// Raises the logger's minimum level (never lowers it below the core's).
Option IncreaseLevel(logging::Level l);
// The time source of entries.
Option WithClock(ClockFunc clock);
// Replaces the core with wrap(core).
Option WrapCore(std::function<std::shared_ptr<Core>(std::shared_ptr<Core>)> wrap);

class Logger;

// The logger without the convenience operations: a message and typed fields.
class BaseLogger {
 public:
  // Writes nothing.
  BaseLogger();
  BaseLogger(std::shared_ptr<Core> core, std::vector<Option> opts = {});

#define MLOG_BASE_OP(NAME, LVL)                                 \
  template <typename... Fs>                                     \
  void NAME(MessageAt msg, const Fs&... fields) const {         \
    Log(LevelAt(LVL, msg.Location().file, msg.Location().line), msg.Text(), fields...);   \
  }
  MLOG_BASE_OP(Debug, Level::Debug)
  MLOG_BASE_OP(Info, Level::Info)
  MLOG_BASE_OP(Warn, Level::Warn)
  MLOG_BASE_OP(Error, Level::Error)
  MLOG_BASE_OP(DPanic, Level::DPanic)
  MLOG_BASE_OP(Panic, Level::Panic)
  MLOG_BASE_OP(Fatal, Level::Fatal)
#undef MLOG_BASE_OP

  template <typename... Fs>
  void Log(LevelAt lvl, std::string_view msg, const Fs&... fields) const {
    static_assert((std::is_same_v<Fs, Field> && ...), "BaseLogger takes Field values");
    if (!detail::Admits(*s_, lvl.Get())) return;
    const Field list[] = {fields..., Field("", "")};
    detail::Emit(*s_, lvl.Get(), msg, lvl.Location(), std::span<const Field>(list, sizeof...(Fs)));
  }

  bool Enabled(logging::Level l) const { return s_->core->Enabled(l); }
  logging::Level Level() const;
  BaseLogger Named(std::string_view name) const;
  BaseLogger With(std::vector<Field> fields) const;
  BaseLogger WithOptions(std::vector<Option> opts) const;
  Logger Sugar() const;
  const std::shared_ptr<Core>& GetCore() const { return s_->core; }
  const std::string& Name() const { return s_->name; }
  void Sync() const { s_->core->Sync(); }

 private:
  friend class Logger;
  explicit BaseLogger(detail::StatePtr s) : s_(std::move(s)) {}
  detail::StatePtr s_;
};

// The daemon's logger (sugared).
class Logger {
 public:
  // Writes nothing.
  Logger() = default;
  explicit Logger(BaseLogger base) : base_(std::move(base)) {}

#define MLOG_SUGAR_OPS(NAME, LVL)                                                  \
  template <typename... A>                                                         \
  void NAME(Operand first, const A&... rest) const {                               \
    Print(LVL, first, rest...);                                                    \
  }                                                                                \
  template <typename... A>                                                         \
  void NAME##f(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {        \
    Printf(LVL, f.Location(), f.Get(), std::forward<A>(args)...);                  \
  }                                                                                \
  template <typename... A>                                                         \
  void NAME##ln(Operand first, const A&... rest) const {                           \
    Println(LVL, first, rest...);                                                  \
  }                                                                                \
  template <typename... KV>                                                        \
  void NAME##w(MessageAt msg, const KV&... kvs) const {                            \
    Printw(LVL, msg.Location(), msg.Text(), kvs...);                               \
  }
  MLOG_SUGAR_OPS(Debug, Level::Debug)
  MLOG_SUGAR_OPS(Info, Level::Info)
  MLOG_SUGAR_OPS(Warn, Level::Warn)
  MLOG_SUGAR_OPS(Error, Level::Error)
  MLOG_SUGAR_OPS(DPanic, Level::DPanic)
  MLOG_SUGAR_OPS(Panic, Level::Panic)
  MLOG_SUGAR_OPS(Fatal, Level::Fatal)
#undef MLOG_SUGAR_OPS

  template <typename First, typename... A>
  void Log(LevelAt lvl, const First& first, const A&... rest) const {
    Print(lvl.Get(), Operand(first, lvl.Location().file, lvl.Location().line), rest...);
  }
  template <typename... A>
  void Logf(LevelAt lvl, fmt::format_string<A...> f, A&&... args) const {
    Printf(lvl.Get(), lvl.Location(), f, std::forward<A>(args)...);
  }
  template <typename First, typename... A>
  void Logln(LevelAt lvl, const First& first, const A&... rest) const {
    Println(lvl.Get(), Operand(first, lvl.Location().file, lvl.Location().line), rest...);
  }
  template <typename... KV>
  void Logw(LevelAt lvl, std::string_view msg, const KV&... kvs) const {
    Printw(lvl.Get(), lvl.Location(), msg, kvs...);
  }

  // The lowest enabled level; Level::Invalid when none is.
  logging::Level Level() const { return base_.Level(); }
  bool Enabled(logging::Level l) const { return base_.Enabled(l); }
  // A child named "<parent>.<name>" (or name alone when the parent has none).
  Logger Named(std::string_view name) const { return Logger(base_.Named(name)); }
  // A child with added fields, given as Field values or key-value pairs.
  template <typename... KV>
  Logger With(const KV&... kvs) const {
    std::vector<Field> f;
    detail::AppendKV(f, kvs...);
    return Logger(base_.With(std::move(f)));
  }
  template <typename... KV>
  Logger WithLazy(const KV&... kvs) const {
    return With(kvs...);
  }
  template <typename... O>
  Logger WithOptions(const O&... opts) const {
    return Logger(base_.WithOptions(std::vector<Option>{opts...}));
  }
  const BaseLogger& Desugar() const { return base_; }
  const std::string& Name() const { return base_.Name(); }
  void Sync() const { base_.Sync(); }

 private:
  template <typename... A>
  void Print(logging::Level lvl, const Operand& first, const A&... rest) const {
    const auto& s = *base_.s_;
    if (!detail::Admits(s, lvl)) return;
    std::string msg;
    first.AppendTo(msg);
    bool prev_text = first.IsText();
    auto add = [&](const auto& v) {
      const bool text = detail::kIsTextOperand<decltype(v)>;
      if (!prev_text && !text) msg.push_back(' ');
      detail::AppendText(msg, v);
      prev_text = text;
    };
    (add(rest), ...);
    (void)add;
    detail::Emit(s, lvl, msg, first.Location(), {});
  }

  template <typename... A>
  void Println(logging::Level lvl, const Operand& first, const A&... rest) const {
    const auto& s = *base_.s_;
    if (!detail::Admits(s, lvl)) return;
    std::string msg;
    first.AppendTo(msg);
    ((msg.push_back(' '), detail::AppendText(msg, rest)), ...);
    detail::Emit(s, lvl, msg, first.Location(), {});
  }

  template <typename... A>
  void Printf(logging::Level lvl, const SourceLocation& loc, fmt::format_string<A...> f,
              A&&... args) const {
    const auto& s = *base_.s_;
    if (!detail::Admits(s, lvl)) return;
    const std::string msg = fmt::format(f, std::forward<A>(args)...);
    detail::Emit(s, lvl, msg, loc, {});
  }

  template <typename... KV>
  void Printw(logging::Level lvl, const SourceLocation& loc, std::string_view msg,
              const KV&... kvs) const {
    const auto& s = *base_.s_;
    if (!detail::Admits(s, lvl)) return;
    std::vector<Field> f;
    detail::AppendKV(f, kvs...);
    detail::Emit(s, lvl, msg, loc, f);
  }

  BaseLogger base_;
};

}  // namespace libp2p::logging
