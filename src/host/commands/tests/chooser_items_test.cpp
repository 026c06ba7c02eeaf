#include "chooser_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pairloom {
namespace {

TEST(ChooserItemsToPaths, KeepsLocalPathsInOrder) {
  const std::vector<std::string> items = {
      "/home/me/plain",
      "file:///home/me/uri",
      "file://localhost/home/me/local",
      "file://LOCALHOST/home/me/upper",
      "file://otherhost/home/me/remote",  // another machine: left out
      "sftp://host/home/me/sftp",         // another scheme: left out
      "relative/name",                    // not a path: left out
      "file:///home/me/%E4%B8%AD%20space%25",
      "file:///home/me/bad%FFbyte",
      "/home/me/raw\xff",
      "file:///home/me/query?x=1#frag",
      "/home/me/plain",  // duplicates stay
  };
  const std::vector<std::string> expected = {
      "/home/me/plain",     "/home/me/uri",       "/home/me/local",
      "/home/me/upper",     "/home/me/中 space%", "/home/me/bad\uFFFDbyte",
      "/home/me/raw\uFFFD", "/home/me/query",     "/home/me/plain",
  };
  EXPECT_EQ(chooserItemsToPaths(items), expected);
}

TEST(ChooserItemsToPaths, NothingChosenGivesNothing) {
  EXPECT_TRUE(chooserItemsToPaths({}).empty());
}

}  // namespace
}  // namespace pairloom
