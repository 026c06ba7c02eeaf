#pragma once

// Runs the user's own command-line coding agent for the `agent_run` bridge command.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace pairloom {

// The most bytes kept of each of the agent's two output streams; an agent that writes more is
// stopped, since an answer that long is never a report and the host would hold all of it.
inline constexpr std::size_t kAgentOutputCap = std::size_t{1} << 20;

// What the shell said when it could not find the agent's command (it exits with 127).
struct MissingCommand {
  std::string command;  // the name the shell could not find, else the command line's first word
  std::string detail;   // the failure as it was reported before it was recognised
};

// The outcome of one agent run: the answer when `ok`, else the message shown to the user.
struct AgentOutcome {
  bool ok;
  std::string text;
  std::optional<MissingCommand> missing;  // set when the command was not found
};

// Runs `cmd` through "/bin/zsh -lc" with `prompt` on its standard input and answers the agent's
// trimmed standard output, or a failure message for the user. The agent gets the host's
// environment with the user's usual tool folders put before PATH, and a private folder made for
// this run under the temporary folder as its working directory and TMPDIR; the folder is removed
// with everything in it once the run has ended. The agent leads a process group of its own: the
// group is killed when the agent exits (so nothing it left behind holds its output open), after
// more than `limit`, and once either output stream passes kAgentOutputCap.
//
// Blocks for the whole run; call it on a worker thread, never on the main loop. Safe to call from
// several threads at once: each call owns its process, pipes and threads. A process that left the
// group (setsid) and holds the output open delays the answer by at most two seconds; the threads
// left reading own their data and end once the pipes close. SIGPIPE is blocked only inside the
// prompt-writer thread, so the host's signal dispositions are left untouched.
AgentOutcome runAgent(const std::string& cmd, const std::string& prompt,
                      std::chrono::milliseconds limit = std::chrono::seconds(180));

// How a process ended, from its waitpid status: "exit status: 1", "signal: 9 (SIGKILL)", with
// " (core dumped)" after a core dump. A signal without a symbolic name shows its number alone.
std::string endStatusText(int waitStatus);

}  // namespace pairloom
