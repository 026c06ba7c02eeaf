#include "agent_runner.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "test_support.h"

namespace pairloom {
namespace {

using testing::readFile;
using testing::repeat;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ThreadStartsFail;
using testing::writeFile;

const std::string kNoResult = "Agent 没有给出结果（";

struct OutcomeCase {
  const char* label;
  std::string cmd;
  bool ok;
  std::string text;
};

class AgentRunnerTest : public ::testing::Test {
 protected:
  // A file for a command line to print with cat, so the bytes need no shell quoting.
  std::string dataFile(const std::string& name, const std::string& bytes) {
    writeFile(dir_ / name, bytes);
    return dir_ / name;
  }
  TempDir dir_;
};

TEST_F(AgentRunnerTest, AnswersAndFailuresFollowOutputAndStatus) {
  const std::string unicodeBlank =
      dataFile("blank", "\u3000\u00a0\u2028答案\n\t 第二行\u3000\n\u0085\n");
  const std::string badUtf8 = dataFile("bad", "\xff\xfe answer\n");
  const std::vector<OutcomeCase> cases = {
      {"trailing blank lines", "printf '  first line\\n\\n  second\\n\\n\\n\\n'", true,
       "first line\n\n  second"},
      {"Unicode white space trimmed, inner kept", "cat " + unicodeBlank, true, "答案\n\t 第二行"},
      {"exit 1 takes the tail from stderr", "echo answer; echo '  oops  ' >&2; exit 1", false,
       kNoResult + "exit status: 1）：oops"},
      {"blank stderr falls back to stdout", "echo ' answer '; echo '  ' >&2; exit 3", false,
       kNoResult + "exit status: 3）：answer"},
      {"exit 0 with no output", "true", false, kNoResult + "exit status: 0）："},
      {"exit 0 with only stderr", "echo '  warn' >&2", false, kNoResult + "exit status: 0）：warn"},
      {"empty command line", "", false, kNoResult + "exit status: 0）："},
      {"non-UTF-8 stdout counts as empty", "cat " + badUtf8, false,
       kNoResult + "exit status: 0）："},
      {"non-UTF-8 stderr falls back to stdout", "echo partial; cat " + badUtf8 + " >&2; exit 2",
       false, kNoResult + "exit status: 2）：partial"},
      {"killed by a signal", "echo partial; kill -9 $$", false,
       kNoResult + "signal: 9 (SIGKILL)）：partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AgentOutcome r = runAgent(c.cmd, "prompt");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(AgentRunnerTest, CommandNotFoundIsExplainedWithTheShellsWordsKept) {
  struct NotFoundCase {
    const char* label;
    std::string cmd;
    std::string command;  // named in the explanation
    std::string detail;
  };
  const std::vector<NotFoundCase> cases = {
      {"the command line's own command", "no-such-agent-pairloom -p --tools \"\"",
       "no-such-agent-pairloom",
       kNoResult + "exit status: 127）：zsh:1: command not found: no-such-agent-pairloom"},
      {"the shell names the missing one", "true; no-such-helper-pairloom",
       "no-such-helper-pairloom",
       kNoResult + "exit status: 127）：zsh:1: command not found: no-such-helper-pairloom"},
      {"the shell's message without 127", "no-such-agent-pairloom; exit 3",
       "no-such-agent-pairloom",
       kNoResult + "exit status: 3）：zsh:1: command not found: no-such-agent-pairloom"},
      {"127 without the shell's words names the first word", " \texit 127", "exit",
       kNoResult + "exit status: 127）："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AgentOutcome r = runAgent(c.cmd, "prompt");
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.missing.has_value()) << r.text;
    EXPECT_EQ(r.missing->command, c.command);
    EXPECT_EQ(r.missing->detail, c.detail);
    EXPECT_EQ(r.text, "找不到 Agent 命令「" + c.command +
                          "」：这台电脑上还没有装它，或者它不在 PATH 里。先安装它（装好后在终端里"
                          "能直接运行 " +
                          c.command +
                          "），或在「名片 → 设置」里改成已经装好的命令（也可以写完整路径）。");
  }
  // Another command's words on stderr are not the shell's.
  const AgentOutcome other = runAgent("echo 'tool: command not found: x' >&2; exit 1", "prompt");
  EXPECT_FALSE(other.missing.has_value());
  EXPECT_EQ(other.text, kNoResult + "exit status: 1）：tool: command not found: x");
}

TEST_F(AgentRunnerTest, FailureDetailIsTheLast600CodePointsAfterTrimming) {
  // 1000 characters of three bytes each, then white space that must go before the cut.
  const std::string err = dataFile("err", repeat("甲", 400) + repeat("乙", 599) + "丙" + "\n \n");
  const AgentOutcome r = runAgent("echo answer; cat " + err + " >&2; exit 1", "prompt");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, kNoResult + "exit status: 1）：" + repeat("乙", 599) + "丙");
}

TEST_F(AgentRunnerTest, LargePromptIsDeliveredWholeWhileBothOutputsAreDrained) {
  // tee copies the prompt to both outputs as it reads, so all three pipes are busy at once.
  std::string prompt;
  for (int i = 0; prompt.size() < kAgentOutputCap - 65536; ++i)
    prompt += "第 " + std::to_string(i) + " 行 line\n";
  const AgentOutcome r = runAgent("tee /dev/stderr", prompt);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text.size() + 1, prompt.size());
  EXPECT_EQ(r.text + "\n", prompt);
}

TEST_F(AgentRunnerTest, AgentThatNeverReadsALargePromptStillAnswers) {
  const AgentOutcome r = runAgent("echo hi", std::string(1 << 20, 'x'));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "hi");
}

TEST_F(AgentRunnerTest, TimeLimitKillsAndReapsTheAgent) {
  // The limit leaves a login shell on a busy machine ample time to write the pid file.
  const std::string pidFile = dir_ / "pid";
  const auto limit = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  const AgentOutcome r = runAgent("echo $$ > " + pidFile + "; exec sleep 30", "prompt", limit);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Agent 超过 3 分钟没有返回，已停止。");
  EXPECT_GT(elapsed, limit);
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  const pid_t pid = std::stoi(readFile(pidFile));
  // A zombie would still answer kill(pid, 0); ESRCH means it was killed and reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Whether `pid` is a process that has not ended; a zombie left to init has ended.
bool stillRunning(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(AgentRunnerTest, WhatTheAgentStartedEndsWithIt) {
  struct GroupCase {
    const char* label;
    std::string tail;  // runs after a background sleep has written its pid
    std::chrono::milliseconds limit;
    bool ok;
    std::string text;
  };
  const std::vector<GroupCase> cases = {
      {"at the time limit", "exec sleep 30", std::chrono::seconds(2), false,
       "Agent 超过 3 分钟没有返回，已停止。"},
      {"after the agent answered", "echo answer", std::chrono::seconds(180), true, "answer"},
      {"after the agent failed", "exit 4", std::chrono::seconds(180), false,
       kNoResult + "exit status: 4）："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string pidFile = dir_ / "background";
    std::filesystem::remove(pidFile);
    // The background sleep holds none of the agent's pipes, so only the group's end stops it.
    const AgentOutcome r =
        runAgent("sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + pidFile + "; " + c.tail,
                 "prompt", c.limit);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
    ASSERT_TRUE(std::filesystem::exists(pidFile));
    const pid_t background = std::stoi(readFile(pidFile));
    // SIGKILL is delivered before kill() returns, but the process needs a moment to be torn
    // down; wait for that, bounded well below the sleep's own end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stillRunning(background) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(stillRunning(background));
    if (stillRunning(background)) ::kill(background, SIGKILL);
  }
}

TEST_F(AgentRunnerTest, OutputHeldOpenOutsideTheGroupDoesNotHoldTheAnswer) {
  // setsid takes the sleep out of the agent's group with the agent's output still open in it.
  const std::string pidFile = dir_ / "escaped";
  auto run = std::async(std::launch::async, [&] {
    return runAgent("setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 3000' & " +
                        "while [ ! -s " + pidFile + " ]; do sleep 0.05; done; echo answer",
                    "prompt", std::chrono::seconds(60));
  });
  // Bounds the hang the fault would be, far above the agent's own run.
  const bool answered = run.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  ::kill(std::stoi(readFile(pidFile)), SIGKILL);
  EXPECT_TRUE(answered) << "the answer waited for a process outside the agent's group";
  const AgentOutcome r = run.get();
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "answer");
}

TEST_F(AgentRunnerTest, EachOutputIsCappedAtOneMebibyte) {
  const std::string cap = std::to_string(kAgentOutputCap);
  const std::string over = std::to_string(kAgentOutputCap + 1);
  const std::vector<OutcomeCase> cases = {
      {"stdout at the cap is an answer", "head -c " + cap + " /dev/zero | tr '\\0' a", true,
       std::string(kAgentOutputCap, 'a')},
      {"stdout one byte over", "head -c " + over + " /dev/zero | tr '\\0' a", false,
       "Agent 的输出超过 1 MiB，已停止。"},
      {"stderr one byte over", "echo answer; head -c " + over + " /dev/zero >&2", false,
       "Agent 的错误输出超过 1 MiB，已停止。"},
      // Without the cap this would run into the time limit below, holding all it wrote.
      {"endless output is stopped", "yes", false, "Agent 的输出超过 1 MiB，已停止。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AgentOutcome r = runAgent(c.cmd, "prompt", std::chrono::seconds(60));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text.size(), c.text.size());
    EXPECT_TRUE(r.text == c.text) << r.text.substr(0, 200);
  }
}

TEST_F(AgentRunnerTest, AgentIsStoppedWhenItsThreadsCannotStart) {
  AgentOutcome r{true, "", std::nullopt};
  {
    ThreadStartsFail noThreads;
    ASSERT_THROW(std::thread([] {}).join(), std::system_error);
    r = runAgent("exec sleep 30", "prompt");
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Resource temporarily unavailable");
  // The agent was this process's only child: nothing left to wait for means killed and reaped.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(AgentRunnerTest, EnvironmentSearchPathAndPrivateWorkingDirectory) {
  const std::string home = dir_ / "home";
  const std::string tmp = dir_ / "tmp";
  writeFile(home + "/.local/bin/myagent",
            "#!/bin/sh\nprintf '%s|%s|%s|%s|%s' \"$(cat)\" \"$PATH\" \"$(pwd)\" \"$TMPDIR\" "
            "\"$PAIRLOOM_MARK\"\ntouch left-behind\nmkdir -p sub && ln -s " +
                home + " sub/home-link\n",
            true);
  std::filesystem::create_directories(tmp);
  const std::string hostPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ScopedEnv setHome("HOME", home);
  ScopedEnv setTmp("TMPDIR", tmp);
  ScopedEnv setMark("PAIRLOOM_MARK", "inherited");
  const AgentOutcome r = runAgent("myagent", "the prompt");
  ASSERT_TRUE(r.ok) << r.text;
  const std::string prefix =
      "the prompt|" + home + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:" + hostPath + "|";
  ASSERT_TRUE(r.text.starts_with(prefix)) << r.text;
  // The working directory is a fresh folder of this run inside TMPDIR, and the agent's TMPDIR.
  const std::string rest = r.text.substr(prefix.size());
  const std::string workDir = rest.substr(0, rest.find('|'));
  EXPECT_TRUE(workDir.starts_with(tmp + "/pairloom-agent-")) << workDir;
  EXPECT_EQ(rest, workDir + "|" + workDir + "|inherited");
  // Removed afterwards with what the agent left in it; a link inside was not followed.
  EXPECT_FALSE(std::filesystem::exists(workDir));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_TRUE(std::filesystem::exists(home + "/.local/bin/myagent"));
}

TEST_F(AgentRunnerTest, HomeThatIsNotUtf8CountsAsEmpty) {
  ScopedEnv setHome("HOME", "/tmp/\xff");
  const AgentOutcome r = runAgent("print -r -- $PATH", "");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.starts_with("/.local/bin:/opt/homebrew/bin:/usr/local/bin:")) << r.text;
}

TEST_F(AgentRunnerTest, StartFailureGivesTheSystemsDescription) {
  // The working directory is entered by the child before exec; a missing one fails the start.
  ScopedEnv setTmp("TMPDIR", dir_ / "missing");
  const AgentOutcome r = runAgent("echo hi", "prompt");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Agent 启动失败：No such file or directory (os error 2)");
}

TEST_F(AgentRunnerTest, CommandLineWithANulByteIsNotStarted) {
  // Cut at the NUL, the line would still run and leave the file behind.
  const std::string marker = dir_ / "ran";
  const AgentOutcome r = runAgent("touch " + marker + std::string(1, '\0') + "; echo hi", "prompt");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Agent 启动失败：Invalid argument (os error 22)");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(AgentRunnerTest, ConcurrentCallsStayApart) {
  std::vector<std::future<AgentOutcome>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async,
                              [i] { return runAgent("cat", "answer " + std::to_string(i)); }));
  }
  for (int i = 0; i < 4; ++i) {
    const AgentOutcome r = runs[i].get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "answer " + std::to_string(i));
  }
}

TEST(EndStatusText, ExitCodesAndSignals) {
  const std::vector<std::pair<int, std::string>> cases = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(127, 0), "exit status: 127"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
      {W_EXITCODE(0, SIGRTMIN + 2), "signal: " + std::to_string(SIGRTMIN + 2)},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(endStatusText(status), text);
}

}  // namespace
}  // namespace pairloom
