/*
 * Routes GLib structured log records into support::log. forward_glib installs writer as GLib's
 * writer function, which takes the domain and message from each record's string fields. It writes
 * them at a level mapped from the GLib flags and reports every record as handled, so GLib prints
 * nothing itself.
 */
#include <glib.h>

#include "support/log.hpp"

namespace support::log {
namespace {

Level from_glib(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

GLogWriterOutput writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    // A length of -1 marks a nul-terminated string; any other length is sized binary data and is
    // skipped.
    if (fields[i].length >= 0) continue;  // binary fields carry nothing we print
    auto value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN" && value) domain = value;
    if (key == "MESSAGE" && value) message = value;
  }
  write(from_glib(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib() { g_log_set_writer_func(writer, nullptr, nullptr); }

}  // namespace support::log
