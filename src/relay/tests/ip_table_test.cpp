#include "ip_table.h"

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

}  // namespace
}  // namespace pairloom
