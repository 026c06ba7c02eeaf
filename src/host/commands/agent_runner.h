#pragma once

// Runs the user's own command-line coding agent for the `agent_run` bridge command.

#include <chrono>
#include <string>

#include "command_result.h"

namespace pairloom {

// Runs `cmd` through "/bin/zsh -lc" with `prompt` on its standard input and answers the agent's
// trimmed standard output, or a failure message for the user. The agent gets the host's
// environment with the user's usual tool folders put before PATH, and the temporary folder as its
// working directory. After more than `limit` it is killed (and reaped) and the call fails.
//
// Blocks for the whole run; call it on a worker thread, never on the main loop. Safe to call from
// several threads at once: each call owns its process, pipes and threads. Threads left behind on
// the time-limit path own their data and end once the process's pipes close. SIGPIPE is blocked
// only inside the prompt-writer thread, so the host's signal dispositions are left untouched.
CommandResult runAgent(const std::string& cmd, const std::string& prompt,
                       std::chrono::milliseconds limit = std::chrono::seconds(180));

// How a process ended, from its waitpid status: "exit status: 1", "signal: 9 (SIGKILL)", with
// " (core dumped)" after a core dump. A signal without a symbolic name shows its number alone.
std::string endStatusText(int waitStatus);

}  // namespace pairloom
