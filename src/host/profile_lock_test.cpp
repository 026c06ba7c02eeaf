#include "profile_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pairloom {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* what;
  std::optional<std::string> value;
  std::string name;
};

TEST(ProfileName, KeepsWhatThePageKeeps) {
  const NameCase cases[] = {
      {"no option", std::nullopt, "default"},
      {"empty value", "", "default"},
      {"plain name", "work", "work"},
      {"every kept kind", "aZ09_-", "aZ09_-"},
      {"space dropped, so the same profile as without it", "wo rk", "work"},
      {"path characters dropped", "../../etc/passwd", "etcpasswd"},
      {"dots and slashes only", "./..//", "default"},
      {"non-ASCII dropped",
       "\xE5\xB7\xA5\xE4\xBD\x9C"
       "a",
       "a"},
      {"only non-ASCII", "\xE5\xB7\xA5\xE4\xBD\x9C", "default"},
      {"bytes that are not UTF-8 dropped", "w\xff\xfeo", "wo"},
      {"NUL dropped", std::string("a\0b", 3), "ab"},
      {"24 kept characters", std::string(24, 'x'), std::string(24, 'x')},
      {"cut after 24 kept characters", std::string(30, 'y'), std::string(24, 'y')},
      {"dropped characters do not count towards 24", " " + std::string(24, 'z') + "q",
       std::string(24, 'z')},
      {"cut counts after dropping", std::string(23, 'a') + "!!b" + "c", std::string(23, 'a') + "b"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(profileName(c.value), c.name);
  }
}

class ProfileLockTest : public testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("pairloom-lock-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    root_ = made;
    g_free(made);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(ProfileLockTest, OneHolderPerNameUntilReleased) {
  const std::string dir = (root_ / "pairloom" / "profiles").string();
  std::optional<ProfileLock> first = ProfileLock::acquire(dir, "work");
  ASSERT_EQ(first->status(), ProfileLock::Status::kHeld) << first->error();
  EXPECT_TRUE(fs::is_regular_file(root_ / "pairloom" / "profiles" / "work.lock"));

  // flock belongs to the open file, so a second open in this process stands for another host.
  const ProfileLock second = ProfileLock::acquire(dir, "work");
  EXPECT_EQ(second.status(), ProfileLock::Status::kTakenElsewhere);
  EXPECT_EQ(second.error(), "");

  const ProfileLock other = ProfileLock::acquire(dir, "home");
  EXPECT_EQ(other.status(), ProfileLock::Status::kHeld);

  // Moving keeps the hold; only the last owner releases it.
  ProfileLock moved = std::move(*first);
  first.reset();
  EXPECT_EQ(ProfileLock::acquire(dir, "work").status(), ProfileLock::Status::kTakenElsewhere);
  moved = ProfileLock::acquire(dir, "spare");
  EXPECT_EQ(ProfileLock::acquire(dir, "work").status(), ProfileLock::Status::kHeld);
  EXPECT_EQ(ProfileLock::acquire(dir, "spare").status(), ProfileLock::Status::kTakenElsewhere);
}

TEST_F(ProfileLockTest, LockFileIsNotPassedToStartedPrograms) {
  const fs::path lockFile = root_ / "p" / "work.lock";
  const ProfileLock lock = ProfileLock::acquire((root_ / "p").string(), "work");
  ASSERT_EQ(lock.status(), ProfileLock::Status::kHeld) << lock.error();
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != lockFile) continue;
    ++found;
    const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(ProfileLockTest, FailsWithTheReasonWhenTheFolderCannotBeMade) {
  std::ofstream(root_ / "file") << "not a folder";
  const std::string dir = (root_ / "file" / "profiles").string();
  const ProfileLock lock = ProfileLock::acquire(dir, "work");
  EXPECT_EQ(lock.status(), ProfileLock::Status::kFailed);
  EXPECT_EQ(lock.error(), "cannot create " + dir + ": Not a directory");
}

}  // namespace
}  // namespace pairloom
