#include "net/accept_backoff.h"

#include <gtest/gtest.h>

namespace pairloom {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoffTest, FailuresWaitLongerUpToASecondAndASuccessStartsOver) {
  AcceptBackoff backoff;
  std::vector<milliseconds> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.failed());
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40),
                                              milliseconds(80), milliseconds(160),
                                              milliseconds(320), milliseconds(640),
                                              milliseconds(1000), milliseconds(1000)}));
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(), milliseconds(10));
}

}  // namespace
}  // namespace pairloom
