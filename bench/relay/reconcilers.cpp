#include "reconcilers.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "hex.h"

namespace pairloom::bench {
namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "bench: " << message << std::endl;
  std::exit(1);
}

negentropy::Item itemOf(const Event& event) {
  negentropy::Item item;
  item.timestamp = static_cast<uint64_t>(event.createdAt);
  if (!fromLowerHex(event.id, item.id.data(), item.id.size())) die("reconcilers: a bad event id");
  return item;
}

std::string hexOf(const std::string& bytes) {
  return toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

Reconcilers::Reconcilers(uint16_t port, const std::string& relayUrl, const Key& owner,
                         const std::vector<Event>& history,
                         const std::vector<std::string>& addresses) {
  // The two filters a device reconciles its direct messages by: what it sent, what it received.
  Side sent{R"({"kinds":[4444],"authors":[")" + owner.pubkey + R"("]})", {}};
  Side received{R"({"kinds":[4444],"#p":[")" + owner.pubkey + R"("]})", {}};
  for (const Event& event : history) {
    if (event.kind != 4444) continue;
    if (event.pubkey == owner.pubkey) sent.items.push_back(itemOf(event));
    for (const auto& tag : event.tags) {
      if (tag.size() >= 2 && tag[0] == "p" && tag[1] == owner.pubkey) {
        received.items.push_back(itemOf(event));
        break;
      }
    }
  }
  negentropy::seal(sent.items);
  negentropy::seal(received.items);
  sides_ = {std::move(sent), std::move(received)};
  for (const std::string& address : addresses) {
    auto client = std::make_unique<RelayClient>();
    std::string error;
    if (!client->connect(port, error, address) || !client->authenticate(owner, relayUrl, error)) {
      die("reconciling connection from " + address + ": " + error);
    }
    clients_.push_back(std::move(client));
  }
}

Reconcilers::~Reconcilers() { stop(); }

void Reconcilers::start(double perSecond) {
  for (auto& client : clients_) {
    threads_.emplace_back([this, conn = client.get(), perSecond] { run(*conn, perSecond); });
  }
}

void Reconcilers::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread blocked on the relay's answer returns once its connection ends.
  for (auto& client : clients_) client->shutdownSocket();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

std::string Reconcilers::firstFailure() const {
  std::lock_guard lock(mutex_);
  return firstFailure_;
}

void Reconcilers::fail(const std::string& why) {
  std::lock_guard lock(mutex_);
  // What ends at stop() is not a failure of the relay.
  if (stopping_) return;
  ++failed_;
  if (firstFailure_.empty()) firstFailure_ = why;
}

void Reconcilers::run(RelayClient& client, double perSecond) {
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / perSecond));
  size_t next = 0;
  auto due = std::chrono::steady_clock::now();
  while (!stopping_) {
    bool ok = true;
    for (const Side& side : sides_) ok = reconcile(client, side, next) && ok;
    if (stopping_) return;
    if (ok) ++complete_;
    due += pause;
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, due, [&] { return stopping_.load(); });
  }
}

bool Reconcilers::reconcile(RelayClient& client, const Side& side, size_t& next) {
  negentropy::Reconciler reconciler(side.items, true);
  std::string sub = "r";
  sub += std::to_string(next++);
  client.send(nlohmann::json::array({"NEG-OPEN", sub, nlohmann::json::parse(side.filter),
                                     hexOf(reconciler.initiate())})
                  .dump());
  bool done = false;
  while (!done) {
    std::string text = client.receive();
    if (text.empty()) {
      fail("a reconciling connection ended");
      return false;
    }
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_array() || message.size() < 3 || message[1] != sub) continue;
    if (message[0] == "NEG-ERR") {
      fail("NEG-ERR: " + message[2].dump());
      return false;
    }
    if (message[0] != "NEG-MSG" || !message[2].is_string()) continue;
    const std::string hex = message[2].get<std::string>();
    std::string bytes(hex.size() / 2, '\0');
    if (hex.size() % 2 != 0 ||
        !fromLowerHex(hex, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())) {
      fail("a NEG-MSG that is not lower-case hex");
      return false;
    }
    auto answer = reconciler.reconcile(bytes);
    if (!answer) {
      fail("a malformed NEG-MSG: " + answer.error().message());
      return false;
    }
    if (answer->empty()) {
      done = true;
    } else {
      client.send(nlohmann::json::array({"NEG-MSG", sub, hexOf(*answer)}).dump());
    }
  }
  client.send(nlohmann::json::array({"NEG-CLOSE", sub}).dump());
  if (!reconciler.have().empty() || !reconciler.need().empty()) {
    fail("the relay's set differs from the device's: " + std::to_string(reconciler.need().size()) +
         " missing, " + std::to_string(reconciler.have().size()) + " only on the device");
    return false;
  }
  return true;
}

}  // namespace pairloom::bench
