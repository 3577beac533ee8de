// Test seams of GCDAsyncUdpSocket; not installed.
#ifndef TL_PLATFORM_NET_GCD_ASYNC_UDP_SOCKET_SEAMS_PRIVATE_H_
#define TL_PLATFORM_NET_GCD_ASYNC_UDP_SOCKET_SEAMS_PRIVATE_H_

#include <sys/socket.h>

#include <functional>
#include <string>

#include "platform/net/gcd_async_udp_socket.h"

namespace tembrolexinplatform {

struct UdpSocketSeams {
  // Stands for the call that hands a datagram to the system (send on a
  // connected socket, `to` null; sendto otherwise). It answers as send does,
  // setting errno on failure, so a test can make the system refuse with
  // EAGAIN.
  using SendCall =
      std::function<long(int fd, const std::string& data, const sockaddr* to, socklen_t toLength)>;
  // Replaces `socket`'s send call (queued on its socket queue); empty: the
  // system's own.
  static void setSendCall(GCDAsyncUdpSocket& socket, SendCall call);
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_NET_GCD_ASYNC_UDP_SOCKET_SEAMS_PRIVATE_H_
