#include "agent_runner.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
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
    const CommandResult r = runAgent(c.cmd, "prompt");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(AgentRunnerTest, CommandNotFoundReportsTheShellsMessage) {
  const CommandResult r = runAgent("no-such-agent-pairloom", "prompt");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with(kNoResult + "exit status: 127）：")) << r.text;
  EXPECT_NE(r.text.find("command not found: no-such-agent-pairloom"), std::string::npos) << r.text;
}

TEST_F(AgentRunnerTest, FailureDetailIsTheLast600CodePointsAfterTrimming) {
  // 1000 characters of three bytes each, then white space that must go before the cut.
  const std::string err = dataFile("err", repeat("甲", 400) + repeat("乙", 599) + "丙" + "\n \n");
  const CommandResult r = runAgent("echo answer; cat " + err + " >&2; exit 1", "prompt");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, kNoResult + "exit status: 1）：" + repeat("乙", 599) + "丙");
}

TEST_F(AgentRunnerTest, LargePromptIsDeliveredWholeWhileBothOutputsAreDrained) {
  // tee copies the prompt to both outputs as it reads, so all three pipes are busy at once.
  std::string prompt;
  for (int i = 0; prompt.size() < (1u << 20); ++i)
    prompt += "第 " + std::to_string(i) + " 行 line\n";
  const CommandResult r = runAgent("tee /dev/stderr", prompt);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text.size() + 1, prompt.size());
  EXPECT_EQ(r.text + "\n", prompt);
}

TEST_F(AgentRunnerTest, AgentThatNeverReadsALargePromptStillAnswers) {
  const CommandResult r = runAgent("echo hi", std::string(1 << 20, 'x'));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "hi");
}

TEST_F(AgentRunnerTest, TimeLimitKillsAndReapsTheAgent) {
  // The limit leaves a login shell on a busy machine ample time to write the pid file.
  const std::string pidFile = dir_ / "pid";
  const auto limit = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = runAgent("echo $$ > " + pidFile + "; exec sleep 30", "prompt", limit);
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

TEST_F(AgentRunnerTest, AgentIsStoppedWhenItsThreadsCannotStart) {
  CommandResult r{true, ""};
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

TEST_F(AgentRunnerTest, EnvironmentSearchPathAndWorkingDirectory) {
  const std::string home = dir_ / "home";
  const std::string tmp = dir_ / "tmp";
  writeFile(home + "/.local/bin/myagent",
            "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$(cat)\" \"$PATH\" \"$(pwd)\" \"$PAIRLOOM_MARK\"\n",
            true);
  std::filesystem::create_directories(tmp);
  const std::string hostPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ScopedEnv setHome("HOME", home);
  ScopedEnv setTmp("TMPDIR", tmp);
  ScopedEnv setMark("PAIRLOOM_MARK", "inherited");
  const CommandResult r = runAgent("myagent", "the prompt");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "the prompt|" + home + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:" +
                        hostPath + "|" + tmp + "|inherited");
}

TEST_F(AgentRunnerTest, HomeThatIsNotUtf8CountsAsEmpty) {
  ScopedEnv setHome("HOME", "/tmp/\xff");
  const CommandResult r = runAgent("print -r -- $PATH", "");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.starts_with("/.local/bin:/opt/homebrew/bin:/usr/local/bin:")) << r.text;
}

TEST_F(AgentRunnerTest, StartFailureGivesTheSystemsDescription) {
  // The working directory is entered by the child before exec; a missing one fails the start.
  ScopedEnv setTmp("TMPDIR", dir_ / "missing");
  const CommandResult r = runAgent("echo hi", "prompt");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Agent 启动失败：No such file or directory (os error 2)");
}

TEST_F(AgentRunnerTest, CommandLineWithANulByteIsNotStarted) {
  // Cut at the NUL, the line would still run and leave the file behind.
  const std::string marker = dir_ / "ran";
  const CommandResult r =
      runAgent("touch " + marker + std::string(1, '\0') + "; echo hi", "prompt");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Agent 启动失败：Invalid argument (os error 22)");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(AgentRunnerTest, ConcurrentCallsStayApart) {
  std::vector<std::future<CommandResult>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async,
                              [i] { return runAgent("cat", "answer " + std::to_string(i)); }));
  }
  for (int i = 0; i < 4; ++i) {
    const CommandResult r = runs[i].get();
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
