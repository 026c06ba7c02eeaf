#include "notification_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pairloom {
namespace {

using Book = NotificationBook<std::string>;

void expectNotify(const std::optional<Book::Notify>& notify, const std::string& item,
                  std::uint32_t replaces) {
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(notify->item, item);
  EXPECT_EQ(notify->replaces, replaces);
}

TEST(NotificationBook, SameTagReplacesTheShownNotification) {
  Book book;
  expectNotify(book.show("a1", "message:rae"), "a1", 0);
  book.answered("a1", 7);
  expectNotify(book.show("a2", "message:rae"), "a2", 7);
  book.answered("a2", 7);
  EXPECT_EQ(book.shownAs(7), "a2");
  // Another tag, and notifications without one, stack beside it.
  expectNotify(book.show("b1", "request:rae"), "b1", 0);
  expectNotify(book.show("u1", ""), "u1", 0);
  book.answered("u1", 9);
  expectNotify(book.show("u2", ""), "u2", 0);
}

TEST(NotificationBook, ACloseRightBeforeAShowOfTheTagBecomesAReplacement) {
  Book book;
  book.show("a1", "t");
  book.answered("a1", 7);
  // WebKit's order for a newer notification of a tag: close the old one, then show the new one.
  EXPECT_TRUE(book.closed("a1"));
  expectNotify(book.show("a2", "t"), "a2", 7);
  EXPECT_TRUE(book.settle().empty());
  book.answered("a2", 7);
  EXPECT_EQ(book.shownAs(7), "a2");
  // A close that nothing follows is settled, once.
  EXPECT_TRUE(book.closed("a2"));
  EXPECT_FALSE(book.shownAs(7).has_value());
  EXPECT_EQ(book.settle(), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(book.settle().empty());
  EXPECT_EQ(book.tags(), 0u);
  expectNotify(book.show("a3", "t"), "a3", 0);
}

TEST(NotificationBook, BurstWaitsForTheIdAndSendsOnlyTheNewest) {
  Book book;
  expectNotify(book.show("m1", "t"), "m1", 0);
  EXPECT_FALSE(book.show("m2", "t").has_value());
  EXPECT_FALSE(book.show("m3", "t").has_value());
  // WebKit closes the replaced ones; that must not close what the service shows.
  EXPECT_FALSE(book.closed("m2"));
  const Book::Answered first = book.answered("m1", 4);
  expectNotify(first.next, "m3", 4);
  EXPECT_EQ(first.close, 0u);
  EXPECT_FALSE(book.closed("m1"));
  EXPECT_FALSE(book.answered("m3", 4).next.has_value());
  EXPECT_TRUE(book.settle().empty());
  EXPECT_EQ(book.shownAs(4), "m3");
  EXPECT_EQ(book.tags(), 1u);
}

TEST(NotificationBook, ClosesReachTheOtherSide) {
  Book book;
  book.show("a", "t");
  book.answered("a", 3);
  EXPECT_TRUE(book.closed("a"));
  EXPECT_EQ(book.settle(), std::vector<std::uint32_t>{3});
  EXPECT_FALSE(book.closed("a")) << "closed twice";

  // The service closed it: a later one of the tag is new, and a click on the old id is nothing.
  book.show("b", "t");
  book.answered("b", 5);
  book.serviceClosed(5);
  EXPECT_FALSE(book.shownAs(5).has_value());
  EXPECT_FALSE(book.closed("b"));
  expectNotify(book.show("c", "t"), "c", 0);

  // Closed by the page before the service named its id: closed once the id is known.
  book.show("d", "other");
  EXPECT_FALSE(book.closed("d"));
  EXPECT_EQ(book.answered("d", 8).close, 8u);
  EXPECT_FALSE(book.shownAs(8).has_value());
}

TEST(NotificationBook, AFailedCallLeavesNothingBehind) {
  Book book;
  book.show("a", "t");
  EXPECT_EQ(book.answered("a", 0).close, 0u);
  EXPECT_EQ(book.tags(), 0u);
  // A failure while one is shown keeps the shown one replaceable.
  book.show("b", "t");
  book.answered("b", 2);
  book.show("c", "t");
  book.answered("c", 0);
  EXPECT_EQ(book.shownAs(2), "b");
  expectNotify(book.show("d", "t"), "d", 2);
  // Answers for what the book does not know change nothing.
  EXPECT_FALSE(book.answered("zz", 99).next.has_value());
  EXPECT_FALSE(book.shownAs(99).has_value());
}

TEST(NotificationBook, ManyTagsStayBounded) {
  Book book;
  for (std::size_t i = 0; i < Book::kMaxTags + 50; ++i) {
    const std::string tag = "t" + std::to_string(i);
    ASSERT_TRUE(book.show(tag, tag).has_value());
    book.answered(tag, static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_EQ(book.tags(), Book::kMaxTags);
  // The oldest tags went first.
  EXPECT_FALSE(book.shownAs(1).has_value());
  EXPECT_EQ(book.shownAs(Book::kMaxTags + 50), "t" + std::to_string(Book::kMaxTags + 49));

  // Calls under way are never dropped: with every tag busy, a new tag is refused.
  Book busy;
  for (std::size_t i = 0; i < Book::kMaxTags; ++i) busy.show("x", "b" + std::to_string(i));
  EXPECT_FALSE(busy.show("y", "new").has_value());
  EXPECT_EQ(busy.tags(), Book::kMaxTags);
}

}  // namespace
}  // namespace pairloom
