#include "bridge.h"

#include <utility>

namespace pairloom {
namespace {

bool hasType(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::kString:
      return value.is_string();
    case ArgType::kArray:
      return value.is_array();
  }
  return false;
}

const char* typeName(ArgType type) {
  switch (type) {
    case ArgType::kString:
      return "a string";
    case ArgType::kArray:
      return "an array";
  }
  return "of another type";
}

}  // namespace

void CommandTable::add(std::string name, Command command) {
  commands_.insert_or_assign(std::move(name), std::move(command));
}

std::variant<ResolvedCall, std::string> CommandTable::resolve(std::string_view request) const {
  const Json call = Json::parse(request, nullptr, false);
  if (!call.is_object()) return std::string("bridge request must be a JSON object");

  const auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return std::string("argument cmd must be a string");
  const std::string& name = cmd->get_ref<const std::string&>();
  const auto command = commands_.find(name);
  if (command == commands_.end()) return "unknown command: " + name;

  Json args = Json::object();
  if (const auto given = call.find("args"); given != call.end() && !given->is_null()) {
    if (!given->is_object()) return std::string("argument args must be an object");
    args = *given;
  }
  for (const Parameter& param : command->second.args) {
    const auto arg = args.find(param.name);
    if (arg == args.end()) return "missing argument: " + param.name;
    if (!hasType(*arg, param.type)) {
      return "argument " + param.name + " must be " + typeName(param.type);
    }
  }
  return ResolvedCall{&command->second, std::move(args)};
}

void CommandTable::dispatch(std::string_view request, Respond respond) const {
  auto resolved = resolve(request);
  if (auto* error = std::get_if<std::string>(&resolved)) {
    respond({false, std::move(*error)});
    return;
  }
  auto& call = std::get<ResolvedCall>(resolved);
  call.command->run(call.args, std::move(respond));
}

}  // namespace pairloom
