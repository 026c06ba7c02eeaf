#include "agent/agent_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/key_seal.h"

namespace pairloom {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00 UTC
const std::string kKey = "sk-or-v1-0123456789abcdefTAIL";
const std::string kSecret = "a-server-secret-of-some-length";

class AgentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "relay.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<AgentStore> open(const AgentSettings& settings) {
    auto store = AgentStore::open(path_, settings);
    EXPECT_TRUE(store.ok()) << store.status().message();
    return std::move(store).valueOr(nullptr);
  }

  // Every byte of the database and its write-ahead log.
  std::string fileBytes() {
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream file(path_ + suffix, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      all += text.str();
    }
    return all;
  }

  fs::path dir_;
  std::string path_;
};

TEST(KeySealTest, OpensOnlyWhatItSealedUnderTheSameSecret) {
  KeySeal seal(kSecret);
  auto sealed = seal.seal(kKey);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find(kKey), std::string::npos);
  EXPECT_EQ(seal.open(*sealed).value(), kKey);
  EXPECT_NE(seal.seal(kKey).value(), *sealed) << "a fresh nonce each time";
  std::string altered = *sealed;
  altered[20] ^= 1;
  EXPECT_FALSE(seal.open(altered));
  EXPECT_FALSE(KeySeal("another-secret-entirely").open(*sealed));
  EXPECT_FALSE(seal.open(sealed->substr(0, 10)));
}

TEST_F(AgentStoreTest, TheKeyIsStoredSealedAndSurvivesARestart) {
  AgentSettings first;
  first.key = kKey;
  first.model = "some/model";
  first.secret = kSecret;
  {
    auto store = open(first);
    EXPECT_EQ(store->config().key, kKey);
    EXPECT_EQ(store->config().keyTail(), "TAIL");
    EXPECT_TRUE(store->config().usable());
    EXPECT_EQ(store->keyProblem(), "");
  }
  EXPECT_EQ(fileBytes().find("0123456789abcdef"), std::string::npos);

  AgentSettings later;
  later.secret = kSecret;
  EXPECT_EQ(open(later)->config().key, kKey);

  AgentSettings wrongSecret;
  wrongSecret.secret = "not-the-secret-it-was-sealed-under";
  auto store = open(wrongSecret);
  EXPECT_EQ(store->config().key, "");
  EXPECT_FALSE(store->config().usable());
  EXPECT_NE(store->keyProblem(), "");
}

TEST_F(AgentStoreTest, WithoutASecretNoKeyIsStored) {
  AgentSettings settings;
  settings.key = kKey;
  auto store = open(settings);
  EXPECT_EQ(store->config().key, kKey) << "the settings' key is still used";
  EXPECT_NE(store->keyProblem(), "");
  AgentConfigChange change;
  change.key = "sk-another";
  EXPECT_FALSE(store->saveConfig(change).ok());
  store.reset();
  EXPECT_EQ(fileBytes().find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(open({})->config().key, "");
}

TEST_F(AgentStoreTest, SettingsAreFirstValuesAndWhatIsStoredWins) {
  AgentSettings settings;
  settings.perUser = 7;
  settings.base = "http://127.0.0.1:9/v1";
  settings.key = kKey;
  settings.secret = kSecret;
  auto store = open(settings);
  EXPECT_EQ(store->config().perUser, 7);
  EXPECT_EQ(store->config().perDay, 500) << "a default";
  EXPECT_EQ(store->config().model, "");
  EXPECT_FALSE(store->config().usable()) << "no model";

  AgentConfigChange change;
  change.perUser = 3;
  change.model = "m";
  EXPECT_TRUE(store->saveConfig(change).ok());
  EXPECT_EQ(store->config().perUser, 3);
  EXPECT_TRUE(store->config().usable());
  change = {};
  change.perDay = 0;
  EXPECT_TRUE(store->saveConfig(change).ok());
  EXPECT_FALSE(store->config().usable()) << "a site limit of 0 stops the service";
  change = {};
  change.maxTokens = 50;
  EXPECT_FALSE(store->saveConfig(change).ok());
  change = {};
  change.clearKey = true;
  EXPECT_TRUE(store->saveConfig(change).ok());
  EXPECT_EQ(store->config().key, "");
  store.reset();

  settings.perUser = 9;
  store = open(settings);
  EXPECT_EQ(store->config().perUser, 3);
  EXPECT_EQ(store->config().base, "http://127.0.0.1:9/v1");
  EXPECT_EQ(store->config().key, "") << "a deleted key does not come back from the settings";
}

TEST_F(AgentStoreTest, AdmissionChecksReplaysAndLimitsAndCountsOnlyAdmittedCalls) {
  auto store = open({});
  AgentConfig config;
  config.perUser = 2;
  config.perDay = 3;
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  using A = AgentStore::Admission;
  struct Step {
    const char* id;
    const std::string& who;
    A want;
  };
  const Step steps[] = {
      {"1", a, A::kAdmitted},  {"1", a, A::kReplayed},  {"1", b, A::kReplayed},
      {"2", a, A::kAdmitted},  {"3", a, A::kUserLimit}, {"3", a, A::kReplayed},
      {"4", b, A::kAdmitted},  {"5", c, A::kSiteLimit}, {"6", b, A::kSiteLimit},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(store->admit(step.id, kNow, step.who, "192.0.2.1", kNow, 60, config, 100), step.want)
        << "request " << step.id;
  }
  store->addTokens(a, kNow, 100, 20);
  store->addTokens(a, kNow, 1, 2);
  store->addTokens(b, kNow, 10, 5);

  auto days = store->days(10);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, "2027-01-15");
  EXPECT_EQ(days[0].calls, 3);
  EXPECT_EQ(days[0].users, 2);
  EXPECT_EQ(days[0].inputTokens, 111);
  EXPECT_EQ(days[0].outputTokens, 27);
  auto top = store->topUsers(kNow, 10);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].pubkey, a);
  EXPECT_EQ(top[0].calls, 2);
  EXPECT_EQ(top[0].tokens, 123);
  EXPECT_EQ(top[1].pubkey, b);

  // Seen ids outlive a restart, and go once no clock check could pass them.
  store.reset();
  store = open({});
  EXPECT_EQ(store->admit("1", kNow, a, "192.0.2.1", kNow + 60, 60, config, 100), A::kReplayed);
  EXPECT_EQ(store->seenCount().value(), 6);
  EXPECT_EQ(store->admit("7", kNow + 200, c, "192.0.2.1", kNow + 200, 60, config, 100),
            A::kSiteLimit);
  EXPECT_EQ(store->seenCount().value(), 1);

  // A new UTC day starts from zero; its first caller is a new user of that day.
  int64_t tomorrow = kNow + 16 * 3600;
  EXPECT_EQ(store->admit("8", tomorrow, c, "192.0.2.1", tomorrow, 60, config, 100), A::kAdmitted);
  days = store->days(10);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].day, "2027-01-16");
  EXPECT_EQ(days[0].calls, 1);
  EXPECT_EQ(days[0].users, 1);
}

TEST_F(AgentStoreTest, AnAddressHasItsOwnDayWhateverKeysItUsesAndZeroMeansOff) {
  auto store = open({});
  AgentConfig config;
  config.perUser = 5;
  config.perDay = 100;
  using A = AgentStore::Admission;
  int id = 0;
  auto admit = [&](const std::string& who, const std::string& address, const AgentConfig& with,
                   int perAddress) {
    return store->admit(std::to_string(++id), kNow, who, address, kNow, 60, with, perAddress);
  };
  // Fresh keys from one address: the address's day ends, another address's does not.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(admit(std::string(64, static_cast<char>('a' + i)), "192.0.2.7", config, 3),
              A::kAdmitted);
  }
  EXPECT_EQ(admit(std::string(64, 'x'), "192.0.2.7", config, 3), A::kAddressLimit);
  EXPECT_EQ(admit(std::string(64, 'x'), "2001:db8:1:2::/64", config, 3), A::kAdmitted);
  // A call the service could not answer is taken back from the person, the address and the site.
  store->refund(std::string(64, 'a'), "192.0.2.7", kNow);
  EXPECT_EQ(admit(std::string(64, 'y'), "192.0.2.7", config, 3), A::kAdmitted);
  EXPECT_EQ(store->days(1)[0].calls, 4);
  // 0 is off: no first call for anyone, known or new.
  AgentConfig off = config;
  off.perUser = 0;
  EXPECT_EQ(admit(std::string(64, 'z'), "192.0.2.9", off, 3), A::kUserLimit);
  EXPECT_EQ(admit(std::string(64, 'b'), "192.0.2.9", off, 3), A::kUserLimit);
  EXPECT_EQ(admit(std::string(64, 'z'), "192.0.2.10", config, 0), A::kAddressLimit);
  EXPECT_EQ(store->days(1)[0].calls, 4);
}

TEST_F(AgentStoreTest, APerUserLimitOfZeroTurnsTheServiceOff) {
  AgentSettings settings;
  settings.secret = kSecret;
  settings.key = kKey;
  settings.model = "m";
  settings.perUser = 0;
  EXPECT_FALSE(open(settings)->config().usable());
}

TEST_F(AgentStoreTest, ANewBaseNeedsTheKeyAgain) {
  AgentSettings settings;
  settings.secret = kSecret;
  settings.key = kKey;
  settings.base = "https://one.example/v1";
  auto store = open(settings);
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::optional<std::string> key;
    bool clearKey;
    bool saved;
    std::string keyAfter;
  };
  const Case cases[] = {
      {"the same base", "https://one.example/v1", std::nullopt, false, true, kKey},
      {"a new base alone", "https://two.example/v1", std::nullopt, false, false, kKey},
      {"a new base with a new key", "https://two.example/v1", "sk-new-key-1", false, true,
       "sk-new-key-1"},
      {"back again with the key cleared", "https://one.example/v1", std::nullopt, true, true, ""},
      {"a new base with no key held", "https://three.example/v1", std::nullopt, false, true, ""},
  };
  for (const Case& c : cases) {
    AgentConfigChange change;
    change.base = c.base;
    change.key = c.key;
    change.clearKey = c.clearKey;
    EXPECT_EQ(store->saveConfig(change).ok(), c.saved) << c.name;
    EXPECT_EQ(store->config().key, c.keyAfter) << c.name;
  }
  EXPECT_EQ(store->config().base, "https://three.example/v1");
}

TEST_F(AgentStoreTest, AnotherProcessSaveReachesThisOneOnRefresh) {
  AgentSettings settings;
  settings.secret = kSecret;
  settings.key = kKey;
  settings.model = "m";
  auto mine = open(settings);
  auto theirs = open(settings);
  ASSERT_TRUE(mine->config().usable());
  AgentConfigChange change;
  change.clearKey = true;
  change.perDay = 0;
  ASSERT_TRUE(theirs->saveConfig(change).ok());
  EXPECT_EQ(mine->config().key, kKey) << "not read yet";
  mine->refresh();
  EXPECT_EQ(mine->config().key, "");
  EXPECT_EQ(mine->config().perDay, 0);
  EXPECT_FALSE(mine->config().usable());
}

TEST_F(AgentStoreTest, AKeyThatCannotBeOpenedIsStillKnownAsStored) {
  AgentSettings settings;
  settings.secret = kSecret;
  settings.key = kKey;
  open(settings).reset();
  settings.key.reset();
  settings.secret = "another-secret-of-some-length";
  auto store = open(settings);
  EXPECT_EQ(store->config().key, "");
  EXPECT_TRUE(store->config().keyStored);
  EXPECT_NE(store->keyProblem(), "");
}

TEST_F(AgentStoreTest, TheLastErrorIsKept) {
  auto store = open({});
  EXPECT_FALSE(store->lastError());
  store->recordError(kNow, "HTTP 500: first");
  store->recordError(kNow + 5, "HTTP 401: second");
  auto error = store->lastError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->at, kNow + 5);
  EXPECT_EQ(error->message, "HTTP 401: second");
}

}  // namespace
}  // namespace pairloom
