#pragma once

#include <string>

namespace pairloom {

// The outcome of one bridge command: the answer text when `ok`, else the message shown to the user.
struct CommandResult {
  bool ok;
  std::string text;
};

}  // namespace pairloom
