#include "profile_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pairloom {
namespace {

constexpr std::size_t kProfileNameMax = 24;

bool profileChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string failure(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

}  // namespace

// Byte by byte is enough to agree with the page: every byte of a non-ASCII character, and every
// byte the page would see as U+FFFD, is outside the kept set.
std::string profileName(const std::optional<std::string>& value) {
  const std::string chosen = value && !value->empty() ? *value : "default";
  std::string name;
  for (const char c : chosen) {
    if (name.size() == kProfileNameMax) break;
    if (profileChar(c)) name.push_back(c);
  }
  return name.empty() ? "default" : name;
}

ProfileLock ProfileLock::acquire(const std::string& directory, const std::string& name) {
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
    return {Status::kFailed, -1, failure("cannot create", directory, errno)};
  }
  const std::string path = directory + "/" + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return {Status::kFailed, -1, failure("cannot open", path, errno)};
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {Status::kHeld, fd, ""};
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return {Status::kTakenElsewhere, -1, ""};
  return {Status::kFailed, -1, failure("cannot lock", path, error)};
}

ProfileLock::ProfileLock(Status status, int fd, std::string error)
    : status_(status), fd_(fd), error_(std::move(error)) {}

ProfileLock::ProfileLock(ProfileLock&& other) noexcept
    : status_(other.status_), fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    status_ = other.status_;
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::move(other.error_);
  }
  return *this;
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pairloom
