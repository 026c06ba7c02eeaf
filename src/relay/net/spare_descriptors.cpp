#include "net/spare_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace pairloom {

SpareDescriptors::SpareDescriptors() { restore(); }

SpareDescriptors::~SpareDescriptors() { release(); }

void SpareDescriptors::release() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SpareDescriptors::restore() {
  for (int& fd : fds_) {
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

int SpareDescriptors::held() const {
  int n = 0;
  for (int fd : fds_) n += fd >= 0 ? 1 : 0;
  return n;
}

}  // namespace pairloom
