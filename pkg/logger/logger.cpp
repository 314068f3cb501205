/*
 * Turns one logging call's argument list into a JSON line and appends it to a rotating log file.
 * FormatLine chooses between a message with attributes and a single rendered message. It uses
 * Arg::AppendJSON for attribute values and Arg::Render for the pieces of a rendered message.
 * Logger keeps the writer and the minimum level in a shared Sink, so copies of a Logger write to
 * the same file with the same threshold. New builds the file path and rotation limits from the
 * settings and picks the minimum level.
 */
#include "pkg/logger/logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "base/gojson.h"
#include "nexmesh2/mlog/rotating_writer.h"

namespace pkg::logger {

namespace {
const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a Level value outside the four enumerators, such as one cast from an int.
  return "INFO";
}

std::string NowText() {
  // Truncated to milliseconds, so the time text carries no sub-millisecond part.
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return base::gojson::FormatRFC3339Nano(base::gojson::Time::FromSystem(now));
}
}  // namespace

std::string Arg::Render() const {
  switch (kind_) {
    case Kind::Text:
      return text_;
    case Kind::Error:
      // An error that tests false renders as "<nil>".
      return err_ ? err_.Message() : "<nil>";
    case Kind::Int:
      // The "=" prefix marks non-text values inside a rendered message: 5 becomes "=5" and false
      // becomes "=false".
      return "=" + std::to_string(i_);
    case Kind::Uint:
      return "=" + std::to_string(u_);
    case Kind::Float:
      return fmt::format("={}", f_);
    case Kind::Bool:
      return b_ ? "=true" : "=false";
    case Kind::Json:
      // dump(-1) gives compact JSON. The replace handler substitutes invalid UTF-8 in strings
      // instead of throwing.
      return "=" + json_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return "";
}

void Arg::AppendJSON(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      base::gojson::AppendString(out, text_);
      return;
    case Kind::Error:
      if (err_) {
        base::gojson::AppendString(out, err_.Message());
      } else {
        // An error that tests false becomes JSON null here, unlike Render's "<nil>".
        out += "null";
      }
      return;
    case Kind::Int:
      out += std::to_string(i_);
      return;
    case Kind::Uint:
      out += std::to_string(u_);
      return;
    case Kind::Float:
      base::gojson::AppendFloat(out, f_);
      return;
    case Kind::Bool:
      out += b_ ? "true" : "false";
      return;
    case Kind::Json:
      out += json_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

std::string FormatLine(const std::string& time, Level level, const std::vector<Arg>& args) {
  if (args.empty()) return "";
  std::string out = "{\"time\":";
  base::gojson::AppendString(out, time);
  out += ",\"level\":\"";
  out += LevelName(level);
  out += "\",\"msg\":";
  // Pairing applies only when the first argument is text and at least one more follows. A lone
  // text, or a non-text first argument, goes to the rendered branch.
  if (args[0].IsText() && args.size() > 1) {
    base::gojson::AppendString(out, args[0].Text());
    const size_t n = args.size() - 1;
    // i counts positions among the arguments after the message. For {"x","k",1,"y"}, n is 3. At i
    // 0, "k" is text with a value after it, giving "k":1, and i becomes 2. At i 2, "y" has no
    // follower, giving "arg2":"y".
    for (size_t i = 0; i < n;) {
      const Arg& cur = args[i + 1];
      out += ',';
      if (i + 1 < n && cur.IsText()) {
        base::gojson::AppendString(out, cur.Text());
        out += ':';
        args[i + 2].AppendJSON(out);
        i += 2;
      } else {
        // The generated key uses the zero-based position after the message, so a given slot always
        // gets the same name.
        base::gojson::AppendString(out, "arg" + std::to_string(i));
        out += ':';
        cur.AppendJSON(out);
        i += 1;
      }
    }
  } else {
    std::string msg;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) msg += ' ';
      msg += args[i].Render();
    }
    base::gojson::AppendString(out, msg);
  }
  out += '}';
  return out;
}

Logger::Logger(std::shared_ptr<nexmesh2::mlog::RotatingWriter> writer, Level minimum)
    : logger(std::make_shared<Sink>(Sink{std::move(writer), minimum})) {}

void Logger::Log(Level level, std::vector<Arg> args) {
  // Levels compare by their numeric values, from Debug -4 up to Error 8. An empty argument list
  // writes nothing, consistent with FormatLine's empty result.
  if (args.empty() || static_cast<int>(level) < static_cast<int>(logger->minimum)) return;
  std::string line = FormatLine(NowText(), level, args);
  line += '\n';
  (void)logger->writer->Write(line);
}

void Logger::FatalV(std::vector<Arg> args) {
  Log(Level::Error, std::move(args));
  std::exit(1);
}

Logger New(const Settings* cfg, const std::string& name) {
  if (cfg == nullptr) {
    std::fputs("config is nil\n", stderr);
    std::exit(1);
  }
  std::error_code ec;
  std::filesystem::create_directories(cfg->LogPath, ec);  // a failure shows at the first write
  // Only the last path element of name is used, so "app/api" writes "<log_path>/api.log".
  const std::string base = std::filesystem::path(name).filename().string();
  const std::string path = cfg->LogPath + "/" + base + ".log";
  nexmesh2::mlog::RotatingWriterOptions opts;
  // Rotation happens at 20 MiB, keeping at most ten backups for at most ten days.
  opts.max_size = 20ull * 1024 * 1024;
  opts.max_backups = 10;
  opts.max_age = std::chrono::hours(24 * 10);
  // Error lines are written either way; the lower levels are written only with LogEnable set.
  return Logger(nexmesh2::mlog::RotatingWriter::Shared(path, opts),
                cfg->LogEnable ? Level::Debug : Level::Error);
}

}  // namespace pkg::logger
