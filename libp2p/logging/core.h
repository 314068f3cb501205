// Logging cores: where entries go and in what form.
//
// A core is an encoder, an output and a minimum level, or a tee of several
// cores. Loggers (logger.h) build entries and hand them to their core, with
// the logger's context fields and the entry's own fields.
//
// Line forms (one entry, one line ended by "\n"):
//   console: time \t LEVEL \t name \t caller \t message [\t {fields}]
//            (name and caller only when present)
//   JSON:    {"L":"LEVEL","T":"time","N":"name","C":"caller","M":"message",<fields>}
// Time is local, "2006-01-02 15:04:05"; caller is "dir/file.cpp:line".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/logging/field.h"
#include "libp2p/logging/level.h"

namespace libp2p::logging {

// Where a logging call is written. Operations take it as default arguments
// __builtin_FILE() and __builtin_LINE(), which both GCC and clang evaluate
// at the call.
struct SourceLocation {
  const char* file = "";
  uint32_t line = 0;
};

struct Entry {
  logging::Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;
  std::string_view message;
  std::optional<SourceLocation> caller;  // unset when the logger records none
};

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(logging::Level l) const = 0;
  // Writes e when this core admits its level (and nothing otherwise).
  // context holds the logger's fields, fields the entry's own.
  virtual void Write(const Entry& e, std::span<const Field> context, std::span<const Field> fields) = 0;
  virtual void Sync() = 0;
};

// A core that writes nothing.
std::shared_ptr<Core> NopCore();
// Hands every entry to each member whose level admits it; nulls are dropped.
std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores);
// Admits only levels at or above min that inner also admits.
std::shared_ptr<Core> NewLevelFilter(std::shared_ptr<Core> inner, logging::Level min);

// Where encoded lines go. Each Write is one complete line.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual base::Error Write(std::string_view line) = 0;
  virtual base::Error Sync() = 0;
};

// Standard output (fd 1) or standard error (fd 2); writes to one descriptor
// are serialised process-wide.
std::shared_ptr<WriteSyncer> StdoutSyncer();
std::shared_ptr<WriteSyncer> StderrSyncer();

struct EncoderConfig {
  std::string message_key = "M";
  std::string level_key = "L";
  std::string time_key = "T";
  std::string name_key = "N";
  std::string caller_key = "C";  // empty: the caller is never written
  std::string stacktrace_key = "S";
  bool color = false;  // level names in terminal colours
  std::string line_ending = "\n";
  std::string console_separator = "\t";
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void EncodeEntry(std::string& out, const Entry& e, std::span<const Field> context,
                           std::span<const Field> fields) const = 0;
};

std::shared_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg);
std::shared_ptr<Encoder> NewJSONEncoder(EncoderConfig cfg);

// Encoder, output and minimum level. A failed write is reported on standard
// error and not to the code that logged.
std::shared_ptr<Core> NewIoCore(std::shared_ptr<Encoder> enc, std::shared_ptr<WriteSyncer> out,
                                logging::Level min);

// "2006-01-02 15:04:05" in the local time zone.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The source file with its immediate directory, a colon and the line.
std::string ShortCaller(const SourceLocation& loc);

}  // namespace libp2p::logging
