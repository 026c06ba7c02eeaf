// Reads a JSON array of {"task", "inputs"} from standard input and writes the JSON array of the
// prompts the agent service builds for them, so that a test can hold them against the client's.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent_prompts.h"

int main() {
  using nlohmann::json;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json out = json::array();
  for (const json& item : json::parse(text)) {
    out.push_back(pairloom::taskPrompt(item.at("task").get<std::string>(),
                                       item.at("inputs").get<std::vector<std::string>>()));
  }
  std::cout << out.dump() << '\n';
  return 0;
}
