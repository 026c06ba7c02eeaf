#include "status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace pairloom {
namespace {

TEST(StatusTest, SuccessAndErrorsReadAsMade) {
  struct Case {
    const char* name;
    Status status;
    bool ok;
    const char* message;
  } cases[] = {
      {"default", Status(), true, ""},
      {"success", Status::success(), true, ""},
      {"error", Status::error("disk full"), false, "disk full"},
      // An error keeps failing even when its text is empty.
      {"error without text", Status::error(""), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.ok(), c.ok) << c.name;
    EXPECT_EQ(c.status.message(), c.message) << c.name;
    Status copy = c.status;
    EXPECT_EQ(copy.ok(), c.ok) << c.name;
  }
}

struct Refused {
  int code;
};

Result<int> half(int n) {
  if (n % 2 != 0) return Status::error(std::to_string(n) + " is odd");
  return n / 2;
}

TEST(ResultTest, HoldsTheValueOrTheErrorAndNeverBoth) {
  struct Case {
    int in;
    bool ok;
    int value;
    const char* message;
  } cases[] = {{4, true, 2, ""}, {0, true, 0, ""}, {3, false, 0, "3 is odd"}};
  for (const auto& c : cases) {
    Result<int> r = half(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
    EXPECT_EQ(r.status().ok(), c.ok) << c.in;
    EXPECT_EQ(r.status().message(), c.message) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.in;
      EXPECT_THROW((void)r.error(), std::bad_variant_access) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.in;
      EXPECT_THROW((void)r.value(), std::bad_variant_access) << c.in;
    }
  }
}

TEST(ResultTest, MovesOutOwnedValuesAndTakesALayersOwnError) {
  Result<std::unique_ptr<std::string>> owned = std::make_unique<std::string>("kept");
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(owned->get()->size(), 4u);
  std::unique_ptr<std::string> taken = std::move(owned).value();
  EXPECT_EQ(*taken, "kept");
  EXPECT_EQ(half(6).valueOr(-1), 3);
  EXPECT_EQ(half(7).valueOr(-1), -1);

  Result<std::string, Refused> refused = Refused{429};
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 429);
  Result<std::string, Refused> text = "plain";
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "plain");
}

}  // namespace
}  // namespace pairloom
