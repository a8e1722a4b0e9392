#pragma once
// One line per event on standard error: time stamp, level, target, message, then name=value
// fields. A filter taken from LARKMOOR_LOG decides which events are written.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// A filter: directives "target=level" or a bare "level", comma-separated; the directive with the
// longest matching "::"-prefix of the target decides.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter fallback();  // lm_desktop=info
  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive enables; for libraries that only know levels.
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> level;  // none: off
  };
  std::vector<Directive> directives_;
};

struct Field {
  template <typename V>
  Field(std::string_view n, const V& v) : name(n), value(render(v)) {}

  std::string name;
  std::string value;

 private:
  static std::string render(std::string_view v) { return std::string(v); }
  static std::string render(const std::string& v) { return v; }
  static std::string render(const char* v) { return v; }
  static std::string render(bool v) { return v ? "true" : "false"; }
  template <std::integral I>
  static std::string render(I v) { return std::to_string(v); }
};

enum class Colour : bool { Off, On };

// Where lines go and in which form.
struct Settings {
  Filter filter = Filter::fallback();
  Colour colour = Colour::On;
};

// Reads LARKMOOR_LOG and NO_COLOR.
Settings from_environment();
// Installs the process-wide output; until then every event is discarded.
void install(Settings settings);
// Lines go to this function instead of standard error (tests).
void capture_into(std::vector<std::string>* lines);
// A copy of the lines captured so far, taken while no thread adds to them (tests).
std::vector<std::string> captured();

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The formatted line without colour, as written (tests and the forwarder use it).
std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields, Colour colour);

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }

// Sends GLib's structured and plain log records (GTK, WebKit, libsecret) through the same filter,
// with their log domain as target.
void forward_glib();

}  // namespace support::log
