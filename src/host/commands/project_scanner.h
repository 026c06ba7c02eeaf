#pragma once

// Summarises a local project folder for the `scan_project` bridge command.

#include <chrono>
#include <string>
#include <vector>

#include "command_result.h"

namespace pairloom {

// How long git may take before it is ended and the scan goes on without commits.
inline constexpr std::chrono::milliseconds kGitTimeLimit{10000};

// Answers the folder's ScanText: its name, its visible top-level entries, the start of its README
// and its latest commit subjects (from `git` found on the host's PATH). Fails with
// "找不到这个文件夹：{path}" when `path` is not a folder, or with the system's error description
// when the folder cannot be listed. Reads afresh on every call, writes nothing.
//
// The folder is treated as hostile: no link in it is followed (a README or `.git` that is a link,
// or a `.git` file naming a repository other than a worktree's or submodule's, counts as absent),
// only the first 12 KiB of the README are read, and git runs with the repository's power to start
// programs taken away, within `gitTimeLimit`.
//
// Blocking (file reads and one git run); thread-safe; no GTK.
CommandResult scanProject(const std::string& path,
                          std::chrono::milliseconds gitTimeLimit = kGitTimeLimit);

// The last component of `path` as UTF-8 (invalid bytes replaced); empty for the root folder or a
// path ending in "..". Trailing slashes and "." components are ignored.
std::string folderName(const std::string& path);

// Joins the four parts of a ScanText; `files` are already sorted and cut. Pure.
std::string buildScanText(const std::string& name, const std::vector<std::string>& files,
                          const std::string& readme, const std::string& commits);

}  // namespace pairloom
