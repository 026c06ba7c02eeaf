// The agent endpoint under load: its own cost per call against a stand-in model provider that
// answers at once, and the request rate it keeps while every model worker waits on a provider
// that does not answer.
#pragma once

#include <string>

namespace pairloom::bench {

// Runs the agent benchmark against the relay binary `relayBinary` and prints its figures.
void agentBench(const std::string& relayBinary, int runs, bool verbose);

}  // namespace pairloom::bench
