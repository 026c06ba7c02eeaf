#pragma once

#include <optional>
#include <string>

namespace pairloom {

// The name the page files the profile under, from the raw `--profile` value: the value when it
// is non-empty, else "default"; only ASCII letters, digits, "_" and "-" kept; at most 24 of them;
// "default" when none is left. Values that differ only in the dropped bytes ("wo rk", "work")
// name the same profile, and the result is always safe as a file name.
std::string profileName(const std::optional<std::string>& value);

// An exclusive hold on one profile, so that two host processes never share a profile's stored
// state: the page rewrites it whole and the last writer would win. The hold is an advisory
// `flock` on "{directory}/{name}.lock"; the kernel drops it when the process ends in any way.
// Move-only; the hold lasts until the object is destroyed. Not for use from several threads.
class ProfileLock {
 public:
  enum class Status {
    kHeld,            // this object holds the profile
    kTakenElsewhere,  // another open lock file (normally another process) holds it
    kFailed,          // the directory or the lock file could not be set up; see error()
  };

  // Creates `directory` (and its parents) when missing, then tries the lock without waiting.
  // `name` must already be a profile name. The file descriptor is close-on-exec, so processes
  // started from the host never keep the profile held after the host is gone.
  static ProfileLock acquire(const std::string& directory, const std::string& name);

  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock();

  Status status() const { return status_; }
  // For kFailed: what could not be done, with the system's reason; empty otherwise.
  const std::string& error() const { return error_; }

 private:
  ProfileLock(Status status, int fd, std::string error);

  Status status_;
  int fd_;
  std::string error_;
};

}  // namespace pairloom
