#include "settings.h"

#include <gtest/gtest.h>

namespace pairloom {
namespace {

TEST(SettingsTest, DevVarsFileWithEnvironmentOverriding) {
  auto file = parseDevVars(
      "# local\nADMIN_TOKEN=\"abc def\"\n PAIRLOOM_DB = var/x.db \nPAIRLOOM_LISTEN=0.0.0.0:1\n"
      "junk line\n");
  EXPECT_EQ(file.at("ADMIN_TOKEN"), "abc def");
  Result<Settings> loaded =
      loadSettings({{"PAIRLOOM_LISTEN", "127.0.0.1:0"}, {"PAIRLOOM_RATE_EVENTS", "2.5"}}, file);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  Settings s = *loaded;
  EXPECT_EQ(s.listenHost, "127.0.0.1");
  EXPECT_EQ(s.listenPort, 0);
  EXPECT_EQ(s.dbPath, "var/x.db");
  EXPECT_EQ(s.adminToken, "abc def");
  EXPECT_DOUBLE_EQ(s.limits.eventsPerSecondPerIp, 2.5);

  loaded = loadSettings({{"PAIRLOOM_RATE_AUTH", "0.5"},
                         {"PAIRLOOM_RATE_AUTH_BURST", "4"},
                         {"PAIRLOOM_REPLAY_BYTES_TOTAL", "1000000"},
                         {"PAIRLOOM_REPLAY_STALL_TIMEOUT", "2"},
                         {"PAIRLOOM_LIVE_SEARCHES", "1"},
                         {"PAIRLOOM_NETWORK_THREADS", "3"}},
                        {});
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  s = *loaded;
  EXPECT_DOUBLE_EQ(s.limits.authsPerSecondPerIp, 0.5);
  EXPECT_DOUBLE_EQ(s.limits.authBurstPerIp, 4);
  EXPECT_EQ(s.limits.maxReplayBytesTotal, 1'000'000u);
  EXPECT_EQ(s.limits.replayStallSeconds, 2);
  EXPECT_EQ(s.limits.maxSearchFiltersPerConnection, 1u);
  EXPECT_EQ(s.networkThreads, 3);
}

TEST(SettingsTest, NetworkThreadsFollowTheProcessorsWithinTwoToFour) {
  // hardware_concurrency() says 0 when it cannot tell.
  struct Case {
    unsigned cpus;
    int threads;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {15, 4}, {256, 4}};
  for (const auto& c : cases) EXPECT_EQ(defaultNetworkThreads(c.cpus), c.threads) << c.cpus;
}

TEST(SettingsTest, TrustedProxiesAreLoopbackUnlessSet) {
  Result<Settings> loaded = loadSettings({}, {});
  ASSERT_TRUE(loaded.ok());
  Settings s = *loaded;
  EXPECT_TRUE(addressInRanges("127.0.0.1", s.trustedProxies));
  EXPECT_FALSE(addressInRanges("192.0.2.1", s.trustedProxies));
  loaded = loadSettings({{"PAIRLOOM_TRUSTED_PROXIES", "192.0.2.0/24, 2001:db8::/32"}}, {});
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  s = *loaded;
  EXPECT_TRUE(addressInRanges("192.0.2.200", s.trustedProxies));
  EXPECT_TRUE(addressInRanges("2001:db8:1::5", s.trustedProxies));
  EXPECT_FALSE(addressInRanges("127.0.0.1", s.trustedProxies));
  loaded = loadSettings({{"PAIRLOOM_TRUSTED_PROXIES", ""}}, {});
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->trustedProxies.empty());
}

TEST(SettingsTest, DefaultsAndMalformedValues) {
  Result<Settings> loaded = loadSettings({}, {});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->listenHost + ":" + std::to_string(loaded->listenPort), "127.0.0.1:8080");
  EXPECT_EQ(loaded->dbPath, "var/pairloom.db");
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"PAIRLOOM_LISTEN", "8080"},
           {"PAIRLOOM_LISTEN", "host:99999"},
           {"PAIRLOOM_RATE_EVENTS", "fast"},
           {"PAIRLOOM_IP_CONNECTIONS", "0"},
           {"PAIRLOOM_MAX_CONNECTIONS", "-1"},
           {"PAIRLOOM_AUTH_TIMEOUT", "soon"},
           {"PAIRLOOM_TRUSTED_PROXIES", "10.0.0.0/33"},
           {"PAIRLOOM_TRUSTED_PROXIES", "proxy.example"},
           {"PAIRLOOM_RATE_AUTH", "0"},
           {"PAIRLOOM_REPLAY_BYTES_TOTAL", "lots"},
           {"PAIRLOOM_REPLAY_STALL_TIMEOUT", "-5"},
           {"PAIRLOOM_LIVE_SEARCHES", "0"},
           {"PAIRLOOM_NETWORK_THREADS", "-1"},
           {"PAIRLOOM_NETWORK_THREADS", "65"},
       }) {
    Result<Settings> bad = loadSettings({{key, value}}, {});
    ASSERT_FALSE(bad.ok()) << key << "=" << value;
    EXPECT_NE(bad.error().message().find(key), std::string::npos);
  }
}

TEST(SettingsTest, AgentSettingsAreFirstValuesWithinTheirRanges) {
  Result<Settings> loaded = loadSettings({}, {});
  ASSERT_TRUE(loaded.ok());
  Settings s = *loaded;
  EXPECT_FALSE(s.agent.perUser);
  EXPECT_FALSE(s.agent.key);
  EXPECT_EQ(s.agent.secret, "");
  loaded = loadSettings({{"PAIRLOOM_PER_DAY", "0"}, {"PAIRLOOM_MODEL_KEY", "sk-1"}},
                        {{"PAIRLOOM_SECRET", "0123456789abcdef"}, {"PAIRLOOM_MAX_TOKENS", "800"}});
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  s = *loaded;
  EXPECT_EQ(s.agent.perDay, 0);
  EXPECT_EQ(s.agent.maxTokens, 800);
  EXPECT_EQ(s.agent.key, "sk-1");
  EXPECT_EQ(s.agent.secret, "0123456789abcdef");
  // A private provider is refused unless allowed; one address gets a share of the day.
  EXPECT_FALSE(s.agent.allowPrivateBase);
  EXPECT_EQ(s.agent.perAddress, 100);
  loaded = loadSettings({{"PAIRLOOM_MODEL_PRIVATE", "1"},
                         {"PAIRLOOM_AGENT_ADDRESS_RATE", "3"},
                         {"PAIRLOOM_AGENT_ADDRESS_BURST", "9"},
                         {"PAIRLOOM_AGENT_ADDRESS_DAY", "0"},
                         {"PAIRLOOM_MODEL_TIMEOUT", "120"}},
                        {});
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  s = *loaded;
  EXPECT_TRUE(s.agent.allowPrivateBase);
  EXPECT_EQ(s.agent.addressRate, 3);
  EXPECT_EQ(s.agent.addressBurst, 9);
  EXPECT_EQ(s.agent.perAddress, 0);
  EXPECT_EQ(s.agent.timeoutSeconds, 120);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"PAIRLOOM_PER_USER", "-1"},
           {"PAIRLOOM_PER_USER", "10001"},
           {"PAIRLOOM_PER_DAY", "many"},
           {"PAIRLOOM_MAX_TOKENS", "99"},
           {"PAIRLOOM_AGENT_WORKERS", "0"},
           {"PAIRLOOM_SECRET", "short"},
           // Past what a person's page waits for an answer.
           {"PAIRLOOM_MODEL_TIMEOUT", "121"},
           {"PAIRLOOM_AGENT_ADDRESS_RATE", "0"},
           {"PAIRLOOM_AGENT_ADDRESS_BURST", "1.5"},
           {"PAIRLOOM_AGENT_ADDRESS_DAY", "-1"},
           {"PAIRLOOM_MODEL_PRIVATE", "yes"},
       }) {
    EXPECT_FALSE(loadSettings({{key, value}}, {}).ok()) << key << "=" << value;
  }
}

}  // namespace
}  // namespace pairloom
