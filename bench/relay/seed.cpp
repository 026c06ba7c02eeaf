#include "seed.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "nostr/event.h"
#include "store/store.h"

namespace pairloom::bench {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& list) {
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
}

// Skill tags from common to rare: picked with weights 1/(rank+1), so a few match thousands of
// cards and the tail matches a handful.
const std::vector<std::string> kSkills = {
    "TypeScript", "Python",       "前端",       "后端",       "React",       "Go",       "Rust",
    "机器学习",   "Java",         "产品设计",   "Kubernetes", "数据分析",    "全栈",     "Linux",
    "C++",        "iOS",          "Android",    "PostgreSQL", "分布式系统",  "嵌入式",   "独立游戏",
    "LLM",        "运维",         "安全",       "Vue",        "Swift",       "Kotlin",   "区块链",
    "音视频",     "测试开发",     "编译器",     "数据库",     "WebAssembly", "图形学",   "Unity",
    "推荐系统",   "自然语言处理", "计算机视觉", "Elixir",     "Haskell",     "OCaml",    "Zig",
    "网络协议",   "操作系统",     "FPGA",       "量化交易",   "开源社区",    "技术写作", "Figma",
    "用户研究",   "SRE",          "Terraform",  "GraphQL",    "Redis",       "Kafka",    "Spark",
    "Flutter",    "小程序",       "Solidity",   "P2P"};

const std::vector<std::string> kSurnames = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵",
                                            "吴", "周", "徐", "孙", "马", "朱", "胡", "郭",
                                            "何", "林", "罗", "高", "郑", "梁", "谢", "宋"};
const std::vector<std::string> kGiven = {
    "伟", "芳",   "娜",   "敏",   "静",   "磊",   "洋",   "艳",   "勇",   "军",
    "杰", "娟",   "涛",   "明",   "超",   "秀英", "霞",   "平",   "刚",   "桂英",
    "晨", "宇轩", "子涵", "欣怡", "浩然", "一鸣", "思远", "雨桐", "嘉怡", "博文"};
const std::vector<std::string> kFirst = {"Alice", "Bob",   "Carol",  "David",  "Emma",  "Frank",
                                         "Grace", "Henry", "Ivy",    "Jack",   "Kate",  "Leo",
                                         "Mia",   "Noah",  "Olivia", "Paul",   "Quinn", "Ruby",
                                         "Sam",   "Tina",  "Uma",    "Victor", "Wendy", "Yuki"};
const std::vector<std::string> kLast = {"Chen",   "Smith", "Wang",    "Garcia", "Kim",  "Nguyen",
                                        "Müller", "Rossi", "Tanaka",  "Silva",  "Lee",  "Brown",
                                        "Lopez",  "Park",  "Ivanova", "Zhou",   "Khan", "Novak"};
const std::vector<std::string> kIntroParts = {
    "全栈工程师，喜欢把想法快速做成产品。",
    "在一家创业公司做后端，主要写 Go 和 Rust。",
    "Frontend engineer who cares about accessibility and fast pages.",
    "最近在研究大模型推理优化和 LLM 应用。",
    "Maintainer of a small open source database driver.",
    "做了八年嵌入式开发，现在转向物联网平台。",
    "独立开发者，做过两款独立游戏，正在找美术合作。",
    "I build data pipelines with Python, Spark and Kafka.",
    "对编译器和程序语言设计很感兴趣，业余写解释器。",
    "产品设计师，擅长用户研究和交互原型。",
    "Security researcher, mostly web and mobile apps.",
    "想找人一起做开源项目，方向是分布式存储。",
    "在读研究生，方向是计算机视觉。",
    "SRE at a cloud company; Kubernetes and Terraform every day.",
    "喜欢写技术博客，也在做一个播客。",
    "Looking for a co-founder for a developer tools startup.",
    "熟悉 React、TypeScript 和 Node.js，做过几个小程序。",
    "量化交易背景，会一点 C++ 和 Python。",
    "Mobile developer (iOS and Android), Flutter fan.",
    "周末会去参加黑客松，欢迎来聊。"};

// Runs body(i) for i in [0, count) on every core.
template <typename Body>
void parallelFor(size_t count, Body body) {
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) body(i);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<Key> makeKeys(size_t count, uint64_t seed) {
  std::vector<Key> keys(count);
  std::mt19937_64 rng(seed);
  for (auto& key : keys) {
    for (auto& b : key.secret) b = static_cast<uint8_t>(rng());
  }
  static secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  parallelFor(count, [&](size_t i) {
    secp256k1_keypair keypair;
    secp256k1_xonly_pubkey pubkey;
    std::array<uint8_t, 32> x{};
    // A secret outside the curve order (odds about 2^-128) is nudged until it is valid.
    while (!secp256k1_keypair_create(context, &keypair, keys[i].secret.data())) {
      ++keys[i].secret[31];
    }
    if (!secp256k1_keypair_xonly_pub(context, &pubkey, nullptr, &keypair) ||
        !secp256k1_xonly_pubkey_serialize(context, x.data(), &pubkey)) {
      std::cerr << "relay-bench: key derivation failed\n";
      std::exit(1);
    }
    keys[i].pubkey = toHex(x.data(), x.size());
  });
  return keys;
}

void signAll(std::vector<Event>& events, const std::vector<const Key*>& signers) {
  parallelFor(events.size(), [&](size_t i) { signEvent(events[i], signers[i]->secret.data()); });
}

std::string randomBase64(std::mt19937_64& rng, size_t length) {
  std::string out(length, 'A');
  for (auto& c : out) c = kBase64[rng() & 63];
  return out;
}

Event directMessage(const Key& from, const std::string& to, int64_t createdAt,
                    std::mt19937_64& rng) {
  Event event;
  event.kind = 4444;
  event.createdAt = createdAt;
  event.tags = {{"p", to}};
  // NIP-44 output of a short chat message or a hello with a card: a few hundred characters.
  event.content = randomBase64(rng, std::uniform_int_distribution<size_t>(120, 600)(rng));
  event.pubkey = from.pubkey;
  return event;
}

std::vector<Event> dmHistory(const Key& owner, size_t perSide, size_t noise, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Key> peers = makeKeys(50, seed + 1);
  std::vector<Key> others = makeKeys(200, seed + 2);
  int64_t now = nowSeconds();
  auto when = [&] { return now - std::uniform_int_distribution<int64_t>(0, 30 * 24 * 3600)(rng); };
  std::vector<Event> events;
  std::vector<const Key*> signers;
  for (size_t i = 0; i < perSide; ++i) {
    const Key& peer = peers[i % peers.size()];
    events.push_back(directMessage(peer, owner.pubkey, when(), rng));
    signers.push_back(&peer);
    events.push_back(directMessage(owner, peer.pubkey, when(), rng));
    signers.push_back(&owner);
  }
  for (size_t i = 0; i < noise; ++i) {
    const Key& from = pick(rng, others);
    const Key& to = pick(rng, others);
    events.push_back(directMessage(from, to.pubkey, when(), rng));
    signers.push_back(&from);
  }
  signAll(events, signers);
  return events;
}

Event card(const Key& author, int64_t createdAt, std::mt19937_64& rng) {
  std::vector<double> weights;
  for (size_t i = 0; i < kSkills.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<size_t> skill(weights.begin(), weights.end());
  Event e;
  e.kind = 31000;
  e.createdAt = createdAt;
  std::string name = rng() % 2 ? pick(rng, kSurnames) + pick(rng, kGiven)
                               : pick(rng, kFirst) + " " + pick(rng, kLast);
  e.tags = {{"d", "card"}, {"name", name}};
  size_t parts = 1 + rng() % 3;
  for (size_t p = 0; p < parts; ++p) {
    if (p) e.content += ' ';
    e.content += pick(rng, kIntroParts);
  }
  size_t skills = 1 + rng() % 8;
  std::vector<size_t> chosen;
  for (size_t s = 0; s < skills; ++s) {
    size_t k = skill(rng);
    if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) continue;
    chosen.push_back(k);
    e.tags.push_back({"t", kSkills[k]});
  }
  e.pubkey = author.pubkey;
  return e;
}

std::vector<Event> cards(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Key> authors = makeKeys(count, seed + 1);
  int64_t now = nowSeconds();
  std::vector<Event> events(count);
  std::vector<const Key*> signers(count);
  for (size_t i = 0; i < count; ++i) {
    int64_t createdAt = now - std::uniform_int_distribution<int64_t>(0, 180 * 24 * 3600)(rng);
    events[i] = card(authors[i], createdAt, rng);
    signers[i] = &authors[i];
  }
  signAll(events, signers);
  return events;
}

const std::vector<std::string>& plazaQueries() {
  static const std::vector<std::string> queries = {
      "rust",        "前端",     "机器学习", "react 前端", "全栈",
      "kubernetes",  "独立游戏", "张",       "数据库",     "python 数据分析",
      "webassembly", "编译器",   "后端 go",  "设计",       "Alice",
      "开源",        "LLM 推理", "安全",     "分布式存储", "嵌入式 物联网",
      "typescript",  "黑客松",   "Zig",      "王伟"};
  return queries;
}

int64_t seedStore(const std::filesystem::path& path, std::vector<Event> events) {
  auto opened = Store::open(path.string());
  if (!opened.ok()) {
    std::cerr << "relay-bench: " << opened.error().message() << "\n";
    return -1;
  }
  std::unique_ptr<Store> store = std::move(opened).value();
  std::atomic<int64_t> stored{0};
  for (auto& event : events) {
    store->save(std::make_shared<const Event>(std::move(event)),
                [&stored](const Store::SaveResult& result) {
                  if (result.outcome == Store::Outcome::kStored) ++stored;
                });
  }
  // Closing drains the queue: every event above is committed before this returns.
  store.reset();
  return stored;
}

}  // namespace pairloom::bench
