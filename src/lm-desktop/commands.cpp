/*
 * Dispatches the page's named commands to the desktop's actions. commands returns a handler that
 * looks the call up in a fixed table and reaches the shell's Desktop state through a weak pointer.
 * Each entry decodes its arguments, then either answers at once or hands a coroutine to as_task,
 * which runs it on the runtime and replies when it ends. connect is the longest path: it checks
 * the typed address, asks the organization for its sign-in providers and saves the address. It
 * then resets sign-in and restarts services and the agent only when the origin changed.
 */
#include "lm_desktop/commands.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "lm_desktop/address.hpp"
#include "lm_desktop/kept.hpp"
#include "lm_desktop/folder_commands.hpp"
#include "lm_desktop/agent.hpp"
#include "lm_desktop/local_api.hpp"
#include "lm_desktop/sign_in.hpp"
#include "lm_desktop/update.hpp"
#include "lm_desktop/services.hpp"
#include "lm_desktop/settings.hpp"
#include "lm_local/cell.hpp"
#include "support/log.hpp"

namespace lm_desktop {

namespace {

constexpr const char* target = "lm_desktop";
using support::asio::awaitable;

// The refusal of connect: both keys always present, "origin" first as the keys sort.
shell::Json not_connected(std::string_view reason, std::optional<std::string> origin) {
  // Keys in alphabetical order.
  shell::Json out = shell::Json::object();
  // An absent origin is sent as JSON null, not left out.
  out["origin"] = origin ? shell::Json(*origin) : shell::Json(nullptr);
  out["reason"] = reason;
  return out;
}

shell::Answer refused(shell::Json refusal) { return support::Err(shell::Rejection(std::move(refusal))); }

// ---------------------------------------------------------------------------------------------
// Arguments: taken by key from the call's object; the texts follow the shell's other refusals.

std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
  // E.g. key "address", command "connect", why "x" gives: invalid args `address` for command
  // `connect`: x.
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Describes a value for a type error. dump keeps a string's quotes, so 7 reads integer `7` and "a"
// reads string "a"; arrays and objects are named only by kind.
std::string kind_of(const shell::Json& v) {
  switch (v.type()) {
    case shell::Json::value_t::null: return "null";
    case shell::Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case shell::Json::value_t::string: return "string " + v.dump();
    case shell::Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case shell::Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case shell::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case shell::Json::value_t::array: return "sequence";
    case shell::Json::value_t::object: return "map";
    default: return "value";
  }
}

const shell::Json* member(const shell::Call& call, std::string_view key) {
  // Arguments that are not an object have no members, so every key reads as missing.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

support::Result<std::string, std::string> text_arg(const shell::Call& call, std::string_view key) {
  const auto* v = member(call, key);
  if (!v) return support::Err(invalid_args(call.name, key, "command " + call.name + " missing required key " + std::string(key)));
  if (!v->is_string()) return support::Err(invalid_args(call.name, key, "invalid type: " + kind_of(*v) + ", expected a string"));
  return v->get<std::string>();
}

support::Result<std::uint64_t, std::string> unsigned_arg(const shell::Call& call, std::string_view key) {
  const auto* v = member(call, key);
  if (!v) return support::Err(invalid_args(call.name, key, "command " + call.name + " missing required key " + std::string(key)));
  // Only a whole number from 0 up: no sign, no fraction, no text.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed integer passes only when it is not negative; -1 and 1.5 both fall through to the type
  // error.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return support::Err(invalid_args(call.name, key, "invalid type: " + kind_of(*v) + ", expected u64"));
}

// ---------------------------------------------------------------------------------------------

// Runs a command body as a task on the runtime; its answer goes to the page when it ends.
void as_task(const std::shared_ptr<shell::Shell>& app, const shell::Reply& reply, std::string_view name,
             awaitable<shell::Answer> body) {
  auto runtime = app->state<support::Runtime>();
  // Without the runtime the reply is refused at once, so the page is not left waiting.
  if (!runtime) {
    reply.refuse(std::string("the runtime is not running"));
    return;
  }
  auto run = [](awaitable<shell::Answer> task, shell::Reply to) -> awaitable<void> {
    auto answer = co_await std::move(task);
    if (answer) {
      to.answer(std::move(*answer));
    } else if (auto* refusal = std::get_if<shell::Json>(&answer.error())) {
      to.refuse(std::move(*refusal));
    } else {
      to.refuse(std::get<std::string>(std::move(answer.error())));
    }
  };
  // The reply is copied into the task, so it outlives this call.
  support::spawn(runtime->executor(), run(std::move(body), reply), target, name);
}

// The body of retry_sign_in, then null whatever happened.
awaitable<shell::Answer> retry_sign_in(std::shared_ptr<Desktop> desktop, std::uint64_t attempt) {
  // retry's own outcome is not inspected; the page gets null either way.
  co_await sign_in::retry(std::move(desktop), attempt);
  co_return shell::Json(nullptr);
}

// GCC 12 miscompiles a co_return inside an if whose condition awaits, so the answer is built first.
awaitable<shell::Answer> open_agent(std::shared_ptr<shell::Shell> app) {
  const bool opened = co_await agent::open_window(std::move(app));
  shell::Answer answer = opened ? shell::Answer(shell::Json(nullptr)) : refused(agent::NotBound{"agent-off", std::nullopt}.into());
  co_return answer;
}

}  // namespace

awaitable<shell::Answer> connect(std::shared_ptr<Desktop> desktop, std::shared_ptr<shell::Shell> app,
                                 std::string typed) {
  // 1. The typed text as an organization origin.
  auto origin = address::origin(typed);
  // Empty maps to "empty", Insecure to "insecure" and any other kind to "invalid", with no origin
  // since none was parsed.
  if (!origin) {
    using Kind = address::AddressError::Kind;
    const auto kind = origin.error().kind;
    co_return refused(
        not_connected(kind == Kind::Empty ? "empty" : kind == Kind::Insecure ? "insecure" : "invalid", std::nullopt));
  }
  const std::string text = origin->href();

  // 2-4. An organization answers "/auth/providers" with a JSON array.
  auto providers = lm_local::cell::at(*origin, "/auth/providers");
  // An origin the providers path cannot be joined to counts as invalid, now reported with the
  // normalized origin text.
  if (!providers) co_return refused(not_connected("invalid", text));
  auto answer = co_await lm_local::cell::providers(*desktop->client, *providers);
  // An answer whose body could not be read (cut short, stalled, or too large to take) is still an
  // answer: not an organization's, and nothing to log.
  if (!answer && (answer.error().head_received || answer.error().kind == support::http::Error::Kind::TooLarge)) {
    co_return refused(not_connected("not-an-organization", text));
  }
  // Any other failure means nothing answered; it is logged and reported as unreachable.
  if (!answer) {
    support::log::info(target, "no answer", {{"err", answer.error().text}, {"origin", text}});
    co_return refused(not_connected("unreachable", text));
  }
  if (!answer || !lm_local::cell::shows_organization(*answer)) {
    co_return refused(not_connected("not-an-organization", text));
  }

  // 5. Keep the address for the next start; the app connects whether or not that works.
  if (auto saved = settings::save(desktop->settings_file, *origin); !saved) {
    support::log::error(target, "the address was not saved", {{"err", saved.error()}});
  }

  // 6. An attempt under way belongs to the organization shown before.
  desktop->sign_ins.with([](sign_in::SignIns& s) {
    // Raising the attempt number makes replies meant for earlier attempts stale; the state returns
    // to idle.
    s.attempt += 1;
    s.current = sign_in::Idle{};
  });

  // 7-8.
  const auto before = desktop->origin();
  // Origins are compared by href text, and having none before counts as a change. The new origin
  // is stored before anything below reads it.
  const bool changed = !before || before->href() != text;
  desktop->origin_slot.set(*origin);

  // 9.
  if (changed) {
    // On a new origin, services point at it, its kept state is restored, then the agent starts.
    // For the same origin, the agent starts only if not running.
    services::connect(desktop->local, *origin);
    co_await kept::restore(desktop, *origin);
    agent::start(app);
  } else if (!co_await agent::running(desktop)) {
    agent::start(app);
  }

  // 10-11.
  desktop->show(*origin);
  // The window shows the organization before null is answered.
  co_return shell::Json(nullptr);
}

shell::Json current_address(const Desktop& desktop) {
  auto origin = desktop.origin();
  if (!origin) return nullptr;
  std::string text = origin->href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

void open_organization(Desktop& desktop) {
  if (auto origin = desktop.origin()) {
    desktop.show(*origin);
  } else {
    // With no organization yet, the app's own connect view is shown.
    desktop.show(local("connect"));
  }
}

shell::CommandHandler commands(const std::shared_ptr<shell::Shell>& handle) {
  // The handler holds the shell only weakly, so it does not keep it alive; a call after the shell
  // is gone is refused below.
  std::weak_ptr<shell::Shell> weak = handle;
  return [weak](shell::Call call, shell::Reply reply) {
    using Body = std::function<void(const std::shared_ptr<shell::Shell>&, const std::shared_ptr<Desktop>&,
                                    const shell::Call&, const shell::Reply&)>;
    // Arguments are decoded before a body runs; a refusal there never reaches the body.
    static const std::map<std::string, Body, std::less<>> table = {
        {"connect",
         [](const auto& app, const auto& desktop, const shell::Call& c, const shell::Reply& r) {
           auto address = text_arg(c, "address");
           // A decoding error refuses the call with its text, and no task starts.
           if (!address) return r.refuse(address.error());
           as_task(app, r, "connect", connect(desktop, app, *std::move(address)));
         }},
        {"current_address",
         [](const auto&, const auto& desktop, const shell::Call&, const shell::Reply& r) {
           r.answer(current_address(*desktop));
         }},
        {"open_organization",
         [](const auto&, const auto& desktop, const shell::Call&, const shell::Reply& r) {
           open_organization(*desktop);
           r.answer(nullptr);
         }},
        {"retry_sign_in",
         [](const auto& app, const auto& desktop, const shell::Call& c, const shell::Reply& r) {
           auto attempt = unsigned_arg(c, "attempt");
           if (!attempt) return r.refuse(attempt.error());
           as_task(app, r, "retry_sign_in", retry_sign_in(desktop, *attempt));
         }},
        {"cancel_sign_in",
         [](const auto&, const auto& desktop, const shell::Call& c, const shell::Reply& r) {
           auto attempt = unsigned_arg(c, "attempt");
           if (!attempt) return r.refuse(attempt.error());
           // Cancelling runs inline, so the answer follows at once.
           cancel_sign_in(*desktop, *attempt);
           r.answer(nullptr);
         }},
        {"open_agent",
         [](const auto& app, const auto&, const shell::Call&, const shell::Reply& r) {
           as_task(app, r, "open_agent", open_agent(app));
         }},
        {"folders",
         [](const auto& app, const auto& desktop, const shell::Call&, const shell::Reply& r) {
           as_task(app, r, "folders", agent::folders(desktop, services::folders(desktop->local)));
         }},
        {"bind_folder",
         [](const auto& app, const auto& desktop, const shell::Call& c, const shell::Reply& r) {
           auto project = text_arg(c, "project");
           if (!project) return r.refuse(project.error());
           auto name = text_arg(c, "name");
           if (!name) return r.refuse(name.error());
           as_task(app, r, "bind_folder",
                   agent::bind_folder(desktop, services::folders(desktop->local), *std::move(project), *std::move(name)));
         }},
        {"unbind_folder",
         [](const auto&, const auto& desktop, const shell::Call& c, const shell::Reply& r) {
           auto project = text_arg(c, "project");
           if (!project) return r.refuse(project.error());
           // Unbinding runs inline without a task; a refusal is passed on in its JSON form.
           auto answer = agent::unbind_folder(*desktop, services::folders(desktop->local), *project);
           if (answer) return r.answer(std::move(*answer));
           r.refuse(std::get<shell::Json>(std::move(answer.error())));
         }},
    };
    auto entry = table.find(call.name);
    // Names not in the table are reported as Unknown rather than refused, so the shell decides
    // what happens to them.
    if (entry == table.end()) return shell::Dispatch::Unknown;
    auto app = weak.lock();
    auto desktop = app ? app->state<Desktop>() : nullptr;
    // A known command whose Desktop state is missing, or whose shell is gone, is refused but still
    // counted as taken.
    if (!desktop) {
      reply.refuse("state not managed for field `desktop` on command `" + call.name + "`");
      return shell::Dispatch::Taken;
    }
    entry->second(app, desktop, call, reply);
    return shell::Dispatch::Taken;
  };
}

}  // namespace lm_desktop
