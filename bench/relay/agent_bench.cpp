#include "agent_bench.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <iostream>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "relay_process.h"
#include "seed.h"
#include "ws_client.h"

namespace pairloom::bench {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The workers and waiting places of the relay under test: 16 calls fill it.
constexpr int kWorkers = 8;
constexpr int kQueued = 8;
constexpr const char* kPublicRelay = "wss://bench.example/relay";
constexpr const char* kEndpoint = "https://bench.example/api/agent";

[[noreturn]] void die(const std::string& message) {
  std::cerr << "relay-bench: agent: " << message << "\n";
  std::exit(1);
}

std::string fixed(double value, int decimals) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << value;
  return out.str();
}

std::string grouped(double value) {
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// An OpenAI-compatible provider on loopback that answers every chat request at once, or, while
// `hang` is set, holds it unanswered until it stops. Runs on a thread of its own.
class StandinProvider {
 public:
  StandinProvider() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~StandinProvider() {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (auto& session : sessions_) session->socket.close(ignored);
      ioc_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<bool> hang{false};
  std::atomic<int> held{0};
  std::atomic<long> answered{0};

 private:
  struct Session {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      sessions_.push_back(std::make_shared<Session>(std::move(socket)));
      read(sessions_.back());
      accept();
    });
  }

  void read(const std::shared_ptr<Session>& session) {
    session->request = {};
    http::async_read(session->socket, session->buffer, session->request,
                     [this, session](beast::error_code ec, size_t) {
                       if (ec) return;
                       if (hang) {
                         ++held;
                         return;
                       }
                       auto& res = session->response;
                       res = {};
                       res.result(http::status::ok);
                       res.version(11);
                       res.keep_alive(true);
                       res.set(http::field::content_type, "application/json");
                       res.body() =
                           R"({"choices":[{"message":{"role":"assistant","content":"{\"score\":80}"}}],)"
                           R"("usage":{"prompt_tokens":400,"completion_tokens":60}})";
                       res.prepare_payload();
                       http::async_write(session->socket, res,
                                         [this, session](beast::error_code wec, size_t) {
                                           ++answered;
                                           if (!wec) read(session);
                                         });
                     });
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::list<std::shared_ptr<Session>> sessions_;
  std::thread thread_;
};

// One keep-alive HTTP connection to the relay; blocking.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // The status of POST /api/agent with `body`; 0 when the connection failed.
  int post(const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/api/agent", 11};
    req.set(http::field::host, "bench.example");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return 0;
    http::response<http::string_body> res;
    buffer_.clear();
    http::read(stream_, buffer_, res, ec);
    if (ec) return 0;
    return res.result_int();
  }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::vector<std::string> signedRequests(size_t count, uint64_t seed) {
  std::vector<Key> keys = makeKeys(std::max<size_t>(1, count / 5000 + 1), seed);
  std::vector<Event> events(count);
  std::vector<const Key*> signers(count);
  int64_t now = nowSeconds();
  nlohmann::json content = {
      {"task", "match"},
      {"mine", "称呼：小林\n做了八年后端，主要写 C++ 和 Go，最近在做分布式存储。\n标签：C++、Go、存储"}};
  for (size_t i = 0; i < count; ++i) {
    events[i].kind = 27235;
    events[i].createdAt = now;
    events[i].tags = {{"u", kEndpoint}};
    // Requests of one key in one second differ in content, or they would share an id.
    content["theirs"] = "称呼：Ada " + std::to_string(seed) + "-" + std::to_string(i) +
                        "\nFrontend developer, TypeScript and design systems.\n标签：TypeScript、设计";
    events[i].content = content.dump();
    signers[i] = &keys[i % keys.size()];
  }
  signAll(events, signers);
  std::vector<std::string> bodies;
  bodies.reserve(count);
  for (auto& e : events) bodies.push_back(std::move(e.raw));
  return bodies;
}

long replayOnce(RelayClient& client, const std::string& req) {
  client.send(req);
  long events = 0;
  for (;;) {
    std::string message = client.receive();
    if (message.empty() || message.rfind("[\"CLOSED\"", 0) == 0) return -1;
    if (message == "[\"EOSE\",\"dm\"]") return events;
    ++events;
  }
}

}  // namespace

void agentBench(const std::string& relayBinary, int runs, bool verbose) {
  constexpr size_t kOverheadCalls = 2000;
  constexpr size_t kBlast = 12000;
  constexpr size_t kClients = 4;
  constexpr size_t kReplays = 20;
  if (runs <= 0) runs = 1;

  StandinProvider provider;
  TempDir dir;
  Key owner = makeKeys(1, 501)[0];
  if (seedStore(dir.path() / "relay.db", dmHistory(owner, 2000, 2000, 502)) != 6000) {
    die("seeding failed");
  }
  std::map<std::string, std::string> env = {
      {"PAIRLOOM_RATE_REQS", "1000000000"},
      {"PAIRLOOM_RATE_REQS_BURST", "1000000000"},
      {"PAIRLOOM_PUBLIC_RELAY", kPublicRelay},
      {"PAIRLOOM_MODEL_BASE", "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"},
      {"PAIRLOOM_MODEL", "bench/model"},
      {"PAIRLOOM_MODEL_KEY", "sk-bench-key-0000"},
      {"PAIRLOOM_SECRET", "bench-secret-0123456789abcdef"},
      {"PAIRLOOM_PER_USER", "10000"},
      {"PAIRLOOM_PER_DAY", "1000000"},
      // Every bench client is one loopback address, and the stand-in provider is on loopback.
      {"PAIRLOOM_AGENT_ADDRESS_RATE", "1000000"},
      {"PAIRLOOM_AGENT_ADDRESS_BURST", "1000000"},
      {"PAIRLOOM_AGENT_ADDRESS_DAY", "1000000"},
      {"PAIRLOOM_MODEL_PRIVATE", "1"},
      {"PAIRLOOM_AGENT_WORKERS", std::to_string(kWorkers)},
      {"PAIRLOOM_AGENT_QUEUE", std::to_string(kQueued)},
  };
  RelayProcess relay(relayBinary, dir.path() / "relay.db", env);
  std::string error;
  if (!relay.start(std::chrono::seconds(30), error)) die(error);
  Watchdog watchdog("agent", std::chrono::seconds(300), relay.pid());

  auto ws = std::make_unique<RelayClient>();
  if (!ws->connect(relay.port(), error) || !ws->authenticate(owner, kPublicRelay, error)) die(error);
  std::string replayReq = "[\"REQ\",\"dm\",{\"kinds\":[4444],\"#p\":[\"" + owner.pubkey +
                          "\"],\"limit\":2000},{\"kinds\":[4444],\"authors\":[\"" + owner.pubkey +
                          "\"],\"limit\":2000}]";
  auto replayTimes = [&] {
    std::vector<double> samples;
    for (size_t i = 0; i < kReplays + 2; ++i) {
      auto start = Clock::now();
      if (replayOnce(*ws, replayReq) != 4000) die("the dm replay did not bring 4,000 messages");
      if (i >= 2) samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(samples);
  };
  double replayIdle = replayTimes();

  // Every call through the relay, and the same provider answer fetched directly, one at a time.
  std::vector<double> overheadMs, cpuMicros;
  for (int run = 0; run < runs; ++run) {
    std::vector<std::string> bodies = signedRequests(kOverheadCalls, 600 + run);
    HttpClient client(relay.port());
    double cpuBefore = relay.cpuSeconds();
    auto start = Clock::now();
    for (const auto& body : bodies) {
      int status = client.post(body);
      if (status != 200) die("an instant call got status " + std::to_string(status));
    }
    double relayMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cpuMicros.push_back((relay.cpuSeconds() - cpuBefore) * 1e6 / kOverheadCalls);
    overheadMs.push_back(relayMs / kOverheadCalls);
  }

  // 16 calls that the provider never answers fill every worker and waiting place.
  provider.hang = true;
  std::vector<std::string> hung = signedRequests(kWorkers + kQueued, 700);
  std::vector<std::thread> hangers;
  for (size_t i = 0; i < hung.size(); ++i) {
    hangers.emplace_back([&, i] {
      HttpClient client(relay.port());
      client.post(hung[i]);
    });
  }
  // Full once a probe is refused as busy (503) while every worker holds a provider call.
  std::vector<std::string> probes = signedRequests(200, 701);
  HttpClient probeClient(relay.port());
  size_t probe = 0;
  while (provider.held < kWorkers || probeClient.post(probes[probe]) != 503) {
    if (++probe == probes.size()) die("the pool never filled");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double replayHung = replayTimes();

  std::vector<double> rates;
  std::map<int, long> statuses;
  std::mutex statusMutex;
  for (int run = 0; run < runs; ++run) {
    // Signed per run, so that every request is fresh and passes the clock check.
    std::vector<std::string> blast = signedRequests(kBlast, 800 + run);
    std::atomic<size_t> next{0};
    std::vector<std::thread> clients;
    double cpuBefore = relay.cpuSeconds();
    auto start = Clock::now();
    for (size_t c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        HttpClient client(relay.port());
        std::map<int, long> mine;
        for (size_t i = next++; i < blast.size(); i = next++) ++mine[client.post(blast[i])];
        std::lock_guard lock(statusMutex);
        for (auto [status, count] : mine) statuses[status] += count;
      });
    }
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(static_cast<double>(blast.size()) / seconds);
    if (verbose) {
      std::cerr << "  blast run " << run + 1 << ": " << grouped(rates.back()) << " requests/s, relay CPU "
                << fixed((relay.cpuSeconds() - cpuBefore) * 1e6 / kBlast, 0) << " µs each\n";
    }
  }
  if (provider.held < kWorkers) die("the hung provider calls ended during the run");
  if (statuses.count(0)) die("a connection failed during the run");

  ws.reset();
  // Stopping the relay ends the hung calls and closes their connections.
  if (!relay.stop()) die("the relay did not stop cleanly");
  for (auto& t : hangers) t.join();

  std::string counts;
  for (auto [status, count] : statuses) {
    counts += (counts.empty() ? "" : ", ") + std::to_string(status) + " × " + grouped(count);
  }
  std::cout << "agent call overhead: " << fixed(median(overheadMs), 2)
            << " ms per call with an instant stand-in provider (no target; relay CPU "
            << fixed(median(cpuMicros), 0) << " µs per call: signature, limits, accounting, "
            << "prompt, provider round trip; " << kOverheadCalls << " calls one at a time)"
            << std::endl;
  std::cout << "agent under hung provider calls: " << grouped(median(rates))
            << " requests/s refused or answered while " << kWorkers + kQueued
            << " provider calls hang (target ≥ 2,000; " << kClients << " keep-alive clients, "
            << grouped(kBlast) << " requests a run, " << runs << " run(s); " << counts << ")"
            << std::endl;
  std::cout << "dm replay while provider calls hang: " << fixed(replayHung, 1) << " ms (idle "
            << fixed(replayIdle, 1) << " ms; REQ to EOSE for 4,000 messages, median of "
            << kReplays << ")" << std::endl;
}

}  // namespace pairloom::bench
