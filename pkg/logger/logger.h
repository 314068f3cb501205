// The agent's levelled logger: JSON lines in a rotating file under the
// configured log path.
//
//   log.Info("message");
//   log.Error("failed to close network", "error", err);   // key/value pairs
//   log.Error(err);                                        // message = the error text
//
// Arguments: when the first is a text and more follow, it is the message and
// the rest pair up into attributes: a text followed by a value is key and
// value; any other argument, or a lone last one, becomes "arg<position>".
// Otherwise the whole list is rendered as one message: texts as they are,
// errors as their text, other values as "=" and their text, joined by blanks.
//
// Line: {"time":RFC 3339 local with fraction,"level":"INFO","msg":...,attrs}.
// Minimum level: debug when log_enable is set, error otherwise. Fatal writes
// at error level, then ends the process with status 1.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace nexmesh2::mlog {
class RotatingWriter;
}

namespace pkg::logger {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One logging argument of any of the kinds the agent passes.
class Arg {
 public:
  enum class Kind { Text, Error, Int, Uint, Float, Bool, Json };

  Arg(const char* s) : kind_(Kind::Text), text_(s != nullptr ? s : "") {}  // NOLINT
  Arg(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}           // NOLINT
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}                 // NOLINT
  Arg(base::Error e) : kind_(Kind::Error), err_(std::move(e)) {}           // NOLINT
  Arg(bool b) : kind_(Kind::Bool), b_(b) {}                                // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Arg(T v)
      : kind_(Kind::Int), i_(v) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Arg(T v)
      : kind_(Kind::Uint), u_(v) {}  // NOLINT
  template <class T>
  requires std::is_floating_point_v<T> Arg(T v)
      : kind_(Kind::Float), f_(static_cast<double>(v)) {}            // NOLINT
  Arg(nlohmann::json j) : kind_(Kind::Json), json_(std::move(j)) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::Text; }
  const std::string& Text() const { return text_; }
  // The value as a piece of a rendered message.
  std::string Render() const;
  // The value as JSON text.
  void AppendJSON(std::string& out) const;

 private:
  Kind kind_;
  std::string text_;
  base::Error err_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  nlohmann::json json_;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Log(Level level, std::vector<Arg> args) = 0;
  virtual void FatalV(std::vector<Arg> args) = 0;

  template <class... A>
  void Debug(A&&... a) {
    Log(Level::Debug, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Info(A&&... a) {
    Log(Level::Info, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Warn(A&&... a) {
    Log(Level::Warn, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  void Error(A&&... a) {
    Log(Level::Error, {Arg(std::forward<A>(a))...});
  }
  template <class... A>
  [[noreturn]] void Fatal(A&&... a) {
    FatalV({Arg(std::forward<A>(a))...});
    std::abort();  // FatalV does not return
  }
};

// The JSON line (without the line break) for one call, or empty when args is
// empty. `time` is the RFC 3339 text of the record's time.
std::string FormatLine(const std::string& time, Level level, const std::vector<Arg>& args);

class Logger : public Interface {
 public:
  Logger(std::shared_ptr<nexmesh2::mlog::RotatingWriter> writer, Level minimum);
  void Log(Level level, std::vector<Arg> args) override;
  [[noreturn]] void FatalV(std::vector<Arg> args) override;

 private:
  struct Sink {
    std::shared_ptr<nexmesh2::mlog::RotatingWriter> writer;
    Level minimum;
  };
  std::shared_ptr<Sink> logger;
};

// What the logger takes of the agent's configuration (its log_path and
// log_enable), as a value: the logger sits below the configuration file.
struct Settings {
  std::string LogPath;
  bool LogEnable = false;
};

// The agent logger for cfg: file "<log_path>/<last element of name>.log".
// A null cfg ends the process with "config is nil".
Logger New(const Settings* cfg, const std::string& name);

}  // namespace pkg::logger
