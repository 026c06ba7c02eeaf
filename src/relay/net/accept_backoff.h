// How long the listener waits after a failed accept. Failures such as running out of file
// descriptors repeat at once when retried at once, and a loop retrying them spins a core while
// the connections that would free descriptors wait for it.
#pragma once

#include <algorithm>
#include <chrono>

namespace pairloom {

class AcceptBackoff {
 public:
  using Duration = std::chrono::milliseconds;

  // The wait before the next accept after a failure: 10 ms, doubling to a second.
  Duration failed() {
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
    return delay_;
  }
  // An accept succeeded: the next failure waits the shortest time again.
  void succeeded() { delay_ = Duration(0); }

  static constexpr Duration kFirst{10};
  static constexpr Duration kLongest{1000};

 private:
  Duration delay_{0};
};

}  // namespace pairloom
