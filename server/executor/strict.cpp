#include "server/executor/strict.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zvt::executor {

bool Confined() {
  if (std::getenv("ORVANE_STRICT") == nullptr) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EPERM || errno == EACCES;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
  // Connecting a UDP socket sends nothing; a sandbox refuses it outright.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  return rc != 0 && (err == EPERM || err == EACCES);
}

}  // namespace zvt::executor
