// The control-plane client's package logger "zarvex-cli": one JSON object
// per line with the keys "time" (RFC 3339 with nanoseconds), "level",
// "prefix", "file", "line" (the calling source position) and "message".
// It writes to standard output at level INFO until the agent sets its level
// and output (SetLogLevel, SetLogOutput).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nexmesh2::mlog {
class RotatingWriter;
}

namespace hubcli {

enum class LogLevel { DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, OFF = 5 };

// Receives one complete line (with its newline) per entry.
using LogSink = std::function<void(std::string_view line)>;

class ClientLogger {
 public:
  void Debug(std::string_view msg, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) {
    Log(LogLevel::DEBUG, msg, file, line);
  }
  void Info(std::string_view msg, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    Log(LogLevel::INFO, msg, file, line);
  }
  void Warn(std::string_view msg, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    Log(LogLevel::WARN, msg, file, line);
  }
  void Error(std::string_view msg, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) {
    Log(LogLevel::ERROR, msg, file, line);
  }
  void Log(LogLevel level, std::string_view msg, const char* file, int line);
  // The JSON line of one entry, without writing it.
  static std::string Format(LogLevel level, std::string_view msg, const char* file, int line);
};

// The package logger.
ClientLogger& clientLogger();

void SetLogLevel(LogLevel level);
void SetLogOutput(LogSink sink);
void SetLogOutput(std::shared_ptr<nexmesh2::mlog::RotatingWriter> writer);

}  // namespace hubcli
