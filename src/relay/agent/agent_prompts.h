// The prompts of the three agent tasks, word for word the ones the client writes for its local
// agent, so that a report reads the same whichever source wrote it. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pairloom {

// The match prompt over two card texts: the user's own (`mine`) and the other person's.
std::string matchPrompt(std::string_view mine, std::string_view theirs);

// The self-introduction prompt over the joined project scans.
std::string introPrompt(std::string_view scans);

// The summary prompt over one project's scan.
std::string projectPrompt(std::string_view scan);

// The prompt for `task` ("match", "intro" or "project") over its inputs in request order; the
// caller has checked that the inputs fit the task.
std::string taskPrompt(std::string_view task, const std::vector<std::string>& inputs);

}  // namespace pairloom
