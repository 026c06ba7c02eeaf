#include "agent/agent_store.h"

#include <ctime>

namespace pairloom {

// What every back end shares: the configuration's defaults, checks, sealing and the copy in
// memory.
namespace {

// Defaults of a configuration that neither the settings nor the admin console gave.
constexpr const char* kDefaultBase = "https://openrouter.ai/api/v1";
constexpr int kDefaultPerUser = 20;
constexpr int kDefaultPerDay = 500;
constexpr int kDefaultMaxTokens = 1500;

std::string rangeError(const char* what, int value, int low, int high) {
  if (value >= low && value <= high) return "";
  return std::string(what) + "必须在 " + std::to_string(low) + " 到 " + std::to_string(high) +
         " 之间。";
}

std::optional<int64_t> asInteger(const std::optional<int>& v) {
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace

std::string AgentConfig::keyTail() const {
  return key.size() <= 4 ? key : key.substr(key.size() - 4);
}

std::string AgentStore::utcDay(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

AgentStore::AgentStore(std::optional<KeySeal> seal, const AgentSettings& settings)
    : seal_(std::move(seal)), settings_(settings) {}

Status AgentStore::start() {
  std::lock_guard lock(changeMutex_);
  StoredConfig first;
  first.base = settings_.base;
  first.model = settings_.model;
  first.perUser = asInteger(settings_.perUser);
  first.perDay = asInteger(settings_.perDay);
  first.maxTokens = asInteger(settings_.maxTokens);
  if (seal_ && settings_.key && !settings_.key->empty()) {
    auto sealed = seal_->seal(*settings_.key);
    if (!sealed.ok()) {
      return Status::error("cannot store the agent configuration: the key cannot be sealed");
    }
    first.keySealed = std::move(sealed).value();
  }
  if (!fillConfig(first)) return Status::error("cannot store the agent configuration");
  return load();
}

Status AgentStore::load() {
  std::optional<StoredConfig> row = readConfig();
  if (!row) return Status::error("cannot read the agent configuration");
  apply(*row);
  return Status::success();
}

void AgentStore::refresh() {
  std::lock_guard lock(changeMutex_);
  std::optional<StoredConfig> row = readConfig();
  // A database that cannot be read now leaves the configuration in force as it is.
  if (row && row != loaded_) apply(*row);
}

void AgentStore::apply(const StoredConfig& stored) {
  const StoredConfig* row = &stored;
  AgentConfig config;
  config.base = row->base.value_or(kDefaultBase);
  config.model = row->model.value_or("");
  config.perUser = static_cast<int>(row->perUser.value_or(kDefaultPerUser));
  config.perDay = static_cast<int>(row->perDay.value_or(kDefaultPerDay));
  config.maxTokens = static_cast<int>(row->maxTokens.value_or(kDefaultMaxTokens));
  std::string problem;
  if (!row->keySealed) {
    // Never stored: only possible without a secret, and then the settings' key is used as is.
    if (settings_.key && !settings_.key->empty()) {
      config.key = *settings_.key;
      config.keyStored = true;
      problem = "PAIRLOOM_SECRET is not set, so the provider key of the settings is used but not "
                "stored";
    }
  } else if (!row->keySealed->empty()) {
    config.keyStored = true;
    Result<std::string> plain =
        seal_ ? seal_->open(*row->keySealed) : Status::error("no server secret to open it with");
    if (plain.ok()) {
      config.key = std::move(plain).value();
    } else {
      problem = seal_ ? "the stored provider key cannot be opened with this PAIRLOOM_SECRET"
                      : "a provider key is stored, but PAIRLOOM_SECRET is not set to open it";
    }
  }
  loaded_ = stored;
  std::lock_guard configLock(configMutex_);
  config_ = std::move(config);
  keyProblem_ = std::move(problem);
}

AgentConfig AgentStore::config() const {
  std::lock_guard lock(configMutex_);
  return config_;
}

std::string AgentStore::keyProblem() const {
  std::lock_guard lock(configMutex_);
  return keyProblem_;
}

Status AgentStore::saveConfig(const AgentConfigChange& change) {
  std::string problem;
  if (change.perUser) problem = rangeError("每人每天的次数", *change.perUser, 0, 10000);
  if (problem.empty() && change.perDay) {
    problem = rangeError("全站每天的次数", *change.perDay, 0, 1000000);
  }
  if (problem.empty() && change.maxTokens) {
    problem = rangeError("每次输出的 tokens", *change.maxTokens, 100, 8000);
  }
  if (!problem.empty()) return Status::error(problem);
  StoredConfig values;
  if (change.clearKey) {
    values.keySealed = std::string();
  } else if (change.key && !change.key->empty()) {
    if (!seal_) return Status::error("服务器没有设置 PAIRLOOM_SECRET，不能保存 Key。");
    Result<std::string> sealed = seal_->seal(*change.key);
    if (!sealed.ok()) return Status::error("Key 加密失败，没有保存。");
    values.keySealed = std::move(sealed).value();
  }
  values.base = change.base;
  values.model = change.model;
  values.perUser = asInteger(change.perUser);
  values.perDay = asInteger(change.perDay);
  values.maxTokens = asInteger(change.maxTokens);
  std::lock_guard lock(changeMutex_);
  if (change.base && !values.keySealed) {
    // Judged against the database, not the copy in memory: another process may have saved.
    std::optional<StoredConfig> row = readConfig();
    if (!row) return Status::error("配置没有保存：数据库读取失败。");
    bool keyHeld =
        row->keySealed ? !row->keySealed->empty() : (settings_.key && !settings_.key->empty());
    // A trailing slash names the same address: calls trim it.
    auto trimmed = [](std::string base) {
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base;
    };
    if (keyHeld && trimmed(*change.base) != trimmed(row->base.value_or(kDefaultBase))) {
      return Status::error(
          "换了接口地址，请重新填写 API Key（原来的 Key 不会发往新地址），或者先删除 Key。");
    }
  }
  if (!writeConfig(values)) return Status::error("配置没有保存：数据库写入失败。");
  if (!load().ok()) return Status::error("配置已保存，但读回失败。");
  return Status::success();
}

}  // namespace pairloom
