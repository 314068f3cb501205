/*
 * Loggers share an immutable LoggerState. Named, With and WithOptions copy it, edit the copy and
 * wrap it in a new logger, which leaves older loggers unchanged. Options are deferred edits
 * applied in the order given, and Emit is the single write path that also enforces panic and
 * fatal.
 */
#include "libp2p/logging/logger.h"

#include <cstdlib>

namespace libp2p::logging {
namespace detail {

void Emit(const LoggerState& s, logging::Level lvl, std::string_view msg,
          const SourceLocation& loc, std::span<const Field> fields) {
  Entry e;
  e.level = lvl;
  e.time = s.clock ? s.clock() : std::chrono::system_clock::now();
  e.logger_name = s.name;
  e.message = msg;
  if (s.add_caller) e.caller = loc;
  // Context fields from With and AddFields and the call's own fields reach the core as separate
  // spans.
  s.core->Write(e, s.context, fields);
  if (lvl == Level::Panic) throw PanicError(std::string(msg));
  if (lvl == Level::Fatal) {
    // _Exit skips destructors and atexit handlers, so the core is synced first or buffered lines
    // could be lost.
    s.core->Sync();
    std::_Exit(1);
  }
}

}  // namespace detail

Option WithCaller(bool on) {
  return Option([on](detail::LoggerState& s) { s.add_caller = on; });
}

Option AddFields(std::vector<Field> fields) {
  return Option([fields = std::move(fields)](detail::LoggerState& s) {
    s.context.insert(s.context.end(), fields.begin(), fields.end());
  });
}

Option IncreaseLevel(logging::Level l) {
  // Each call stacks another filter over the current core, so the inner core's own levels still
  // apply.
  return Option([l](detail::LoggerState& s) { s.core = NewLevelFilter(s.core, l); });
}

Option WithClock(ClockFunc clock) {
  return Option([clock = std::move(clock)](detail::LoggerState& s) { s.clock = clock; });
}

Option WrapCore(std::function<std::shared_ptr<Core>(std::shared_ptr<Core>)> wrap) {
  return Option([wrap = std::move(wrap)](detail::LoggerState& s) {
    auto c = wrap(s.core);
    s.core = c ? std::move(c) : NopCore();
  });
}

BaseLogger::BaseLogger() : BaseLogger(NopCore()) {}

BaseLogger::BaseLogger(std::shared_ptr<Core> core, std::vector<Option> opts) {
  auto s = std::make_shared<detail::LoggerState>();
  // A null core becomes one that writes nothing, so later code can call through s_->core without
  // checking; WrapCore keeps the same rule.
  s->core = core ? std::move(core) : NopCore();
  for (const auto& o : opts) o.Apply(*s);
  s_ = std::move(s);
}

logging::Level BaseLogger::Level() const {
  // Levels are tried lowest first: a core enabled from Warn fails Debug and Info and returns Warn.
  for (int l = static_cast<int>(Level::Debug); l <= static_cast<int>(Level::Fatal); ++l) {
    if (s_->core->Enabled(static_cast<logging::Level>(l))) return static_cast<logging::Level>(l);
  }
  return Level::Invalid;
}

BaseLogger BaseLogger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  auto s = std::make_shared<detail::LoggerState>(*s_);
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  return BaseLogger(detail::StatePtr(std::move(s)));
}

BaseLogger BaseLogger::With(std::vector<Field> fields) const {
  if (fields.empty()) return *this;
  auto s = std::make_shared<detail::LoggerState>(*s_);
  s->context.insert(s->context.end(), std::make_move_iterator(fields.begin()),
                    std::make_move_iterator(fields.end()));
  return BaseLogger(detail::StatePtr(std::move(s)));
}

BaseLogger BaseLogger::WithOptions(std::vector<Option> opts) const {
  auto s = std::make_shared<detail::LoggerState>(*s_);
  for (const auto& o : opts) o.Apply(*s);
  return BaseLogger(detail::StatePtr(std::move(s)));
}

Logger BaseLogger::Sugar() const { return Logger(*this); }

}  // namespace libp2p::logging
