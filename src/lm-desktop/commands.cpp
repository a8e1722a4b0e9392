#include "lm_desktop/commands.hpp"

#include "lm_desktop/address.hpp"

namespace lm_desktop {

namespace {

shell::Json refusal(const char* reason, std::optional<std::string> origin) {
  shell::Json out = shell::Json::object();
  out["reason"] = reason;
  out["origin"] = origin ? shell::Json(*origin) : shell::Json(nullptr);
  return out;
}

// `connect` as far as it goes without the organization check: the typed text is normalised, and
// an address that normalises is refused as not answering, since nothing asks it yet.
void connect(const shell::Call& call, const shell::Reply& reply) {
  const auto typed = call.args.find("address");
  if (typed == call.args.end() || !typed->is_string()) {
    reply.refuse(std::string("invalid args `address` for command `connect`"));
    return;
  }
  auto origin = address::origin(typed->get<std::string>());
  if (!origin) {
    using Kind = address::AddressError::Kind;
    const auto kind = origin.error().kind;
    reply.refuse(refusal(kind == Kind::Empty ? "empty" : kind == Kind::Insecure ? "insecure" : "invalid", std::nullopt));
    return;
  }
  reply.refuse(refusal("unreachable", origin->href()));
}

}  // namespace

shell::CommandHandler commands(const std::shared_ptr<shell::Shell>&) {
  return [](shell::Call call, shell::Reply reply) {
    if (call.name == "connect") {
      connect(call, reply);
      return shell::Dispatch::Taken;
    }
    return shell::Dispatch::Unknown;
  };
}

}  // namespace lm_desktop
