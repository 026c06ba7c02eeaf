#include "launch_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pairloom {
namespace {

struct ArgCase {
  const char* what;
  std::vector<std::string> args;
  std::optional<std::string> profile;
  std::optional<std::string> relay;
};

TEST(ArgValue, FindsEachOptionByItself) {
  const ArgCase cases[] = {
      {"no options", {"pairloom"}, std::nullopt, std::nullopt},
      {"both options",
       {"pairloom", "--profile", "work", "--relay", "ws://127.0.0.1:1/relay"},
       "work",
       "ws://127.0.0.1:1/relay"},
      {"anywhere among other arguments",
       {"pairloom", "x", "--relay", "r", "-v", "--profile", "p", "tail"},
       "p",
       "r"},
      {"first occurrence wins",
       {"pairloom", "--profile", "a", "--profile", "b"},
       "a",
       std::nullopt},
      {"option as the last argument", {"pairloom", "--relay", "r", "--profile"}, std::nullopt, "r"},
      {"value is the other option's name",
       {"pairloom", "--profile", "--relay", "wss://r"},
       "--relay",
       "wss://r"},
      {"equals form is not recognised", {"pairloom", "--profile=x"}, std::nullopt, std::nullopt},
      {"matching is case-sensitive", {"pairloom", "--Profile", "x"}, std::nullopt, std::nullopt},
      {"empty value", {"pairloom", "--relay", ""}, std::nullopt, ""},
      {"value starting with a dash", {"pairloom", "--profile", "-x"}, "-x", std::nullopt},
      {"value kept verbatim", {"pairloom", "--profile", " my work "}, " my work ", std::nullopt},
      {"program path is part of the list", {"--profile", "p"}, "p", std::nullopt},
      {"argument that is not UTF-8 neither matches nor stops the search",
       {"pairloom", "--profile\xff", "bad", "\xfe", "--profile", "ok"},
       "ok",
       std::nullopt},
      {"value that is not UTF-8 is returned as given",
       {"pairloom", "--profile", "w\xff"},
       "w\xff",
       std::nullopt},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(argValue(c.args, "--profile"), c.profile);
    EXPECT_EQ(argValue(c.args, "--relay"), c.relay);
  }
}

TEST(LaunchArgs, AnswersBothKeysProfileFirst) {
  const std::vector<std::string> none = {"pairloom"};
  EXPECT_EQ(launchArgs(none).dump(), R"({"profile":null,"relay":null})");

  const std::vector<std::string> both = {"pairloom", "--relay", "ws://h/relay", "--profile", "w"};
  EXPECT_EQ(launchArgs(both).dump(), R"({"profile":"w","relay":"ws://h/relay"})");

  const std::vector<std::string> onlyProfile = {"pairloom", "--profile",
                                                "\xE5\xB7\xA5\xE4\xBD\x9C"};
  EXPECT_EQ(launchArgs(onlyProfile).dump(),
            "{\"profile\":\"\xE5\xB7\xA5\xE4\xBD\x9C\",\"relay\":null}");

  const std::vector<std::string> emptyRelay = {"pairloom", "--relay", ""};
  EXPECT_EQ(launchArgs(emptyRelay).dump(), R"({"profile":null,"relay":""})");
}

TEST(LaunchArgs, ReplacesBytesThatAreNotUtf8) {
  const std::vector<std::string> args = {"pairloom", "--profile",
                                         "a\xff"
                                         "b"};
  const auto record = launchArgs(args);
  EXPECT_EQ(record["profile"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_NO_THROW(record.dump());
}

TEST(WindowTitle, AddsAnyGivenProfileAfterAMiddleDot) {
  EXPECT_EQ(windowTitle(std::nullopt), "Pairloom");
  EXPECT_EQ(windowTitle("work"), "Pairloom \xC2\xB7 work");
  EXPECT_EQ(windowTitle("default"), "Pairloom \xC2\xB7 default");
  EXPECT_EQ(windowTitle(""), "Pairloom \xC2\xB7 ");
  EXPECT_EQ(windowTitle("my work"), "Pairloom \xC2\xB7 my work");
}

TEST(InfoRequest, HelpAndVersionAnywhereHelpFirst) {
  const std::pair<std::vector<std::string>, InfoRequest> cases[] = {
      {{"pairloom"}, InfoRequest::kNone},
      {{"pairloom", "--profile", "work"}, InfoRequest::kNone},
      {{"pairloom", "--help"}, InfoRequest::kHelp},
      {{"pairloom", "-h"}, InfoRequest::kHelp},
      {{"pairloom", "--version"}, InfoRequest::kVersion},
      {{"pairloom", "--relay", "r", "--version"}, InfoRequest::kVersion},
      {{"pairloom", "--version", "--help"}, InfoRequest::kHelp},
      {{"pairloom", "--HELP", "--help=1", "-version"}, InfoRequest::kNone},
      // The program's own path is not an argument.
      {{"--help"}, InfoRequest::kNone},
      {{}, InfoRequest::kNone},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(infoRequest(args), expected);
  }
}

TEST(InfoRequest, UsageNamesEveryOption) {
  const std::string usage = usageText();
  for (const char* option : {"--profile NAME", "--relay URL", "-h, --help", "--version"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(versionText().starts_with("pairloom 0.")) << versionText();
}

}  // namespace
}  // namespace pairloom
