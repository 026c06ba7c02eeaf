#include "net/ip_table.h"

#include <gtest/gtest.h>

namespace pairloom {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(IpTableTest, RateLimitsSurviveAReconnectUntilTheBucketsAreFullAgain) {
  Limits limits;
  limits.eventsPerSecondPerIp = 1;
  limits.eventBurstPerIp = 3;
  IpTable table(limits);
  auto t0 = IpTable::Clock::now();
  ASSERT_TRUE(table.connect("192.0.2.1", t0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.takeEvent("192.0.2.1", t0));
  EXPECT_FALSE(table.takeEvent("192.0.2.1", t0));
  table.disconnect("192.0.2.1");

  // Back two seconds later, with a sweep in between: two tokens have come back, not three.
  auto t2 = t0 + seconds(2);
  ASSERT_TRUE(table.connect("192.0.2.1", t2));
  EXPECT_TRUE(table.takeEvent("192.0.2.1", t2));
  EXPECT_TRUE(table.takeEvent("192.0.2.1", t2));
  EXPECT_FALSE(table.takeEvent("192.0.2.1", t2));
  table.disconnect("192.0.2.1");

  // Once full again, an address without connections is forgotten.
  ASSERT_TRUE(table.connect("192.0.2.2", t2 + seconds(2)));
  EXPECT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.connect("192.0.2.2", t2 + seconds(4)));
  EXPECT_EQ(table.size(), 1u);
}

TEST(IpTableTest, CapsConnectionsPerAddressAndInAll) {
  Limits limits;
  limits.maxConnectionsPerIp = 2;
  limits.maxConnections = 3;
  IpTable table(limits);
  auto now = IpTable::Clock::now();
  EXPECT_TRUE(table.connect("a", now));
  EXPECT_TRUE(table.connect("a", now));
  EXPECT_FALSE(table.connect("a", now));
  EXPECT_TRUE(table.connect("b", now));
  EXPECT_FALSE(table.connect("c", now + milliseconds(1)));
  table.disconnect("a");
  EXPECT_TRUE(table.connect("c", now + milliseconds(2)));
}

// Behind a proxy every connection comes from the proxy; the limits must count the person.
TEST(IpTableTest, ClientAddressTakesTheRightMostUntrustedHopFromTrustedProxiesOnly) {
  std::vector<AddressRange> proxies = loopbackRanges();
  AddressRange lan;
  ASSERT_TRUE(parseAddressRange("10.0.0.0/8", lan));
  proxies.push_back(lan);
  struct Case {
    std::string peer;
    std::string forwardedFor;
    std::string client;
  } cases[] = {
      // A peer that is no proxy is the client, whatever it claims.
      {"203.0.113.7", "198.51.100.1", "203.0.113.7"},
      {"::ffff:203.0.113.7", "", "203.0.113.7"},
      // A trusted proxy: the right-most hop that is not a trusted proxy.
      {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "6.6.6.6, 198.51.100.1, 10.1.2.3", "198.51.100.1"},
      {"::1", " 198.51.100.1 ,10.1.2.3 ", "198.51.100.1"},
      // Only proxies in the chain: the one furthest out.
      {"127.0.0.1", "10.9.9.9, 10.1.2.3", "10.9.9.9"},
      // No header, or junk in the chain: the last proxy that can be told apart.
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1, unknown", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1, unknown, 10.1.2.3", "10.1.2.3"},
      // IPv6 counts by /64; bracketed and mapped forms are read too.
      {"127.0.0.1", "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"127.0.0.1", "[2001:db8:1:2:bbbb::9]", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", "", "2001:db8:1:2::/64"},
      {"127.0.0.1", "::ffff:198.51.100.1", "198.51.100.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, proxies), c.client)
        << c.peer << " / " << c.forwardedFor;
  }
  EXPECT_EQ(clientAddress("127.0.0.1", "198.51.100.1", {}), "127.0.0.1");
}

TEST(IpTableTest, AProxyConnectionIsHeldUncappedThenCountsForItsClient) {
  Limits limits;
  limits.maxConnectionsPerIp = 2;
  IpTable table(limits);
  auto now = IpTable::Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(table.connect("127.0.0.1", now, false));
  EXPECT_FALSE(table.connect("127.0.0.1", now));
  EXPECT_TRUE(table.move("127.0.0.1", "198.51.100.1"));
  EXPECT_TRUE(table.move("127.0.0.1", "198.51.100.1"));
  EXPECT_FALSE(table.move("127.0.0.1", "198.51.100.1"));
  EXPECT_TRUE(table.move("127.0.0.1", "198.51.100.2"));
  // Two still counted for the proxy itself, its cap; a third is one too many.
  EXPECT_TRUE(table.move("127.0.0.1", "127.0.0.1"));
  ASSERT_TRUE(table.connect("127.0.0.1", now, false));
  EXPECT_FALSE(table.move("127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(table.move("198.51.100.1", "198.51.100.1"));
}

TEST(IpTableTest, AuthAttemptsHaveTheirOwnBucket) {
  Limits limits;
  limits.authsPerSecondPerIp = 1;
  limits.authBurstPerIp = 2;
  IpTable table(limits);
  auto t0 = IpTable::Clock::now();
  EXPECT_TRUE(table.takeAuth("192.0.2.1", t0));
  EXPECT_TRUE(table.takeAuth("192.0.2.1", t0));
  EXPECT_FALSE(table.takeAuth("192.0.2.1", t0));
  EXPECT_TRUE(table.takeAuth("192.0.2.2", t0));
  EXPECT_TRUE(table.takeEvent("192.0.2.1", t0));
  EXPECT_TRUE(table.takeAuth("192.0.2.1", t0 + seconds(1)));
}

}  // namespace
}  // namespace pairloom
