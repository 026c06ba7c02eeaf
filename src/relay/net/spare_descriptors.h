// A few descriptors held in reserve for the moment the process runs out. When accept fails for
// want of descriptors, everything that handles the failure may need one of its own (a log line to
// a file, the database's journal, the sanitizers' memory probe in test builds, which opens a
// pipe); the listener gives these back first and takes them again once it can.
#pragma once

#include <array>

namespace pairloom {

class SpareDescriptors {
 public:
  SpareDescriptors();
  ~SpareDescriptors();
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

  // Closes the spares, so that that many descriptors are free for the process.
  void release();
  // Takes back the spares that are missing, as far as descriptors are free; the rest wait for
  // the next call.
  void restore();
  // How many spares are held now.
  int held() const;

 private:
  std::array<int, 2> fds_{-1, -1};
};

}  // namespace pairloom
