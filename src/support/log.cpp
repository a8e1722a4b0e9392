/*
 * Parses filter text into per-target level directives, keeps one process-wide Output holding the
 * installed settings, an stderr spdlog logger and an optional capture list, and formats each event
 * as one text line. Until install runs, settings are empty, so write and enabled drop every event.
 * Each event is first checked against the atomic most_verbose without locking, then under the
 * mutex against the filter. A passing event is formatted and either appended to the capture list,
 * uncoloured, or sent to the logger.
 */
#include "support/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace support::log {
namespace {

// Lower-cases ASCII letters only, so "WARN" gives Warn; "off" returns no level but sets off,
// letting callers tell a deliberate off from an unknown word, which returns nullopt with off
// false.
std::optional<Level> parse_level(std::string_view text, bool& off) {
  off = false;
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  if (lower == "off") off = true;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target must be non-empty and made only of ASCII letters, digits, '_', ':', '-' and '.', so "a
// b=info" fails the whole parse.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Whether `target` lies at or under `prefix` along "::" boundaries.
bool under(std::string_view target, std::string_view prefix) {
  // A directive without a target has an empty prefix and matches every target.
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  // The match must end at a "::" boundary: "app" matches "app" and "app::net" but not
  // "application".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Empty values, and values with a space, control byte, quote, '=', backslash or DEL, are quoted so
// that name=value pairs stay splittable; bytes above 0x7f pass unquoted.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

// Control characters are escaped so that a value from outside cannot forge a log line.
std::string quoted(std::string_view v) {
  if (!needs_quotes(v)) return std::string(v);
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string sanitise_message(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  // Control bytes become a space rather than an escape, so a newline in a message cannot start a
  // second line.
  for (unsigned char c : m) out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  return out;
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The part of now below the whole second: 0.25 s past a second prints ".250000"; gmtime_r makes
  // the time UTC, hence the "Z".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  return buf;
}

struct Output {
  // Guards settings, logger and captured; every reader and writer of those takes it.
  std::mutex mutex;
  // The most verbose level the settings can let through (0: none), read without the lock so that
  // an event of a level nobody writes costs no more than a load.
  std::atomic<std::uint8_t> most_verbose{0};
  std::optional<Settings> settings;  // none: nothing installed, every event discarded
  std::shared_ptr<spdlog::logger> logger;
  // When set, events go into this vector instead of stderr; it is never freed here, so it must
  // outlive its use.
  std::vector<std::string>* captured = nullptr;
};

Output& output() {
  static Output* o = new Output();  // never destroyed: threads may log during exit
  return *o;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Splits on commas, trims spaces and tabs, and skips empty pieces. A piece is a bare level for
// every target or target=level. One bad piece fails the whole parse, as does text with no piece at
// all, such as "" or ",,". "debug,net=off" gives two directives, the second with no level.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      Directive d;
      auto eq = part.find('=');
      bool off = false;
      if (eq == std::string_view::npos) {
        d.level = parse_level(part, off);
        if (!d.level && !off) return std::nullopt;
      } else {
        std::string_view target = trim(part.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        // An "off" directive is kept with no level, so it disables its targets in enabled.
        d.level = parse_level(trim(part.substr(eq + 1)), off);
        if (!d.level && !off) return std::nullopt;
      }
      f.directives_.push_back(std::move(d));
      any = true;
    } else if (comma == std::string_view::npos || !text.empty()) {
      // empty pieces between commas are tolerated
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

// The literal always parses, so the dereference has a value.
Filter Filter::fallback() { return *parse("lm_desktop=info"); }

// Picks the matching directive with the longest target. With "info,app::net=debug", target
// "app::net::tls" at Debug chooses app::net, eight characters beating zero, and passes; "app" at
// Debug falls to the bare info and fails. No match, or an off directive, disables.
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!under(target, d.target)) continue;
    // Later directives of the same length win, as a person reading the value left to right expects.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->level && level <= *best->level;
}

// The most verbose level among the directives, ignoring off ones; none when every directive is
// off.
std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> most;
  for (const auto& d : directives_)
    if (d.level && (!most || *d.level > *most)) most = d.level;
  return most;
}

Settings from_environment() {
  Settings s;
  if (const char* v = std::getenv("LARKMOOR_LOG")) {
    // An unparsable value is ignored, leaving the filter as Settings sets it.
    if (auto f = Filter::parse(v)) s.filter = *f;
  }
  const char* nc = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as unset.
  s.colour = (nc && *nc) ? Colour::Off : Colour::On;
  return s;
}

void install(Settings settings) {
  auto& o = output();
  std::lock_guard lock(o.mutex);
  // Only the first install creates the logger: a bare pattern, no level filtering of its own and a
  // flush after every line. Later calls only replace the settings.
  if (!o.logger) {
    o.logger = std::make_shared<spdlog::logger>("larkmoor", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    o.logger->set_pattern("%v");
    o.logger->set_level(spdlog::level::trace);
    o.logger->flush_on(spdlog::level::trace);
  }
  o.settings = std::move(settings);
  const auto most = o.settings->filter.most_verbose();
  // Zero when every directive is off, so every event then stops at the lock-free check.
  o.most_verbose.store(most ? static_cast<std::uint8_t>(*most) : 0, std::memory_order_relaxed);
}

// Passing nullptr sends events back to stderr.
void capture_into(std::vector<std::string>* lines) {
  auto& o = output();
  std::lock_guard lock(o.mutex);
  o.captured = lines;
}

std::vector<std::string> captured() {
  auto& o = output();
  std::lock_guard lock(o.mutex);
  // Returns a copy taken under the lock, so a reader never sees a vector that a writer is
  // changing.
  return o.captured ? *o.captured : std::vector<std::string>{};
}

bool enabled(std::string_view target, Level level) {
  auto& o = output();
  if (static_cast<std::uint8_t>(level) > o.most_verbose.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(o.mutex);
  return o.settings && o.settings->filter.enabled(target, level);
}

std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields, Colour colour) {
  // With colour off, Info from "app" reads "<timestamp>  INFO app: started port=80": the name is
  // right-aligned to five characters.
  std::string line = timestamp();
  line += ' ';
  std::string_view name = level_name(level);
  std::string padded(5 - std::min<std::size_t>(5, name.size()), ' ');
  padded += name;
  if (colour == Colour::On) {
    const char* code = level == Level::Error  ? "\x1b[31m"
                       : level == Level::Warn ? "\x1b[33m"
                       : level == Level::Info ? "\x1b[32m"
                       : level == Level::Debug ? "\x1b[34m"
                                               : "\x1b[35m";
    line += code + padded + "\x1b[0m " + "\x1b[2m" + std::string(target) + ":\x1b[0m ";
  } else {
    line += padded + ' ' + std::string(target) + ": ";
  }
  line += sanitise_message(message);
  for (const auto& f : fields) {
    line += ' ';
    line += colour == Colour::On ? "\x1b[3m" + f.name + "\x1b[0m" : f.name;
    line += '=';
    line += quoted(f.value);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& o = output();
  if (static_cast<std::uint8_t>(level) > o.most_verbose.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(o.mutex);
  if (!o.settings || !o.settings->filter.enabled(target, level)) return;
  if (o.captured) {
    o.captured->push_back(format(level, target, message, fields, Colour::Off));
    return;
  }
  // Every level goes out through info(): the line already carries its own level text, and the
  // logger filters nothing.
  o.logger->info(format(level, target, message, fields, o.settings->colour));
}

}  // namespace support::log
