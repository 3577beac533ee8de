/*
 * Implements an asynchronous UDP socket whose state lives in a shared Impl and is touched only on
 * one serial socket queue; each public method reaches it through runSync (waits) or runAsync
 * (posts), or runs inline when already on that queue. Impl keeps up to one IPv4 and one IPv6
 * descriptor, each with a read and a write watch that it suspends and resumes as work appears.
 * Outgoing datagrams and connect requests share one queue and are handled one at a time: look-up,
 * destination choice, optional send filter, then the send call. Incoming datagrams are read when a
 * read watch fires and a receive mode is on, then passed through an optional receive filter. Host
 * look-ups run on the dispatcher's global queue, and every result goes to the delegate as a block
 * posted on the delegate queue.
 */
#include "platform/net/gcd_async_udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/error_text.h"
#include "platform/net/gcd_async_udp_socket_seams_private.h"
#include "platform/runtime/notification_center.h"

namespace tembrolexinplatform {

namespace {

// Upper bound on the bytes read for one datagram of each family. doReceive sizes its buffer as the
// smaller of this limit and the size waiting, so a longer datagram is cut to the limit.
constexpr uint32_t kDefaultMaxReceiveSize = 9216;

// Configuration errors (code 1).
constexpr char kNoDelegateText[] = "Attempting to use socket without a delegate. Set a delegate first.";
constexpr char kNoDelegateQueueText[] =
    "Attempting to use socket without a delegate queue. Set a delegate queue first.";
constexpr char kBindTwiceText[] = "Cannot bind a socket more than once.";
constexpr char kBindAfterConnectText[] = "Cannot bind after connecting. If needed, bind first, then connect.";
constexpr char kBothDisabledText[] =
    "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.";
constexpr char kConnectTwiceText[] = "Cannot connect a socket more than once.";
constexpr char kJoinUnboundText[] = "Must bind a socket before joining a multicast group.";
constexpr char kJoinConnectedText[] = "Cannot join a multicast group if connected.";
constexpr char kConnectedDestinationText[] = "Cannot specify destination of packet for connected socket";
constexpr char kNoDestinationText[] = "You must specify destination of packet for a non-connected socket";
constexpr char kReceiveUnboundText[] =
    "Must bind socket before you can receive data. You can do this explicitly via bind, or implicitly via "
    "connect or by sending data.";
// Parameter errors (code 2).
constexpr char kNilHostText[] = "The host param is nil. Should be domain name or IP address string.";
constexpr char kNilAddressText[] = "The address param is nil. Should be a valid address.";
constexpr char kUnknownInterfaceText[] =
    "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.";
constexpr char kInterfaceNoIPv6Text[] = "IPv4 has been disabled and specified interface doesn't support IPv6.";
constexpr char kInterfaceNoIPv4Text[] = "IPv6 has been disabled and specified interface doesn't support IPv4.";
constexpr char kInvalidAddressText[] = "A valid IPv4 or IPv6 address was not given";
constexpr char kIPv4AddressDisabledText[] = "IPv4 has been disabled and an IPv4 address was passed.";
constexpr char kIPv6AddressDisabledText[] = "IPv6 has been disabled and an IPv6 address was passed.";
constexpr char kUnknownGroupText[] = "Unknown group. Specify valid group IP address.";
constexpr char kMismatchedVersionsText[] = "Socket, group, and interface do not have matching IP versions";
// Codes 3 and 4.
constexpr char kSendTimeoutText[] = "Send operation timed out";
constexpr char kClosedText[] = "Socket closed";
// Address choice (code 5).
constexpr char kIPv4DisabledNoIPv6Text[] = "IPv4 has been disabled and DNS lookup found no IPv6 address(es).";
constexpr char kIPv6DisabledNoIPv4Text[] = "IPv6 has been disabled and DNS lookup found no IPv4 address(es).";
// The "deactivated" texts cover a family closed by bind, connect or a multicast join; the
// "disabled" texts above cover a family turned off in the configuration.
constexpr char kIPv4DeactivatedNoIPv6Text[] =
    "IPv4 has been deactivated due to bind/connect, and DNS lookup found no IPv6 address(es).";
constexpr char kIPv6DeactivatedNoIPv4Text[] =
    "IPv6 has been deactivated due to bind/connect, and DNS lookup found no IPv4 address(es).";

// Wraps a socket-level failure in this class's error domain with the given code and text; the
// reason field stays empty, unlike posixError.
TLError socketError(int64_t code, std::string text) {
  return TLError{GCDAsyncUdpSocketErrorDomain, code, std::move(text), ""};
}

// Builds a POSIX-domain error from an errno value, with the system's text for that code and the
// failing call as reason. Callers capture errno right after the call, before anything else can
// change it.
TLError posixError(int err, const char* reason) {
  return TLError{kPosixErrorDomain, err, tembrolexin::errorText(err), reason};
}

// Every error out-parameter may be null; then the error is dropped and only the boolean result
// reports the failure.
void setError(TLError* out, TLError error) {
  if (out) *out = std::move(error);
}

// Addresses travel as the raw bytes of a sockaddr held in a std::string; the length is kept, so
// familyFromAddress can check it against the size of sockaddr_in or sockaddr_in6.
std::string addressBytes(const void* sa, socklen_t len) { return std::string(static_cast<const char*>(sa), len); }

// Raw bytes of an IPv4 sockaddr for addr and port; the port is stored in network order, e.g. 53
// becomes htons(53).
std::string address4(in_addr addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = addr;
  return addressBytes(&a, sizeof a);
}

// The IPv6 form; scope is the interface scope id, 0 for an address not tied to one interface.
std::string address6(const in6_addr& addr, uint16_t port, uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = addr;
  a.sin6_scope_id = scope;
  return addressBytes(&a, sizeof a);
}

// Copies at most sizeof(sockaddr_in) bytes into a zeroed struct, so a shorter string leaves the
// tail zero instead of reading past its end.
sockaddr_in asSockaddr4(const std::string& address) {
  sockaddr_in a{};
  std::memcpy(&a, address.data(), std::min(address.size(), sizeof a));
  return a;
}

sockaddr_in6 asSockaddr6(const std::string& address) {
  sockaddr_in6 a{};
  std::memcpy(&a, address.data(), std::min(address.size(), sizeof a));
  return a;
}

// Outcome of one look-up. resolve fills it either with a non-empty address list and no error, or
// with an error and no addresses.
struct Resolved {
  std::vector<std::string> addresses;
  std::optional<TLError> error;
};

// Resolves host and port into raw UDP addresses in getaddrinfo's order. "localhost" and "loopback"
// skip the system and yield IPv4 loopback then IPv6 loopback. The call blocks, so resolveHost runs
// it on the global queue, never on the socket queue.
Resolved resolve(const std::string& host, uint16_t port) {
  Resolved out;
  if (host == "localhost" || host == "loopback") {
    in_addr loop4{htonl(INADDR_LOOPBACK)};
    out.addresses = {address4(loop4, port), address6(in6addr_loopback, port)};
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo's codes are negative on Linux; any non-zero one is a failure.
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
  // The error keeps getaddrinfo's own code in the netdb domain, with gai_strerror's text for it.
  if (rc != 0) {
    out.error = TLError{kNetDBErrorDomain, rc, ::gai_strerror(rc), ""};
    return out;
  }
  for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    // An entry shorter than its family's sockaddr is skipped, since later code reads the whole
    // structure out of these bytes.
    if ((ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) ||
        (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6))) {
      out.addresses.push_back(addressBytes(ai->ai_addr, ai->ai_addrlen));
    }
  }
  ::freeaddrinfo(results);
  // If every entry was skipped, the look-up still fails, as EAI_FAIL, so no caller ever sees an
  // empty list without an error.
  if (out.addresses.empty()) out.error = TLError{kNetDBErrorDomain, EAI_FAIL, ::gai_strerror(EAI_FAIL), ""};
  return out;
}

// The addresses of an interface description, with `port`: none means the
// any-addresses, "localhost" and "loopback" the loopback addresses, anything
// else the first address of each family on an interface whose name or
// numeric address is the description. `index6` is the index of the
// interface that holds the IPv6 address (0 when none does).
struct InterfaceAddresses {
  // An empty string means the interface has no address of that family; both empty means the
  // description matched nothing.
  std::string v4, v6;
  unsigned index6 = 0;
};

// Numeric text of an interface address, compared with a description given as an IP address.
// Returns empty when inet_ntop fails, and an empty string never equals a present description with
// text.
std::string numericHost(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = sa->sa_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (!::inet_ntop(sa->sa_family, raw, text, sizeof text)) return std::string();
  return text;
}

// Index of the first interface whose IPv6 address equals addr, from getifaddrs; 0 when the list
// cannot be read or nothing matches. The loopback case needs it, because an IPv6 multicast request
// names its interface by index.
unsigned interfaceIndexHolding(const in6_addr& addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs* ifa = list; ifa != nullptr && index == 0; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    if (std::memcmp(&a->sin6_addr, &addr, sizeof addr) == 0) index = ::if_nametoindex(ifa->ifa_name);
  }
  ::freeifaddrs(list);
  return index;
}

// Each interface entry is checked in turn. Per family only the first match is kept, and the given
// port goes into every address built.
InterfaceAddresses lookUpInterface(const std::optional<std::string>& description, uint16_t port) {
  InterfaceAddresses out;
  if (!description) {
    out.v4 = address4(in_addr{htonl(INADDR_ANY)}, port);
    out.v6 = address6(in6addr_any, port);
    return out;
  }
  if (*description == "localhost" || *description == "loopback") {
    out.v4 = address4(in_addr{htonl(INADDR_LOOPBACK)}, port);
    out.v6 = address6(in6addr_loopback, port);
    out.index6 = interfaceIndexHolding(in6addr_loopback);
    return out;
  }
  ifaddrs* list = nullptr;
  // When getifaddrs fails, both addresses stay empty, and the callers report an unknown interface.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // A description matches either an interface name such as "en1" or an address's numeric text. A
    // numeric IPv4 description thus matches only that IPv4 entry, since the interface's IPv6
    // entries have other text.
    if (*description != ifa->ifa_name && *description != numericHost(ifa->ifa_addr)) continue;
    if (family == AF_INET && out.v4.empty()) {
      out.v4 = address4(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, port);
    } else if (family == AF_INET6 && out.v6.empty()) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      out.v6 = address6(a->sin6_addr, port, a->sin6_scope_id);
      // The index is taken from the same entry as the IPv6 address, so ipv6_mreq and the bound
      // address name the same interface.
      out.index6 = ::if_nametoindex(ifa->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// One queued datagram, or (special) one queued connect request.
struct Packet {
  // special decides the route: dequeueOnce hands a special packet to maybeConnect and any other
  // packet to preSend.
  explicit Packet(bool isSpecial) : special(isSpecial) {}
  virtual ~Packet() = default;
  const bool special;
  // True from creation until the look-up's completion runs; the completion clears it and goes on
  // with the packet only if that packet is the one in hand.
  bool resolveInProgress = false;
  // The outcome of resolving the host (a connect request's addresses).
  std::vector<std::string> resolvedAddresses;
  // Holds the look-up's failure; an errored datagram is reported and skipped when dequeued, and an
  // errored connect request is reported by maybeConnect.
  std::optional<TLError> resolveError;
};

struct SendPacket : Packet {
  SendPacket(std::string data, double timeoutSeconds, long packetTag)
      : Packet(false), buffer(std::move(data)), timeout(timeoutSeconds), tag(packetTag) {}
  std::string buffer;
  double timeout;  // < 0: no limit
  long tag;
  // True while an asynchronous send filter holds the datagram; writeEvent then leaves it alone, so
  // it cannot go out before the filter answers.
  bool filterInProgress = false;
  // The destination: given by the caller (addressGiven), or chosen before
  // sending.
  bool addressGiven = false;
  std::string address;
  // AF_INET or AF_INET6 once a destination is settled, 0 before. writeEvent retries only when it
  // is set, and sendStep picks the descriptor by it.
  int addressFamily = 0;
};

// A connect request carried through the send queue: it waits behind earlier datagrams and holds
// back later ones until maybeConnect finishes it.
struct SpecialPacket : Packet {
  SpecialPacket() : Packet(true) {}
};

}  // namespace

// Every field below the delegate queue is read and written on the socket queue only. Impl is
// shared-owned so queued blocks, watch handlers and timers can keep weak references and do nothing
// once the owner drops it.
struct GCDAsyncUdpSocket::Impl : std::enable_shared_from_this<Impl> {
  Impl(GCDAsyncUdpSocket* socketOwner, std::weak_ptr<GCDAsyncUdpSocketDelegate> d,
       std::shared_ptr<DispatchQueue> dq, Dispatcher& disp, const std::shared_ptr<SerialQueue>& q)
      : owner(socketOwner),
        dispatcher(disp),
        queue(q.get()),
        queueWeak(q),
        delegate(std::move(d)),
        delegateQueue(std::move(dq)) {}

  // Posts `f` to the socket queue as a new block, with this object alive.
  // From another thread (a notification, a caller) the queue may be going
  // away with its socket, so it is taken through the weak reference.
  template <typename F>
  void post(F f) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto block = [weak, f = std::move(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    };
    // On the socket queue the owner keeps the queue alive, so the raw pointer is used. Elsewhere
    // the weak reference is locked, and the block is silently dropped when the queue is gone.
    if (DispatchQueue::getSpecific(this) == this) {
      queue->async(std::move(block));
    } else if (auto q = queueWeak.lock()) {
      q->async(std::move(block));
    }
  }

  // Posts one delegate callback, given as a pointer to a callback member, on the delegate queue.
  // It does nothing when the delegate is gone, no delegate queue is set, or that member is empty.
  // The block holds the delegate strongly until it runs and owns moved copies of the arguments.
  template <typename Member, typename... Args>
  void notify(Member member, Args... args) {
    std::shared_ptr<GCDAsyncUdpSocketDelegate> d = delegate.lock();
    if (!d || !delegateQueue || !((*d).*member)) return;
    GCDAsyncUdpSocket* sock = owner;
    delegateQueue->async([d, member, sock, ... args = std::move(args)] { ((*d).*member)(sock, args...); });
  }

  // Checks shared by the operations that need somebody to report to.
  bool checkDelegate(TLError* error) const {
    // Bind, connect, multicast and broadcast call this first, so they fail at once with a
    // configuration error when nobody could hear their results.
    if (!delegate.lock()) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kNoDelegateText));
      return false;
    }
    if (!delegateQueue) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kNoDelegateQueueText));
      return false;
    }
    return true;
  }

  // Both families turned off in the configuration: no socket could ever be created.
  bool bothDisabled() const { return (config & kIPv4Disabled) && (config & kIPv6Disabled); }

  // --- sockets and their sources ------------------------------------------

  int& fd(int family) { return family == AF_INET ? fd4 : fd6; }
  // Size reported waiting on that family's descriptor, 0 when nothing is known; doReceive reads
  // only a family whose count is above 0.
  uint64_t& bytesWaiting(int family) { return family == AF_INET ? bytes4 : bytes6; }
  // These helpers treat every family other than AF_INET as IPv6.
  static uint32_t canAcceptBit(int family) { return family == AF_INET ? kSock4CanAcceptBytes : kSock6CanAcceptBytes; }
  static uint32_t deactivatedBit(int family) { return family == AF_INET ? kIPv4Deactivated : kIPv6Deactivated; }
  static int otherFamily(int family) { return family == AF_INET ? AF_INET6 : AF_INET; }

  // Opens a non-blocking, close-on-exec UDP descriptor with address reuse, then adds a write and a
  // read watch on the socket queue. The flags record both watches as suspended, so setSource must
  // resume one before it is used. On any failure the descriptor is closed and nothing is recorded,
  // so fd(family) stays -1.
  bool createSocket(int family, TLError* error) {
    int descriptor = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
      setError(error, posixError(errno, "Error in socket() function"));
      return false;
    }
    // Non-blocking mode makes send, recv and recvfrom return EAGAIN instead of stalling the serial
    // socket queue.
    if (::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK) < 0) {
      setError(error, posixError(errno, "Error enabling non-blocking IO on socket (fcntl)"));
      ::close(descriptor);
      return false;
    }
    int one = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
      setError(error, posixError(errno, "Error enabling address reuse (setsockopt)"));
      ::close(descriptor);
      return false;
    }
    // Linux has no SO_NOSIGPIPE; sends pass MSG_NOSIGNAL instead. The IPv6
    // socket carries IPv6 only, so the two never share a port space.
    if (family == AF_INET6) ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Both watches close the descriptor together: whichever cancel handler
    // runs second closes it, so no handler ever runs on a closed descriptor.
    auto remaining = std::make_shared<int>(2);
    // The counter starts at 2, one per watch; the second cancel handler to run brings it to 0 and
    // closes the descriptor.
    auto closer = [descriptor, remaining] {
      if (--*remaining == 0) ::close(descriptor);
    };
    std::weak_ptr<Impl> weak = weak_from_this();
    SerialQueue::WatchId writeWatch = queue->addWatch(
        descriptor, Readiness::kWrite,
        [weak, family] {
          // The handlers hold only weak references, so an event delivered after the state is gone
          // does nothing.
          if (auto self = weak.lock()) self->writeEvent(family);
        },
        closer);
    SerialQueue::WatchId readWatch = queue->addWatch(
        descriptor, Readiness::kRead,
        [weak, family] {
          if (auto self = weak.lock()) self->readEvent(family);
        },
        closer);
    if (family == AF_INET) {
      send4 = writeWatch;
      receive4 = readWatch;
      flags |= kSend4SourceSuspended | kReceive4SourceSuspended;
    } else {
      send6 = writeWatch;
      receive6 = readWatch;
      flags |= kSend6SourceSuspended | kReceive6SourceSuspended;
    }
    fd(family) = descriptor;
    bytesWaiting(family) = 0;
    // A new descriptor is taken to accept bytes until a send meets EAGAIN.
    flags |= canAcceptBit(family);
    return true;
  }

  // Opens the requested families. If IPv6 fails after IPv4 succeeded, IPv4 is closed again, so a
  // failure leaves no descriptor open; kDidCreateSockets is set only when every requested family
  // opened.
  bool createSockets(bool use4, bool use6, TLError* error) {
    if (use4 && !createSocket(AF_INET, error)) return false;
    if (use6 && !createSocket(AF_INET6, error)) {
      if (use4) closeSocket(AF_INET);
      return false;
    }
    flags |= kDidCreateSockets;
    return true;
  }

  // For the enabled families.
  bool createSockets(TLError* error) {
    // Fails with a configuration error, before opening anything, when both families are disabled.
    if (bothDisabled()) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kBothDisabledText));
      return false;
    }
    return createSockets(!(config & kIPv4Disabled), !(config & kIPv6Disabled), error);
  }

  // Cancels both of the family's watches, whose cancel handlers close the descriptor. It then
  // clears the descriptor number, waiting bytes, accept and suspension bits, and the cached local
  // address, host and port, so later queries read them afresh. Does nothing for a family with no
  // descriptor.
  void closeSocket(int family) {
    int& descriptor = fd(family);
    if (descriptor < 0) return;
    const bool v4 = family == AF_INET;
    queue->cancelWatch(v4 ? send4 : send6);
    queue->cancelWatch(v4 ? receive4 : receive6);
    descriptor = -1;
    bytesWaiting(family) = 0;
    flags &= ~(canAcceptBit(family) | (v4 ? kSend4SourceSuspended | kReceive4SourceSuspended
                                           : kSend6SourceSuspended | kReceive6SourceSuspended));
    if (v4) {
      cachedLocalAddress4.clear();
      cachedLocalHost4.reset();
      cachedLocalPort4 = 0;
    } else {
      cachedLocalAddress6.clear();
      cachedLocalHost6.reset();
      cachedLocalPort6 = 0;
    }
  }

  // Closes both descriptors without telling anybody (a failed bind).
  void closeSockets() {
    closeSocket(AF_INET);
    closeSocket(AF_INET6);
    // kDidCreateSockets is cleared as well, so the next bind, connect or send opens fresh sockets.
    flags &= ~kDidCreateSockets;
  }

  // Suspends or resumes one source; nothing when it is already so.
  void setSource(int family, bool read, bool active) {
    if (fd(family) < 0) return;
    const bool v4 = family == AF_INET;
    const uint32_t bit = read ? (v4 ? kReceive4SourceSuspended : kReceive6SourceSuspended)
                              : (v4 ? kSend4SourceSuspended : kSend6SourceSuspended);
    // The suspension flag keeps suspends and resumes paired: a watch is never suspended twice or
    // resumed twice. For example, active=true with the flag clear returns at once.
    const bool suspended = flags & bit;
    if (suspended != active) return;
    SerialQueue::WatchId id = read ? (v4 ? receive4 : receive6) : (v4 ? send4 : send6);
    if (active) {
      queue->resumeWatch(id);
      flags &= ~bit;
    } else {
      queue->suspendWatch(id);
      flags |= bit;
    }
  }

  // Drops the packet in hand and every queued packet without per-packet callbacks, closes both
  // families, and resets every flag: bound, connected, receive modes, deactivated families. The
  // configuration is kept, so the object can be bound or connected again. The delegate hears
  // udpSocketDidCloseWithError only when sockets had existed; error is nullopt for an ordinary
  // close.
  void closeWithError(std::optional<TLError> error) {
    endCurrentSend();
    sendQueue.clear();
    const bool hadSockets = flags & kDidCreateSockets;
    closeSocket(AF_INET);
    closeSocket(AF_INET6);
    flags = 0;
    // Answers of asynchronous filters asked before now are dropped.
    ++closeGeneration;
    // Reset together with the generation change, since the outstanding answers will now be
    // discarded and never decrement it.
    pendingFilterOperations = 0;
    cachedConnectedAddress.clear();
    cachedConnectedHost.reset();
    cachedConnectedPort = 0;
    cachedConnectedFamily = 0;
    if (hadSockets) notify(&GCDAsyncUdpSocketDelegate::udpSocketDidCloseWithError, error);
  }

  // --- addresses ------------------------------------------------------------

  void updateCachedLocal(int family) {
    const bool v4 = family == AF_INET;
    std::string& cached = v4 ? cachedLocalAddress4 : cachedLocalAddress6;
    if (!cached.empty() || !(flags & kDidBind) || fd(family) < 0) return;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd(family), reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    cached = addressBytes(&a, len);
    (v4 ? cachedLocalHost4 : cachedLocalHost6) = hostFromAddress(cached);
    (v4 ? cachedLocalPort4 : cachedLocalPort6) = portFromAddress(cached);
  }

  void updateCachedConnected() {
    if (!cachedConnectedAddress.empty() || !(flags & kDidConnect)) return;
    // After a connect only one descriptor remains, so whichever is open belongs to the connection.
    const int descriptor = fd4 >= 0 ? fd4 : fd6;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (descriptor < 0 || ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    keepConnected(addressBytes(&a, len));
  }

  // Caches the peer's raw address with its host text, port and family; preSend uses it as every
  // datagram's destination, and isPeer compares received senders with it.
  void keepConnected(const std::string& address) {
    cachedConnectedAddress = address;
    cachedConnectedHost = hostFromAddress(address);
    cachedConnectedPort = portFromAddress(address);
    cachedConnectedFamily = familyFromAddress(address);
  }

  // Compares family, port and IP bytes only, so other fields of a received address, such as an
  // IPv6 flow label or scope id, do not make the peer look foreign. With no cached peer the family
  // check fails, and nothing is a peer.
  bool isPeer(const std::string& address) const {
    const int family = familyFromAddress(address);
    if (family == 0 || family != familyFromAddress(cachedConnectedAddress)) return false;
    if (portFromAddress(address) != portFromAddress(cachedConnectedAddress)) return false;
    if (family == AF_INET) {
      return asSockaddr4(address).sin_addr.s_addr == asSockaddr4(cachedConnectedAddress).sin_addr.s_addr;
    }
    in6_addr a = asSockaddr6(address).sin6_addr, b = asSockaddr6(cachedConnectedAddress).sin6_addr;
    return std::memcmp(&a, &b, sizeof a) == 0;
  }

  // Whether datagrams of `family` can go out: enabled, not deactivated, and
  // with a descriptor once the sockets exist.
  bool usable(int family) {
    const uint16_t disabled = family == AF_INET ? kIPv4Disabled : kIPv6Disabled;
    if ((config & disabled) || (flags & deactivatedBit(family))) return false;
    // Before the sockets exist, an enabled family that is not deactivated counts as usable;
    // afterwards its descriptor must also be open.
    return !(flags & kDidCreateSockets) || fd(family) >= 0;
  }

  // Chooses the destination among `addresses`: the family, or 0 with
  // `error`. Families that cannot be used are passed over even when the
  // list holds both, since a datagram for a socket that does not exist would
  // fail in the send call and close the socket.
  int chooseAddress(const std::vector<std::string>& addresses, std::string* chosen, TLError* error) {
    const std::string* first4 = nullptr;
    const std::string* first6 = nullptr;
    bool fourFirst = false;
    // Only the first address of each family counts. fourFirst records whether IPv4 came before any
    // IPv6; e.g. [v6a, v4a, v6b] gives first6=v6a, first4=v4a, fourFirst=false.
    for (const std::string& a : addresses) {
      const int family = familyFromAddress(a);
      if (family == AF_INET) {
        if (!first4) {
          first4 = &a;
          if (!first6) fourFirst = true;
        }
      } else if (family == AF_INET6 && !first6) {
        first6 = &a;
      }
    }
    auto fail = [&](const char* text) {
      setError(error, socketError(GCDAsyncUdpSocketOtherError, text));
      return 0;
    };
    // These checks give a specific message when the list lacks the only family left: e.g. with
    // IPv4 disabled, a list holding only IPv4 addresses fails with the "no IPv6 address(es)" text.
    if ((config & kIPv4Disabled) && !first6) return fail(kIPv4DisabledNoIPv6Text);
    if ((config & kIPv6Disabled) && !first4) return fail(kIPv6DisabledNoIPv4Text);
    if ((flags & kIPv4Deactivated) && !first6) return fail(kIPv4DeactivatedNoIPv6Text);
    if ((flags & kIPv6Deactivated) && !first4) return fail(kIPv6DeactivatedNoIPv4Text);
    const bool has4 = first4 && usable(AF_INET);
    const bool has6 = first6 && usable(AF_INET6);
    // Addresses were found but no family is usable. The message follows IPv4's state when the list
    // holds an IPv4 address, and IPv6's state otherwise.
    if (!has4 && !has6) {
      if (first4) return fail((config & kIPv4Disabled) ? kIPv4DisabledNoIPv6Text : kIPv4DeactivatedNoIPv6Text);
      return fail((config & kIPv6Disabled) ? kIPv6DisabledNoIPv4Text : kIPv6DeactivatedNoIPv4Text);
    }
    // A preference only matters when both families are usable; with no preference the list order
    // decides, e.g. fourFirst=false above picks v6a.
    bool take4;
    if (!has6) {
      take4 = true;
    } else if (!has4) {
      take4 = false;
    } else if (config & kPreferIPv4) {
      take4 = true;
    } else if (config & kPreferIPv6) {
      take4 = false;
    } else {
      take4 = fourFirst;
    }
    *chosen = take4 ? *first4 : *first6;
    return take4 ? AF_INET : AF_INET6;
  }

  // Resolves `host` on the global queue; `completion` runs on the socket
  // queue with the addresses (IPv4 first for "localhost") or the error.
  template <typename Completion>
  void resolveHost(const std::string& host, uint16_t port, Completion completion) {
    // An empty host fails without any look-up, but still through the completion in a separate
    // block, so every caller sees the same asynchronous path.
    std::weak_ptr<Impl> weak = weak_from_this();
    if (host.empty()) {
      post([completion = std::move(completion)](Impl& self) mutable {
        completion(self, Resolved{{}, socketError(GCDAsyncUdpSocketBadParamError, kNilHostText)});
      });
      return;
    }
    std::weak_ptr<SerialQueue> q = queueWeak;
    // The blocking look-up runs off the socket queue, and only weak references travel with it; the
    // answer is dropped if the socket queue or the state is gone by then.
    dispatcher.globalQueue()->async([weak, q, host, port, completion = std::move(completion)]() mutable {
      Resolved resolved = resolve(host, port);
      auto socketQueue = q.lock();
      if (!socketQueue) return;
      socketQueue->async([weak, resolved = std::move(resolved), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) completion(*self, std::move(resolved));
      });
    });
  }

  // --- sending --------------------------------------------------------------

  void enqueue(std::shared_ptr<Packet> packet) {
    // Appends the packet, then tries to start the queue; with nothing in hand the packet may
    // finish inside this call.
    sendQueue.push_back(std::move(packet));
    maybeDequeueSend();
  }

  // Cancels any send timeout and releases the packet in hand. Callers read the tag first, since it
  // goes away with the packet.
  void endCurrentSend() {
    sendTimer.cancel();
    sendTimer = TimerHandle();
    currentSend.reset();
  }

  // Null when nothing is in hand or when the packet in hand is a connect request.
  SendPacket* currentSendPacket() const {
    return currentSend && !currentSend->special ? static_cast<SendPacket*>(currentSend.get()) : nullptr;
  }

  // Ends the packet in hand with a send failure and goes on with the queue.
  void failCurrent(const TLError& error) {
    // Must be called with a datagram in hand, since it reads that packet's tag.
    long tag = currentSendPacket()->tag;
    endCurrentSend();
    notify(&GCDAsyncUdpSocketDelegate::udpSocketDidNotSendDataWithTag, tag, error);
    maybeDequeueSend();
  }

  // Takes the next packet if none is in hand. Packets that finish at once
  // ask for the next one again; the loop serves those requests, so a long
  // queue does not deepen the stack.
  void maybeDequeueSend() {
    // A call made from inside the loop below, by a packet that finished in dequeueOnce, only sets
    // dequeueAgain; the running loop then calls dequeueOnce once more.
    if (dequeueing) {
      dequeueAgain = true;
      return;
    }
    dequeueing = true;
    do {
      dequeueAgain = false;
      dequeueOnce();
    } while (dequeueAgain);
    dequeueing = false;
  }

  // Starts at most one packet. It first opens the sockets if none exist yet, then takes packets
  // until one stays in hand, reporting and skipping datagrams whose look-up failed. When the queue
  // runs dry after closeAfterSending, it closes the socket.
  void dequeueOnce() {
    if (currentSend) return;
    if (!(flags & kDidCreateSockets) && !sendQueue.empty()) {
      TLError error;
      if (!createSockets(&error)) {
        // No socket exists, so no close callback would tell the callers:
        // each queued request is told instead.
        std::deque<std::shared_ptr<Packet>> dropped;
        // The queue is swapped out first, because closeWithError clears sendQueue and the requests
        // still have to be reported below.
        dropped.swap(sendQueue);
        closeWithError(error);
        for (const auto& p : dropped) {
          if (p->special) {
            notify(&GCDAsyncUdpSocketDelegate::udpSocketDidNotConnect, error);
          } else {
            notify(&GCDAsyncUdpSocketDelegate::udpSocketDidNotSendDataWithTag,
                   static_cast<SendPacket*>(p.get())->tag, error);
          }
        }
        return;
      }
    }
    while (!currentSend && !sendQueue.empty()) {
      std::shared_ptr<Packet> packet = std::move(sendQueue.front());
      sendQueue.pop_front();
      // A connect request stays in hand until maybeConnect finishes it, even while its look-up
      // runs, so later datagrams keep waiting behind it.
      if (packet->special) {
        currentSend = std::move(packet);
        maybeConnect();
        return;
      }
      // A datagram whose look-up has already failed is reported and skipped at once. One whose
      // look-up is still running is taken and waits in preSend.
      if (packet->resolveError) {
        notify(&GCDAsyncUdpSocketDelegate::udpSocketDidNotSendDataWithTag,
               static_cast<SendPacket*>(packet.get())->tag, *packet->resolveError);
        continue;
      }
      currentSend = std::move(packet);
      preSend();
      return;
    }
    if (!currentSend && (flags & kCloseAfterSends)) closeWithError(std::nullopt);
  }

  // Settles the destination of the datagram in hand, runs the send filter when one is set, then
  // calls sendStep. The look-up completion calls it again when the packet was taken before its
  // answer came. Any failure here fails only this datagram, not the socket.
  void preSend() {
    SendPacket& p = *currentSendPacket();
    std::optional<TLError> error;
    if (flags & kDidConnect) {
      // A connected socket sends to its peer only; a packet that names any
      // other destination would go elsewhere than its caller asked.
      if (p.resolveInProgress || !p.resolvedAddresses.empty() || p.resolveError || p.addressGiven) {
        // Any destination named by the caller fails, even one equal to the peer.
        error = socketError(GCDAsyncUdpSocketBadConfigError, kConnectedDestinationText);
      } else {
        p.address = cachedConnectedAddress;
        p.addressFamily = cachedConnectedFamily;
      }
    } else if (p.resolveInProgress) {
      // Waits for its look-up; the write sources have nothing to do.
      if (flags & kSock4CanAcceptBytes) setSource(AF_INET, false, false);
      if (flags & kSock6CanAcceptBytes) setSource(AF_INET6, false, false);
      return;
    } else if (p.resolveError) {
      error = p.resolveError;
    } else if (p.addressGiven) {
      // An address from the caller: checked as a look-up's would be, so that
      // a bad or unusable one fails this packet instead of the socket.
      if (familyFromAddress(p.address) == 0) {
        error = socketError(GCDAsyncUdpSocketBadParamError, kInvalidAddressText);
      } else {
        TLError choiceError;
        std::string chosen;
        // A one-element list reuses chooseAddress's checks for disabled, deactivated and closed
        // families; the caller's address itself is kept unchanged.
        p.addressFamily = chooseAddress({p.address}, &chosen, &choiceError);
        if (p.addressFamily == 0) error = choiceError;
      }
    } else if (!p.resolvedAddresses.empty()) {
      TLError choiceError;
      // Here the chosen address is written into p.address, since a look-up's list may hold
      // several.
      p.addressFamily = chooseAddress(p.resolvedAddresses, &p.address, &choiceError);
      if (p.addressFamily == 0) error = choiceError;
    } else {
      error = socketError(GCDAsyncUdpSocketBadConfigError, kNoDestinationText);
    }
    if (error) {
      failCurrent(*error);
      return;
    }
    // Without both a filter and a filter queue, every datagram is sent.
    if (!sendFilter || !sendFilterQueue) {
      sendStep();
      return;
    }
    if (!sendFilterAsync) {
      bool allowed = true;
      GCDAsyncUdpSocketSendFilterBlock filter = sendFilter;
      // A synchronous filter blocks the socket queue until the filter queue has run it.
      sendFilterQueue->sync([&] { allowed = filter(p.buffer, p.address, p.tag); });
      sendFilterAnswered(allowed);
      return;
    }
    // The blocks hold the packet strongly. On return, the answer is applied only if that packet is
    // still in hand, so a datagram that timed out or was dropped by a close is never sent.
    p.filterInProgress = true;
    std::shared_ptr<Packet> packet = currentSend;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<SerialQueue> q = queueWeak;
    sendFilterQueue->async([weak, q, packet, filter = sendFilter] {
      const auto& sp = static_cast<const SendPacket&>(*packet);
      const bool allowed = filter(sp.buffer, sp.address, sp.tag);
      auto socketQueue = q.lock();
      if (!socketQueue) return;
      socketQueue->async([weak, packet, allowed] {
        auto self = weak.lock();
        if (!self) return;
        // The flag is cleared even when the packet is no longer in hand.
        static_cast<SendPacket&>(*packet).filterInProgress = false;
        if (self->currentSend == packet) self->sendFilterAnswered(allowed);
      });
    });
  }

  void sendFilterAnswered(bool allowed) {
    if (allowed) {
      sendStep();
      return;
    }
    // A refused datagram is dropped without a send, yet the delegate hears
    // udpSocketDidSendDataWithTag as for a sent one, and the queue moves on.
    long tag = currentSendPacket()->tag;
    endCurrentSend();
    notify(&GCDAsyncUdpSocketDelegate::udpSocketDidSendDataWithTag, tag);
    maybeDequeueSend();
  }

  // Sends the datagram in hand on its family's descriptor, to the peer via send when connected and
  // via sendto otherwise. A sendCall set through UdpSocketSeams::setSendCall replaces both calls.
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  void sendStep() {
    SendPacket& p = *currentSendPacket();
    const int descriptor = fd(p.addressFamily);
    const bool connected = flags & kDidConnect;
    const auto* to = connected ? nullptr : reinterpret_cast<const sockaddr*>(p.address.data());
    const auto toLength = connected ? 0 : static_cast<socklen_t>(p.address.size());
    ssize_t n;
    if (sendCall) {
      n = sendCall(descriptor, p.buffer, to, toLength);
    } else if (connected) {
      n = ::send(descriptor, p.buffer.data(), p.buffer.size(), MSG_NOSIGNAL);
    } else {
      n = ::sendto(descriptor, p.buffer.data(), p.buffer.size(), MSG_NOSIGNAL, to, toLength);
    }
    // errno is saved at once, before the calls below can overwrite it.
    const int err = errno;
    // Any send attempt marks the socket bound, since the system gives an unbound UDP socket a
    // local port on its first send; later bind calls then fail as a second bind.
    flags |= kDidBind;
    // A UDP send goes out whole or not at all, so any positive count means the datagram was sent.
    if (n > 0) {
      long tag = p.tag;
      endCurrentSend();
      notify(&GCDAsyncUdpSocketDelegate::udpSocketDidSendDataWithTag, tag);
      maybeDequeueSend();
      return;
    }
    // Any error other than EAGAIN closes the whole socket, which drops every queued packet too.
    if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
      closeWithError(posixError(err, "Error in send() function."));
      return;
    }
    // Wait for the socket to take bytes again.
    flags &= ~canAcceptBit(p.addressFamily);
    // Every write watch whose family cannot accept bytes is resumed; writeEvent sets the bit again
    // and retries the send.
    if (!(flags & kSock4CanAcceptBytes)) setSource(AF_INET, false, true);
    if (!(flags & kSock6CanAcceptBytes)) setSource(AF_INET6, false, true);
    // The timer starts at the first refusal and is not restarted by later retries, so the timeout
    // counts from then. A negative timeout means no limit; the value is capped at 1e9 seconds, and
    // e.g. 2.5 becomes 2,500,000,000 ns.
    if (!sendTimer.valid() && p.timeout >= 0) {
      std::weak_ptr<Impl> weak = weak_from_this();
      auto delay = std::chrono::nanoseconds(static_cast<int64_t>(std::min(p.timeout, 1e9) * 1e9));
      sendTimer = dispatcher.timers().schedule(delay, queueWeak.lock(), [weak] {
        if (auto self = weak.lock()) self->sendTimedOut();
      });
    }
  }

  // Ends the datagram in hand with the send-timeout error (code 3); does nothing when none is in
  // hand.
  void sendTimedOut() {
    if (!currentSendPacket()) return;
    failCurrent(socketError(GCDAsyncUdpSocketSendTimeoutError, kSendTimeoutText));
  }

  void writeEvent(int family) {
    // Readiness means the socket accepts bytes again. A datagram that is ready (destination set,
    // no look-up or filter pending) is retried; otherwise the write watch is suspended so it stops
    // firing while the socket stays writable.
    flags |= canAcceptBit(family);
    SendPacket* p = currentSendPacket();
    if (p && !p->resolveInProgress && !p->filterInProgress && p->addressFamily != 0) {
      sendStep();
    } else {
      setSource(family, false, false);
    }
  }

  // --- connecting -----------------------------------------------------------

  void maybeConnect() {
    // Returns while the look-up runs; the completion calls it again. Afterwards it picks an
    // address, connects, tells the delegate either way, clears kConnecting and moves on to the
    // queued datagrams.
    if (!currentSend || !currentSend->special || currentSend->resolveInProgress) return;
    if (currentSend->resolveError) {
      notify(&GCDAsyncUdpSocketDelegate::udpSocketDidNotConnect, *currentSend->resolveError);
    } else {
      TLError error;
      std::string address;
      const int family = chooseAddress(currentSend->resolvedAddresses, &address, &error);
      // Nothing is closed on a failed connect; the sockets stay open for sends to explicit
      // destinations or a later connect attempt.
      if (family != 0 && connectFamily(family, address, &error)) {
        notify(&GCDAsyncUdpSocketDelegate::udpSocketDidConnectToAddress, address);
      } else {
        notify(&GCDAsyncUdpSocketDelegate::udpSocketDidNotConnect, error);
      }
    }
    flags &= ~kConnecting;
    endCurrentSend();
    maybeDequeueSend();
  }

  // On success, the other family's socket is closed and marked deactivated, the socket counts as
  // bound and connected, and the peer is cached. On failure nothing changes and the error carries
  // connect's errno.
  bool connectFamily(int family, const std::string& address, TLError* error) {
    if (::connect(fd(family), reinterpret_cast<const sockaddr*>(address.data()),
                  static_cast<socklen_t>(address.size())) != 0) {
      setError(error, posixError(errno, "Error in connect() function"));
      return false;
    }
    closeSocket(otherFamily(family));
    flags |= deactivatedBit(otherFamily(family)) | kDidBind | kDidConnect;
    keepConnected(address);
    return true;
  }

  // --- receiving ------------------------------------------------------------

  void readEvent(int family) {
    // Runs on read readiness for one family. FIONREAD gives the size of the next datagram; any
    // positive size is stored and doReceive is called.
    const int descriptor = fd(family);
    int available = 0;
    // A failing ioctl counts as nothing waiting, which sends the event through the checks below.
    if (::ioctl(descriptor, FIONREAD, &available) < 0) available = 0;
    if (available > 0) {
      bytesWaiting(family) = static_cast<uint64_t>(available);
      doReceive();
      return;
    }
    // Readable with no bytes counted: the end of the socket's input (shut
    // down: it stays readable with nothing to read), an empty datagram, or a
    // pending error.
    pollfd state{descriptor, POLLRDHUP, 0};
    // poll with timeout 0 only samples the current state. POLLRDHUP means input was shut down, and
    // the socket closes with the "Socket closed" error (code 4).
    if (::poll(&state, 1, 0) == 1 && (state.revents & POLLRDHUP)) {
      closeWithError(socketError(GCDAsyncUdpSocketClosedError, kClosedText));
      return;
    }
    char byte;
    // MSG_TRUNC makes the peek return the datagram's full length even though only one byte fits,
    // so a datagram that FIONREAD did not count still gets its real size; 0 means an empty
    // datagram.
    ssize_t n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    const int err = errno;
    if (n > 0) {
      bytesWaiting(family) = static_cast<uint64_t>(n);
      doReceive();
      return;
    }
    // Nothing to read after all: the watch stays as it is.
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
    // Not receiving: the read watch is suspended so it stops firing for input that must wait;
    // receiving again resumes it through doReceive.
    if (!(flags & (kReceiveOnce | kReceiveContinuous))) {
      setSource(family, true, false);
      return;
    }
    // A pending socket error closes the socket only while a receive mode is on.
    if (n < 0) {
      closeWithError(posixError(err, "Error in recvfrom() function"));
      return;
    }
    // An empty datagram carries nothing to deliver; it is consumed so that
    // anybody's empty datagram never stops or closes the socket.
    [[maybe_unused]] ssize_t consumed = ::recv(descriptor, &byte, 1, MSG_DONTWAIT);
  }

  // Reads one datagram when a receive mode is on and some family has bytes waiting. It delivers it
  // directly or through the receive filter, then schedules the next pass in continuous mode. With
  // nothing waiting, it resumes both read watches and waits for readEvent.
  void doReceive() {
    // Not receiving, or a one-shot receive still waiting for an asynchronous filter: watches of
    // families with bytes waiting are suspended, so the datagrams stay queued in the system.
    if (!(flags & (kReceiveOnce | kReceiveContinuous)) ||
        ((flags & kReceiveOnce) && pendingFilterOperations > 0)) {
      if (bytes4 > 0) setSource(AF_INET, true, false);
      if (bytes6 > 0) setSource(AF_INET6, true, false);
      return;
    }
    if (bytes4 == 0 && bytes6 == 0) {
      setSource(AF_INET, true, true);
      setSource(AF_INET6, true, true);
      return;
    }
    int family;
    // A connected socket has only one descriptor left, so that family is read.
    if (flags & kDidConnect) {
      family = fd4 >= 0 ? AF_INET : AF_INET6;
    } else if (bytes4 > 0 && bytes6 > 0) {
      // With both families waiting, kFlipFlop is toggled on each pass: IPv6 is read when the bit
      // was clear and IPv4 when it was set, so neither family starves the other.
      const bool wasSet = flags & kFlipFlop;
      flags ^= kFlipFlop;
      family = wasSet ? AF_INET : AF_INET6;
    } else {
      family = bytes4 > 0 ? AF_INET : AF_INET6;
    }
    const int descriptor = fd(family);
    uint64_t& waiting = bytesWaiting(family);
    const uint64_t limit = family == AF_INET ? max4ReceiveSize : max6ReceiveSize;
    // The buffer takes the smaller of the limit and the waiting size; e.g. a 20000-byte IPv4
    // datagram under the default 9216 limit yields its first 9216 bytes, and the system drops the
    // rest.
    std::string data(static_cast<std::size_t>(std::min<uint64_t>(limit, waiting)), '\0');
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(descriptor, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    const int err = errno;
    // No datagram after all: the count is cleared and every family with nothing waiting gets its
    // read watch resumed. Any other error closes the socket.
    if (n <= 0) {
      waiting = 0;
      if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
        if (bytes4 == 0) setSource(AF_INET, true, true);
        if (bytes6 == 0) setSource(AF_INET6, true, true);
      } else {
        closeWithError(posixError(err, "Error in recvfrom() function"));
      }
      return;
    }
    // The system counts one datagram at a time: what waits now is the next
    // one's length (0 when none), never the rest of a cut datagram.
    int next = 0;
    if (::ioctl(descriptor, FIONREAD, &next) < 0) next = 0;
    // A negative count is clamped to 0, which leaves this family's watch to resume on the next
    // pass.
    waiting = static_cast<uint64_t>(std::max(next, 0));
    data.resize(static_cast<std::size_t>(n));
    std::string address = addressBytes(&from, fromLen);

    bool delivered = false, ignored = false;
    // On a connected socket, a datagram from anyone but the peer is dropped without a callback.
    if ((flags & kDidConnect) && !isPeer(address)) {
      ignored = true;
    } else if (receiveFilter && receiveFilterQueue) {
      if (receiveFilterAsync) {
        // The asynchronous filter takes the datagram away; delivered and ignored both stay false,
        // so a one-shot receive neither ends nor retries here and waits for the filter's answer.
        askReceiveFilterAsync(std::move(data), std::move(address));
      } else {
        bool allowed = true;
        std::any context;
        GCDAsyncUdpSocketReceiveFilterBlock filter = receiveFilter;
        // The synchronous filter blocks the socket queue; its context value goes to the delegate
        // with the datagram.
        receiveFilterQueue->sync([&] { allowed = filter(data, address, &context); });
        if (allowed) {
          notify(&GCDAsyncUdpSocketDelegate::udpSocketDidReceiveData, std::move(data), std::move(address),
                 std::move(context));
          delivered = true;
        } else {
          ignored = true;
        }
      }
    } else {
      notify(&GCDAsyncUdpSocketDelegate::udpSocketDidReceiveData, std::move(data), std::move(address), std::any());
      delivered = true;
    }

    // In continuous mode every pass, delivered or not, is followed by another, posted as a new
    // block.
    if (flags & kReceiveContinuous) {
      // The next pass as a new block, so that sends and other work interleave.
      post([](Impl& self) { self.doReceive(); });
    } else if (flags & kReceiveOnce) {
      // A one-shot receive ends with its first delivered datagram; a dropped one is followed by
      // another pass, so the caller still gets one datagram.
      if (delivered) {
        flags &= ~kReceiveOnce;
      } else if (ignored) {
        post([](Impl& self) { self.doReceive(); });
      }
    }
  }

  // Counts the pending answer and records the close generation. On return, the answer is discarded
  // if the socket closed meanwhile or the state is gone. An allowed datagram is delivered; for a
  // one-shot receive the first allowed answer ends the mode, and once every pending answer has
  // refused, another read starts.
  void askReceiveFilterAsync(std::string data, std::string address) {
    ++pendingFilterOperations;
    const uint64_t generation = closeGeneration;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<SerialQueue> q = queueWeak;
    receiveFilterQueue->async([weak, q, generation, filter = receiveFilter, data = std::move(data),
                               address = std::move(address)]() mutable {
      std::any context;
      const bool allowed = filter(data, address, &context);
      auto socketQueue = q.lock();
      if (!socketQueue) return;
      socketQueue->async([weak, generation, allowed, data = std::move(data), address = std::move(address),
                          context = std::move(context)]() mutable {
        auto self = weak.lock();
        if (!self || self->closeGeneration != generation) return;
        --self->pendingFilterOperations;
        if (allowed) {
          self->notify(&GCDAsyncUdpSocketDelegate::udpSocketDidReceiveData, std::move(data), std::move(address),
                       std::move(context));
        }
        if (self->flags & kReceiveOnce) {
          if (allowed) {
            self->flags &= ~kReceiveOnce;
          } else if (self->pendingFilterOperations == 0) {
            // Called directly here, since this block already runs on the socket queue as a new
            // block.
            self->doReceive();
          }
        }
      });
    });
  }

  // Sets the given mode and starts a pass as a new block, so doReceive runs after the caller's
  // call returns. Asking for the mode already on succeeds without change; asking for the other
  // mode replaces it. Sockets must exist, which a bind, connect or send brings about.
  bool startReceiving(uint32_t mode, TLError* error) {
    if (flags & mode) return true;
    if (!(flags & kDidCreateSockets)) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kReceiveUnboundText));
      return false;
    }
    flags = (flags & ~(kReceiveOnce | kReceiveContinuous)) | mode;
    post([](Impl& self) { self.doReceive(); });
    return true;
  }

  // --- binding and multicast ------------------------------------------------

  bool preBind(TLError* error) {
    // Refuses a bind without a delegate, a second bind (a send also counts as one), a bind during
    // or after connect, and both families disabled.
    if (!checkDelegate(error)) return false;
    if (flags & kDidBind) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kBindTwiceText));
      return false;
    }
    if (flags & (kConnecting | kDidConnect)) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kBindAfterConnectText));
      return false;
    }
    if (bothDisabled()) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kBothDisabledText));
      return false;
    }
    return true;
  }

  // A failed bind closes both descriptors without a close callback, so the next attempt starts
  // from fresh sockets.
  bool bindFamily(int family, const std::string& address, TLError* error) {
    if (::bind(fd(family), reinterpret_cast<const sockaddr*>(address.data()),
               static_cast<socklen_t>(address.size())) == 0) {
      return true;
    }
    setError(error, posixError(errno, "Error in bind() function"));
    closeSockets();
    return false;
  }

  // Binds every enabled family the interface has an address for, on port; port 0 lets the system
  // pick one. A family that is not bound is marked deactivated, so later sends and connects cannot
  // choose it.
  bool bindToPort(uint16_t port, const std::optional<std::string>& interface, TLError* error) {
    if (!preBind(error)) return false;
    InterfaceAddresses found = lookUpInterface(interface, port);
    // Both empty: the description matched no interface, or the interface list could not be read.
    if (found.v4.empty() && found.v6.empty()) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kUnknownInterfaceText));
      return false;
    }
    // E.g. IPv4 disabled and an interface with only an IPv4 address: nothing could be bound, so
    // this fails before any socket is created.
    if ((config & kIPv4Disabled) && found.v6.empty()) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kInterfaceNoIPv6Text));
      return false;
    }
    if ((config & kIPv6Disabled) && found.v4.empty()) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kInterfaceNoIPv4Text));
      return false;
    }
    const bool use4 = !(config & kIPv4Disabled) && !found.v4.empty();
    const bool use6 = !(config & kIPv6Disabled) && !found.v6.empty();
    // Sockets that already exist (e.g. opened by enableBroadcast) are reused as they are.
    if (!(flags & kDidCreateSockets) && !createSockets(use4, use6, error)) return false;
    if (use4 && !bindFamily(AF_INET, found.v4, error)) return false;
    if (use6 && !bindFamily(AF_INET6, found.v6, error)) return false;
    if (!use4) flags |= kIPv4Deactivated;
    if (!use6) flags |= kIPv6Deactivated;
    flags |= kDidBind;
    return true;
  }

  // Binds only the address's own family and deactivates the other. Only the leading bytes of that
  // family's sockaddr are passed to bind, so any bytes after it are ignored.
  bool bindToAddress(const std::string& address, TLError* error) {
    if (!preBind(error)) return false;
    const int family = familyFromAddress(address);
    if (family == 0) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kInvalidAddressText));
      return false;
    }
    if (family == AF_INET && (config & kIPv4Disabled)) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kIPv4AddressDisabledText));
      return false;
    }
    if (family == AF_INET6 && (config & kIPv6Disabled)) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kIPv6AddressDisabledText));
      return false;
    }
    if (!(flags & kDidCreateSockets) && !createSockets(family == AF_INET, family == AF_INET6, error)) return false;
    const std::string exact =
        family == AF_INET ? address.substr(0, sizeof(sockaddr_in)) : address.substr(0, sizeof(sockaddr_in6));
    if (!bindFamily(family, exact, error)) return false;
    flags |= deactivatedBit(otherFamily(family)) | kDidBind;
    return true;
  }

  bool preConnect(TLError* error) {
    if (!checkDelegate(error)) return false;
    // kConnecting is set for the whole asynchronous connect, so a second request is refused even
    // before the first finishes.
    if (flags & (kConnecting | kDidConnect)) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kConnectTwiceText));
      return false;
    }
    if (bothDisabled()) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kBothDisabledText));
      return false;
    }
    return true;
  }

  // Joins or leaves a group on the socket of the group's family; the socket must be bound and not
  // connected or connecting. Without an interface the any-addresses apply: INADDR_ANY for IPv4,
  // index 0 for IPv6, letting the system pick.
  bool multicastRequest(bool join, const std::string& group, const std::optional<std::string>& interface,
                        TLError* error) {
    if (!checkDelegate(error)) return false;
    if (!(flags & kDidBind)) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kJoinUnboundText));
      return false;
    }
    if (flags & (kConnecting | kDidConnect)) {
      setError(error, socketError(GCDAsyncUdpSocketBadConfigError, kJoinConnectedText));
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICHOST accepts only numeric group text; a name fails here and is reported as an
    // unknown group.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* results = nullptr;
    std::string groupAddress;
    if (!group.empty() && ::getaddrinfo(group.c_str(), nullptr, &hints, &results) == 0) {
      // Only the first result is used.
      groupAddress = addressBytes(results->ai_addr, results->ai_addrlen);
      ::freeaddrinfo(results);
    }
    const int groupFamily = familyFromAddress(groupAddress);
    if (groupFamily == 0) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kUnknownGroupText));
      return false;
    }
    InterfaceAddresses found = lookUpInterface(interface, 0);
    if (found.v4.empty() && found.v6.empty()) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kUnknownInterfaceText));
      return false;
    }
    int rc;
    // Group, interface and open socket must share a family: e.g. an IPv6 group with an interface
    // that has only an IPv4 address fails as mismatched.
    if (groupFamily == AF_INET && !found.v4.empty() && fd4 >= 0) {
      ip_mreq request{};
      request.imr_multiaddr = asSockaddr4(groupAddress).sin_addr;
      request.imr_interface = asSockaddr4(found.v4).sin_addr;
      rc = ::setsockopt(fd4, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request);
    } else if (groupFamily == AF_INET6 && !found.v6.empty() && fd6 >= 0) {
      ipv6_mreq request{};
      request.ipv6mr_multiaddr = asSockaddr6(groupAddress).sin6_addr;
      request.ipv6mr_interface = found.index6;
      rc = ::setsockopt(fd6, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request);
    } else {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kMismatchedVersionsText));
      return false;
    }
    if (rc != 0) {
      setError(error, posixError(errno, "Error in setsockopt() function"));
      return false;
    }
    // The group's family carries on alone.
    closeSocket(otherFamily(groupFamily));
    // After a successful join or leave, the other family's socket is closed and deactivated, so
    // only the group's family remains.
    flags |= deactivatedBit(otherFamily(groupFamily));
    return true;
  }

  // Broadcast exists only for IPv4, so SO_BROADCAST is set on the IPv4 socket alone, after opening
  // sockets if none exist yet.
  bool enableBroadcast(bool flag, TLError* error) {
    if (!checkDelegate(error)) return false;
    if (!(flags & kDidCreateSockets) && !createSockets(error)) return false;
    if (fd4 < 0) return false;
    int value = flag ? 1 : 0;
    if (::setsockopt(fd4, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) {
      setError(error, posixError(errno, "Error in setsockopt() function"));
      return false;
    }
    return true;
  }

  // The public object, passed as the first argument of every delegate callback.
  GCDAsyncUdpSocket* const owner;
  Dispatcher& dispatcher;
  SerialQueue* const queue;                   // valid while the owner lives
  const std::weak_ptr<SerialQueue> queueWeak;  // for posting from other threads

  // Touched on the socket queue only.
  std::weak_ptr<GCDAsyncUdpSocketDelegate> delegate;
  // Delegate callbacks are posted here; notify does nothing while it is null.
  std::shared_ptr<DispatchQueue> delegateQueue;
  GCDAsyncUdpSocketReceiveFilterBlock receiveFilter;
  std::shared_ptr<DispatchQueue> receiveFilterQueue;
  // True only when a filter and its queue are both set, as setReceiveFilter guarantees.
  bool receiveFilterAsync = false;
  GCDAsyncUdpSocketSendFilterBlock sendFilter;
  std::shared_ptr<DispatchQueue> sendFilterQueue;
  bool sendFilterAsync = false;
  // Runtime bits: sockets created, bound, connecting, connected, receive mode, watch suspension,
  // can-accept, deactivated families, flip-flop, close-after-sends. closeWithError resets them all
  // to 0.
  uint32_t flags = 0;
  // The caller's choices (disabled families, preferred family); unlike flags, they survive a
  // close.
  uint16_t config = 0;
  // Per-datagram read limits; IPv4's fits 16 bits, IPv6's takes 32, matching their setters.
  uint16_t max4ReceiveSize = kDefaultMaxReceiveSize;
  uint32_t max6ReceiveSize = kDefaultMaxReceiveSize;
  // -1 while the family has no descriptor.
  int fd4 = -1, fd6 = -1;
  // Watch ids, meaningful only while the matching descriptor is open.
  SerialQueue::WatchId send4 = 0, send6 = 0, receive4 = 0, receive6 = 0;
  // Timeout for the datagram in hand, started by its first EAGAIN and cancelled by endCurrentSend.
  TimerHandle sendTimer;
  // The packet being worked on, a datagram or a connect request; at most one at a time, with the
  // queue waiting behind it.
  std::shared_ptr<Packet> currentSend;
  std::deque<std::shared_ptr<Packet>> sendQueue;
  // Guard and repeat request for maybeDequeueSend's loop.
  bool dequeueing = false, dequeueAgain = false;
  uint64_t bytes4 = 0, bytes6 = 0;
  // Asynchronous receive-filter answers still outstanding; a one-shot receive reads nothing more
  // while it is above 0.
  uint32_t pendingFilterOperations = 0;
  // Increased by each close, so answers of filters asked before the close can be told apart and
  // discarded.
  uint64_t closeGeneration = 0;
  // Caches filled on first query, or by connect for the peer; empty means unknown, and closes
  // clear them.
  std::string cachedLocalAddress4, cachedLocalAddress6, cachedConnectedAddress;
  std::optional<std::string> cachedLocalHost4, cachedLocalHost6, cachedConnectedHost;
  uint16_t cachedLocalPort4 = 0, cachedLocalPort6 = 0, cachedConnectedPort = 0;
  int cachedConnectedFamily = 0;
  // Stored for the caller only; the socket never reads it.
  std::any userData;
  // When set, replaces the system send calls in sendStep.
  UdpSocketSeams::SendCall sendCall;
};

// --- construction -------------------------------------------------------------

GCDAsyncUdpSocket::GCDAsyncUdpSocket(std::weak_ptr<GCDAsyncUdpSocketDelegate> delegate,
                                     std::shared_ptr<DispatchQueue> delegateQueue,
                                     std::shared_ptr<SerialQueue> socketQueue, Dispatcher& dispatcher)
    : queue_(socketQueue ? std::move(socketQueue) : std::make_shared<SerialQueue>(GCDAsyncUdpSocketQueueName)),
      impl_(std::make_shared<Impl>(this, std::move(delegate), std::move(delegateQueue), dispatcher, queue_)) {
  // Marks the socket queue: operations called on it run inline.
  queue_->setSpecific(impl_.get(), impl_.get());
  std::weak_ptr<Impl> weak = impl_;
  // The observer holds only a weak reference, and posts the work so it runs on the socket queue,
  // not the notifying thread: both read watches are resumed, each only if suspended.
  foregroundObserver_ = NotificationCenter::defaultCenter().addObserver(
      kApplicationWillEnterForegroundNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) {
          self->post([](Impl& s) {
            s.setSource(AF_INET, true, true);
            s.setSource(AF_INET6, true, true);
          });
        }
      });
}

GCDAsyncUdpSocket::GCDAsyncUdpSocket(std::weak_ptr<GCDAsyncUdpSocketDelegate> delegate,
                                     std::shared_ptr<DispatchQueue> delegateQueue, Dispatcher& dispatcher)
    : GCDAsyncUdpSocket(std::move(delegate), std::move(delegateQueue), nullptr, dispatcher) {}

// Without a delegate and delegate queue, bind, connect, multicast and broadcast fail until both
// are set.
GCDAsyncUdpSocket::GCDAsyncUdpSocket(std::shared_ptr<SerialQueue> socketQueue, Dispatcher& dispatcher)
    : GCDAsyncUdpSocket({}, nullptr, std::move(socketQueue), dispatcher) {}

GCDAsyncUdpSocket::GCDAsyncUdpSocket(Dispatcher& dispatcher)
    : GCDAsyncUdpSocket({}, nullptr, nullptr, dispatcher) {}

GCDAsyncUdpSocket::~GCDAsyncUdpSocket() {
  // The observer goes first, so no foreground block is posted while the socket is torn down.
  NotificationCenter::defaultCenter().removeObserver(foregroundObserver_);
  // Closes on the socket queue, so the delegate hears the close if sockets existed, and all queued
  // packets are dropped.
  runSync([](Impl& s) { s.closeWithError(std::nullopt); });
  // No queue keeps this socket's key: a later socket at the same address
  // must not find itself on a queue that is not its own.
  queue_->setSpecific(impl_.get(), nullptr);
  {
    std::lock_guard lock(markedMutex_);
    for (const auto& weak : marked_) {
      if (auto q = weak.lock()) q->setSpecific(impl_.get(), nullptr);
    }
  }
  // Blocks still queued find the state gone and do nothing.
  impl_.reset();
  // Blocks still queued hold only weak references to the state, so the queue can outlive this
  // object.
  queue_.reset();
}

// True on the socket queue and on any queue marked through markSocketQueueTargetQueue, since each
// carries the key impl_ with itself as value.
bool GCDAsyncUdpSocket::onSocketQueue() const { return DispatchQueue::getSpecific(impl_.get()) == impl_.get(); }

// Runs f inline when already on the socket queue, so code running there never waits on its own
// queue; otherwise it blocks until the socket queue has run f.
template <typename F>
void GCDAsyncUdpSocket::runSync(F&& f) {
  if (onSocketQueue()) {
    f(*impl_);
    return;
  }
  Impl& impl = *impl_;
  queue_->sync([&] { f(impl); });
}

// Inline on the socket queue, so a change made there takes effect before the call returns;
// otherwise posted through post.
template <typename F>
void GCDAsyncUdpSocket::runAsync(F f) {
  if (onSocketQueue()) {
    f(*impl_);
    return;
  }
  impl_->post(std::move(f));
}

// --- delegate ---------------------------------------------------------------------

std::weak_ptr<GCDAsyncUdpSocketDelegate> GCDAsyncUdpSocket::delegate() {
  std::weak_ptr<GCDAsyncUdpSocketDelegate> d;
  runSync([&](Impl& s) { d = s.delegate; });
  return d;
}

// Posted, so it takes effect in queue order; a getter called afterwards from the same thread runs
// after it on the serial queue and sees the new value.
void GCDAsyncUdpSocket::setDelegate(std::weak_ptr<GCDAsyncUdpSocketDelegate> delegate) {
  runAsync([delegate = std::move(delegate)](Impl& s) { s.delegate = delegate; });
}

// Applied before the call returns.
void GCDAsyncUdpSocket::synchronouslySetDelegate(std::weak_ptr<GCDAsyncUdpSocketDelegate> delegate) {
  runSync([&](Impl& s) { s.delegate = std::move(delegate); });
}

std::shared_ptr<DispatchQueue> GCDAsyncUdpSocket::delegateQueue() {
  std::shared_ptr<DispatchQueue> q;
  runSync([&](Impl& s) { q = s.delegateQueue; });
  return q;
}

void GCDAsyncUdpSocket::setDelegateQueue(std::shared_ptr<DispatchQueue> delegateQueue) {
  runAsync([delegateQueue = std::move(delegateQueue)](Impl& s) { s.delegateQueue = delegateQueue; });
}

void GCDAsyncUdpSocket::synchronouslySetDelegateQueue(std::shared_ptr<DispatchQueue> delegateQueue) {
  runSync([&](Impl& s) { s.delegateQueue = std::move(delegateQueue); });
}

// Either pointer may be null; both values are read in one queue round.
void GCDAsyncUdpSocket::getDelegate(std::weak_ptr<GCDAsyncUdpSocketDelegate>* delegate,
                                    std::shared_ptr<DispatchQueue>* delegateQueue) {
  runSync([&](Impl& s) {
    if (delegate) *delegate = s.delegate;
    if (delegateQueue) *delegateQueue = s.delegateQueue;
  });
}

void GCDAsyncUdpSocket::setDelegate(std::weak_ptr<GCDAsyncUdpSocketDelegate> delegate,
                                    std::shared_ptr<DispatchQueue> delegateQueue) {
  runAsync([delegate = std::move(delegate), delegateQueue = std::move(delegateQueue)](Impl& s) {
    s.delegate = delegate;
    s.delegateQueue = delegateQueue;
  });
}

void GCDAsyncUdpSocket::synchronouslySetDelegate(std::weak_ptr<GCDAsyncUdpSocketDelegate> delegate,
                                                 std::shared_ptr<DispatchQueue> delegateQueue) {
  runSync([&](Impl& s) {
    s.delegate = std::move(delegate);
    s.delegateQueue = std::move(delegateQueue);
  });
}

// --- configuration ---------------------------------------------------------------

bool GCDAsyncUdpSocket::isIPv4Enabled() { return !(config() & kIPv4Disabled); }
bool GCDAsyncUdpSocket::isIPv6Enabled() { return !(config() & kIPv6Disabled); }
// Preferences are used only by chooseAddress, and only when both families are usable.
bool GCDAsyncUdpSocket::isIPv4Preferred() { return config() & kPreferIPv4; }
bool GCDAsyncUdpSocket::isIPv6Preferred() { return config() & kPreferIPv6; }
bool GCDAsyncUdpSocket::isIPVersionNeutral() { return !(config() & (kPreferIPv4 | kPreferIPv6)); }

// A change applies from the next socket creation, bind or address choice; sockets already open
// stay as they are.
void GCDAsyncUdpSocket::setIPv4Enabled(bool enabled) {
  runAsync([enabled](Impl& s) {
    s.config = enabled ? (s.config & ~kIPv4Disabled) : (s.config | kIPv4Disabled);
  });
}

void GCDAsyncUdpSocket::setIPv6Enabled(bool enabled) {
  runAsync([enabled](Impl& s) {
    s.config = enabled ? (s.config & ~kIPv6Disabled) : (s.config | kIPv6Disabled);
  });
}

// Setting one preference clears the other, so at most one is ever set.
void GCDAsyncUdpSocket::setPreferIPv4() {
  runAsync([](Impl& s) { s.config = (s.config | kPreferIPv4) & ~kPreferIPv6; });
}

void GCDAsyncUdpSocket::setPreferIPv6() {
  runAsync([](Impl& s) { s.config = (s.config | kPreferIPv6) & ~kPreferIPv4; });
}

void GCDAsyncUdpSocket::setIPVersionNeutral() {
  runAsync([](Impl& s) { s.config &= ~(kPreferIPv4 | kPreferIPv6); });
}

uint16_t GCDAsyncUdpSocket::maxReceiveIPv4BufferSize() {
  uint16_t v = 0;
  runSync([&](Impl& s) { v = s.max4ReceiveSize; });
  return v;
}

// Applies from the next doReceive pass.
void GCDAsyncUdpSocket::setMaxReceiveIPv4BufferSize(uint16_t max) {
  runAsync([max](Impl& s) { s.max4ReceiveSize = max; });
}

uint32_t GCDAsyncUdpSocket::maxReceiveIPv6BufferSize() {
  uint32_t v = 0;
  runSync([&](Impl& s) { v = s.max6ReceiveSize; });
  return v;
}

void GCDAsyncUdpSocket::setMaxReceiveIPv6BufferSize(uint32_t max) {
  runAsync([max](Impl& s) { s.max6ReceiveSize = max; });
}

std::any GCDAsyncUdpSocket::userData() {
  std::any v;
  runSync([&](Impl& s) { v = s.userData; });
  return v;
}

void GCDAsyncUdpSocket::setUserData(std::any userData) {
  runAsync([userData = std::move(userData)](Impl& s) { s.userData = userData; });
}

// --- state -----------------------------------------------------------------------

std::string GCDAsyncUdpSocket::localAddress() {
  // Returns the IPv4 local address while the IPv4 socket is open, else the IPv6 one; empty before
  // a bind or after a close.
  std::string v;
  runSync([&](Impl& s) {
    s.updateCachedLocal(AF_INET);
    s.updateCachedLocal(AF_INET6);
    v = s.fd4 >= 0 ? s.cachedLocalAddress4 : s.cachedLocalAddress6;
  });
  return v;
}

// Each call reads the address afresh through localAddress, one queue round each.
std::optional<std::string> GCDAsyncUdpSocket::localHost() { return hostFromAddress(localAddress()); }
uint16_t GCDAsyncUdpSocket::localPort() { return portFromAddress(localAddress()); }

std::string GCDAsyncUdpSocket::localAddress_IPv4() {
  std::string v;
  runSync([&](Impl& s) {
    s.updateCachedLocal(AF_INET);
    v = s.cachedLocalAddress4;
  });
  return v;
}

std::optional<std::string> GCDAsyncUdpSocket::localHost_IPv4() {
  std::optional<std::string> v;
  runSync([&](Impl& s) {
    s.updateCachedLocal(AF_INET);
    v = s.cachedLocalHost4;
  });
  return v;
}

uint16_t GCDAsyncUdpSocket::localPort_IPv4() {
  uint16_t v = 0;
  runSync([&](Impl& s) {
    s.updateCachedLocal(AF_INET);
    v = s.cachedLocalPort4;
  });
  return v;
}

std::string GCDAsyncUdpSocket::localAddress_IPv6() {
  std::string v;
  runSync([&](Impl& s) {
    s.updateCachedLocal(AF_INET6);
    v = s.cachedLocalAddress6;
  });
  return v;
}

std::optional<std::string> GCDAsyncUdpSocket::localHost_IPv6() {
  std::optional<std::string> v;
  runSync([&](Impl& s) {
    s.updateCachedLocal(AF_INET6);
    v = s.cachedLocalHost6;
  });
  return v;
}

uint16_t GCDAsyncUdpSocket::localPort_IPv6() {
  uint16_t v = 0;
  runSync([&](Impl& s) {
    s.updateCachedLocal(AF_INET6);
    v = s.cachedLocalPort6;
  });
  return v;
}

// Empty unless connected.
std::string GCDAsyncUdpSocket::connectedAddress() {
  std::string v;
  runSync([&](Impl& s) {
    s.updateCachedConnected();
    v = s.cachedConnectedAddress;
  });
  return v;
}

std::optional<std::string> GCDAsyncUdpSocket::connectedHost() {
  std::optional<std::string> v;
  runSync([&](Impl& s) {
    s.updateCachedConnected();
    v = s.cachedConnectedHost;
  });
  return v;
}

uint16_t GCDAsyncUdpSocket::connectedPort() {
  uint16_t v = 0;
  runSync([&](Impl& s) {
    s.updateCachedConnected();
    v = s.cachedConnectedPort;
  });
  return v;
}

bool GCDAsyncUdpSocket::isConnected() { return flags() & kDidConnect; }
// True both before the first bind, connect or send opens sockets and after a close.
bool GCDAsyncUdpSocket::isClosed() { return !(flags() & kDidCreateSockets); }

// Before sockets exist, this reports whether IPv4 is enabled; afterwards, whether its socket is
// open.
bool GCDAsyncUdpSocket::isIPv4() {
  bool v = false;
  runSync([&](Impl& s) { v = (s.flags & kDidCreateSockets) ? s.fd4 >= 0 : !(s.config & kIPv4Disabled); });
  return v;
}

bool GCDAsyncUdpSocket::isIPv6() {
  bool v = false;
  runSync([&](Impl& s) { v = (s.flags & kDidCreateSockets) ? s.fd6 >= 0 : !(s.config & kIPv6Disabled); });
  return v;
}

uint32_t GCDAsyncUdpSocket::flags() {
  uint32_t v = 0;
  runSync([&](Impl& s) { v = s.flags; });
  return v;
}

uint16_t GCDAsyncUdpSocket::config() {
  uint16_t v = 0;
  runSync([&](Impl& s) { v = s.config; });
  return v;
}

// --- binding and connecting ----------------------------------------------------------

bool GCDAsyncUdpSocket::bindToPort(uint16_t port, TLError* error) {
  bool ok = false;
  // No interface means the any-addresses of every enabled family.
  runSync([&](Impl& s) { ok = s.bindToPort(port, std::nullopt, error); });
  return ok;
}

bool GCDAsyncUdpSocket::bindToPort(uint16_t port, const std::string& interface, TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.bindToPort(port, interface, error); });
  return ok;
}

bool GCDAsyncUdpSocket::bindToAddress(const std::string& address, TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.bindToAddress(address, error); });
  return ok;
}

bool GCDAsyncUdpSocket::connectToHost(const std::string& host, uint16_t port, TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) {
    if (!s.preConnect(error)) return;
    if (host.empty()) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kNilHostText));
      return;
    }
    // Sockets for both enabled families are opened now, so the connect can use whichever family
    // the look-up chooses.
    if (!(s.flags & kDidCreateSockets) && !s.createSockets(error)) return;
    auto packet = std::make_shared<SpecialPacket>();
    // Set before the look-up starts, so maybeConnect waits for the completion when it reaches this
    // packet first.
    packet->resolveInProgress = true;
    s.resolveHost(host, port, [packet](Impl& self, Resolved resolved) {
      packet->resolveInProgress = false;
      packet->resolvedAddresses = std::move(resolved.addresses);
      packet->resolveError = std::move(resolved.error);
      // If the packet is not in hand yet, the stored result is used when dequeueOnce reaches it.
      if (self.currentSend == packet) self.maybeConnect();
    });
    // kConnecting blocks binds, multicast and a second connect until maybeConnect clears it.
    s.flags |= kConnecting;
    s.enqueue(packet);
    // True means the attempt started; the result arrives through udpSocketDidConnectToAddress or
    // udpSocketDidNotConnect.
    ok = true;
  });
  return ok;
}

bool GCDAsyncUdpSocket::connectToAddress(const std::string& address, TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) {
    if (!s.preConnect(error)) return;
    if (address.empty()) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kNilAddressText));
      return;
    }
    // Only the family is checked now; usability is checked in maybeConnect through chooseAddress.
    if (familyFromAddress(address) == 0) {
      setError(error, socketError(GCDAsyncUdpSocketBadParamError, kInvalidAddressText));
      return;
    }
    if (!(s.flags & kDidCreateSockets) && !s.createSockets(error)) return;
    auto packet = std::make_shared<SpecialPacket>();
    // The given address is treated as a one-entry look-up result, so it goes through the same path
    // as a host.
    packet->resolvedAddresses = {address};
    s.flags |= kConnecting;
    s.enqueue(packet);
    ok = true;
  });
  return ok;
}

// --- multicast and broadcast -----------------------------------------------------------

bool GCDAsyncUdpSocket::joinMulticastGroup(const std::string& group, TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.multicastRequest(true, group, std::nullopt, error); });
  return ok;
}

bool GCDAsyncUdpSocket::joinMulticastGroup(const std::string& group, const std::string& interface,
                                           TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.multicastRequest(true, group, interface, error); });
  return ok;
}

bool GCDAsyncUdpSocket::leaveMulticastGroup(const std::string& group, TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.multicastRequest(false, group, std::nullopt, error); });
  return ok;
}

bool GCDAsyncUdpSocket::leaveMulticastGroup(const std::string& group, const std::string& interface,
                                            TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.multicastRequest(false, group, interface, error); });
  return ok;
}

bool GCDAsyncUdpSocket::enableBroadcast(bool flag, TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.enableBroadcast(flag, error); });
  return ok;
}

// --- sending ------------------------------------------------------------------------

void GCDAsyncUdpSocket::sendData(std::string data, long tag) { sendData(std::move(data), -1.0, tag); }

// No destination is given, so this only works on a connected socket; on any other socket preSend
// fails the datagram with the no-destination error. Empty data is dropped with no callback at all.
void GCDAsyncUdpSocket::sendData(std::string data, double timeoutSeconds, long tag) {
  // An empty datagram would never count as sent and would wait for ever.
  if (data.empty()) return;
  auto packet = std::make_shared<SendPacket>(std::move(data), timeoutSeconds, tag);
  runAsync([packet](Impl& s) { s.enqueue(packet); });
}

void GCDAsyncUdpSocket::sendData(std::string data, const std::string& host, uint16_t port, double timeoutSeconds,
                                 long tag) {
  if (data.empty()) return;
  auto packet = std::make_shared<SendPacket>(std::move(data), timeoutSeconds, tag);
  // Set before the look-up and the enqueue, so whichever of the two blocks runs first, preSend
  // waits for the answer.
  packet->resolveInProgress = true;
  auto completion = [packet](Impl& self, Resolved resolved) {
    packet->resolveInProgress = false;
    packet->resolvedAddresses = std::move(resolved.addresses);
    packet->resolveError = std::move(resolved.error);
    if (self.currentSend == packet) self.preSend();
  };
  // If the completion runs before the enqueue block, the packet is not in hand; it only stores the
  // result, and dequeueOnce acts on it later.
  impl_->resolveHost(host, port, std::move(completion));
  runAsync([packet](Impl& s) { s.enqueue(packet); });
}

void GCDAsyncUdpSocket::sendDataToAddress(std::string data, const std::string& address, double timeoutSeconds,
                                          long tag) {
  if (data.empty()) return;
  auto packet = std::make_shared<SendPacket>(std::move(data), timeoutSeconds, tag);
  packet->addressGiven = true;
  packet->address = address;
  // The family is noted now; preSend checks the address again through chooseAddress once the
  // packet is in hand.
  packet->addressFamily = familyFromAddress(address);
  runAsync([packet](Impl& s) { s.enqueue(packet); });
}

void GCDAsyncUdpSocket::setSendFilter(GCDAsyncUdpSocketSendFilterBlock filter,
                                      std::shared_ptr<DispatchQueue> filterQueue) {
  // The two-argument form makes the filter asynchronous.
  setSendFilter(std::move(filter), std::move(filterQueue), true);
}

void GCDAsyncUdpSocket::setSendFilter(GCDAsyncUdpSocketSendFilterBlock filter,
                                      std::shared_ptr<DispatchQueue> filterQueue, bool isAsynchronous) {
  runAsync([filter = std::move(filter), filterQueue = std::move(filterQueue), isAsynchronous](Impl& s) {
    // A filter without a queue, or a queue without a filter, clears both, so a half-set filter is
    // never used.
    const bool set = filter && filterQueue;
    s.sendFilter = set ? filter : nullptr;
    s.sendFilterQueue = set ? filterQueue : nullptr;
    s.sendFilterAsync = set && isAsynchronous;
  });
}

// --- receiving ------------------------------------------------------------------------

bool GCDAsyncUdpSocket::receiveOnce(TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.startReceiving(kReceiveOnce, error); });
  return ok;
}

bool GCDAsyncUdpSocket::beginReceiving(TLError* error) {
  bool ok = false;
  runSync([&](Impl& s) { ok = s.startReceiving(kReceiveContinuous, error); });
  return ok;
}

void GCDAsyncUdpSocket::pauseReceiving() {
  runAsync([](Impl& s) {
    // Clears both modes. Watches of families with bytes waiting are suspended now; the others
    // suspend themselves at their next readEvent.
    s.flags &= ~(kReceiveOnce | kReceiveContinuous);
    if (s.bytes4 > 0) s.setSource(AF_INET, true, false);
    if (s.bytes6 > 0) s.setSource(AF_INET6, true, false);
  });
}

void GCDAsyncUdpSocket::setReceiveFilter(GCDAsyncUdpSocketReceiveFilterBlock filter,
                                         std::shared_ptr<DispatchQueue> filterQueue) {
  setReceiveFilter(std::move(filter), std::move(filterQueue), true);
}

void GCDAsyncUdpSocket::setReceiveFilter(GCDAsyncUdpSocketReceiveFilterBlock filter,
                                         std::shared_ptr<DispatchQueue> filterQueue, bool isAsynchronous) {
  runAsync([filter = std::move(filter), filterQueue = std::move(filterQueue), isAsynchronous](Impl& s) {
    const bool set = filter && filterQueue;
    s.receiveFilter = set ? filter : nullptr;
    s.receiveFilterQueue = set ? filterQueue : nullptr;
    s.receiveFilterAsync = set && isAsynchronous;
  });
}

// --- closing ---------------------------------------------------------------------------

void GCDAsyncUdpSocket::close() {
  // Synchronous: when it returns, the close callback (if any) is already posted.
  runSync([](Impl& s) { s.closeWithError(std::nullopt); });
}

void GCDAsyncUdpSocket::closeAfterSending() {
  runAsync([](Impl& s) {
    s.flags |= kCloseAfterSends;
    // Closes at once when nothing is in hand or queued; otherwise dequeueOnce closes when the
    // queue runs dry, after any datagrams queued later.
    if (!s.currentSend && s.sendQueue.empty()) s.closeWithError(std::nullopt);
  });
}

// --- the socket queue -------------------------------------------------------------------

void GCDAsyncUdpSocket::markSocketQueueTargetQueue(
    const std::shared_ptr<DispatchQueue>& socketQueuesPreConfiguredTargetQueue) {
  // Gives the queue the socket's key, so code on it counts as on the socket queue and runSync runs
  // there inline. Null is ignored; the destructor clears the key on every marked queue that still
  // exists.
  if (!socketQueuesPreConfiguredTargetQueue) return;
  socketQueuesPreConfiguredTargetQueue->setSpecific(impl_.get(), impl_.get());
  std::lock_guard lock(markedMutex_);
  marked_.push_back(socketQueuesPreConfiguredTargetQueue);
}

void GCDAsyncUdpSocket::unmarkSocketQueueTargetQueue(
    const std::shared_ptr<DispatchQueue>& socketQueuesPreviouslyTargetedQueue) {
  if (!socketQueuesPreviouslyTargetedQueue) return;
  socketQueuesPreviouslyTargetedQueue->setSpecific(impl_.get(), nullptr);
  std::lock_guard lock(markedMutex_);
  // Also prunes entries whose queue no longer exists.
  marked_.erase(std::remove_if(marked_.begin(), marked_.end(),
                               [&](const std::weak_ptr<DispatchQueue>& w) {
                                 auto q = w.lock();
                                 return !q || q == socketQueuesPreviouslyTargetedQueue;
                               }),
                marked_.end());
}

void GCDAsyncUdpSocket::performBlock(const Block& block) {
  // Runs block on the socket queue and waits; inside it, the descriptor accessors return real
  // descriptors.
  runSync([&](Impl&) { block(); });
}

int GCDAsyncUdpSocket::socketFD() {
  // Off the socket queue (e.g. outside performBlock) this returns -1; on it, the IPv4 descriptor
  // is preferred.
  if (!onSocketQueue()) return -1;
  return impl_->fd4 >= 0 ? impl_->fd4 : impl_->fd6;
}

int GCDAsyncUdpSocket::socket4FD() { return onSocketQueue() ? impl_->fd4 : -1; }
int GCDAsyncUdpSocket::socket6FD() { return onSocketQueue() ? impl_->fd6 : -1; }

// Streams and backgrounding are not provided here: null and false.
std::shared_ptr<GCDAsyncUdpSocketStream> GCDAsyncUdpSocket::readStream() { return nullptr; }
std::shared_ptr<GCDAsyncUdpSocketStream> GCDAsyncUdpSocket::writeStream() { return nullptr; }
bool GCDAsyncUdpSocket::enableBackgroundingOnSockets() { return false; }

// Does the same as the foreground notification: resumes each suspended read watch.
void GCDAsyncUdpSocket::applicationWillEnterForeground() {
  runAsync([](Impl& s) {
    s.setSource(AF_INET, true, true);
    s.setSource(AF_INET6, true, true);
  });
}

void UdpSocketSeams::setSendCall(GCDAsyncUdpSocket& socket, SendCall call) {
  socket.runAsync([call = std::move(call)](GCDAsyncUdpSocket::Impl& s) { s.sendCall = call; });
}

// --- addresses ---------------------------------------------------------------------------

int GCDAsyncUdpSocket::familyFromAddress(const std::string& address) {
  // Reads sa_family from the leading bytes with memcpy and requires the whole structure for that
  // family; e.g. 16 bytes tagged AF_INET6 give 0, since sockaddr_in6 is 28 bytes.
  if (address.size() < sizeof(sa_family_t)) return 0;
  sa_family_t family;
  std::memcpy(&family, address.data(), sizeof family);
  if (family == AF_INET && address.size() >= sizeof(sockaddr_in)) return AF_INET;
  if (family == AF_INET6 && address.size() >= sizeof(sockaddr_in6)) return AF_INET6;
  return 0;
}

bool GCDAsyncUdpSocket::isIPv4Address(const std::string& address) { return familyFromAddress(address) == AF_INET; }
bool GCDAsyncUdpSocket::isIPv6Address(const std::string& address) { return familyFromAddress(address) == AF_INET6; }

// Numeric host text of an address; nullopt for an unknown family, and an empty string when
// inet_ntop fails.
std::optional<std::string> GCDAsyncUdpSocket::hostFromAddress(const std::string& address) {
  switch (familyFromAddress(address)) {
    case AF_INET: {
      sockaddr_in a = asSockaddr4(address);
      return hostFromSockaddr4(&a);
    }
    case AF_INET6: {
      sockaddr_in6 a = asSockaddr6(address);
      return hostFromSockaddr6(&a);
    }
    default:
      return std::nullopt;
  }
}

// Port in host order; 0 for an unknown family.
uint16_t GCDAsyncUdpSocket::portFromAddress(const std::string& address) {
  switch (familyFromAddress(address)) {
    case AF_INET: {
      sockaddr_in a = asSockaddr4(address);
      return portFromSockaddr4(&a);
    }
    case AF_INET6: {
      sockaddr_in6 a = asSockaddr6(address);
      return portFromSockaddr6(&a);
    }
    default:
      return 0;
  }
}

bool GCDAsyncUdpSocket::getHost(std::string* host, uint16_t* port, const std::string& address) {
  return getHost(host, port, nullptr, address);
}

// For an invalid address: empty host, port 0, family 0, result false. Each out-pointer may be
// null.
bool GCDAsyncUdpSocket::getHost(std::string* host, uint16_t* port, int* family, const std::string& address) {
  const int f = familyFromAddress(address);
  if (host) *host = f != 0 ? *hostFromAddress(address) : std::string();
  if (port) *port = portFromAddress(address);
  if (family) *family = f;
  return f != 0;
}

// Numeric text only; no name look-up is made.
std::string GCDAsyncUdpSocket::hostFromSockaddr4(const sockaddr_in* sockaddr4) {
  char text[INET_ADDRSTRLEN] = {0};
  if (!::inet_ntop(AF_INET, &sockaddr4->sin_addr, text, sizeof text)) return std::string();
  return text;
}

std::string GCDAsyncUdpSocket::hostFromSockaddr6(const sockaddr_in6* sockaddr6) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (!::inet_ntop(AF_INET6, &sockaddr6->sin6_addr, text, sizeof text)) return std::string();
  return text;
}

// Ports are stored in network order, so ntohs turns them back.
uint16_t GCDAsyncUdpSocket::portFromSockaddr4(const sockaddr_in* sockaddr4) { return ntohs(sockaddr4->sin_port); }
uint16_t GCDAsyncUdpSocket::portFromSockaddr6(const sockaddr_in6* sockaddr6) { return ntohs(sockaddr6->sin6_port); }

}  // namespace tembrolexinplatform
