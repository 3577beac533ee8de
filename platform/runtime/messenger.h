// Messenger: the platform layer's view of the core's message bus. It sends
// platform messages onto the bus and fans the messages that the bus hands
// back out to platform receivers registered by message type, on the bus
// thread, one message at a time, after the core's own listeners. A bus hands
// its messages to the newest Messenger over it alone, but its log lines
// (LogSignal, 8) to the shared logger (TLLogger::sharedLogger()), whatever
// Messenger is over it, or none.
//
// Ownership: the bus is not owned (by default the process-wide one). Receivers
// are not owned; a receiver must stay alive until its last unregister call
// has returned.
//
// Thread safety: every operation may be called from any thread, including
// from inside a receiver; no lock is held while a receiver runs.
// unregisterReceiver() waits for that receiver's calls on other threads (not
// on its own): never call it holding a lock the receiver takes, nor from a
// thread the running receiver waits for. In full:
// docs/architecture.md#the-platform-messenger
#ifndef TL_PLATFORM_RUNTIME_MESSENGER_H_
#define TL_PLATFORM_RUNTIME_MESSENGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/i_messenger.h"
#include "platform/runtime/tl_thrift_params.h"

namespace tembrolexinplatform {

class Messenger {
 public:
  // Over the process-wide bus.
  Messenger();
  // Over `bus` (a private bus in tests): from now on the newest Messenger
  // over it, and the bus heard (hearBus).
  explicit Messenger(tembrolexinsdk::IMessenger* bus);
  // Installs the platform's delivery as the platform callback of `bus`,
  // replacing any earlier one: its log lines reach the shared logger from
  // now on, also while no Messenger is over it. Idempotent.
  static void hearBus(tembrolexinsdk::IMessenger* bus);
  // Stops taking deliveries (waiting for one in progress on another thread;
  // a delivery on this thread ends after the receiver running now). Does not
  // stop the bus.
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Appends `receiver` to the list of `type`. Null is ignored.
  void registerReceiver(IThriftMessageReceiver* receiver, int32_t type);
  // Removes every entry of `receiver` from the list of `type`, then waits for
  // its calls for that type on other threads. Unknown pairs change nothing.
  // The same as removeReceiver followed by waitForCalls.
  void unregisterReceiver(IThriftMessageReceiver* receiver, int32_t type);
  // The two steps of unregisterReceiver, for a caller that must not hold its
  // own lock while it waits: removing never waits (a call of `receiver`
  // already under way on another thread runs to its end, so the receiver
  // must stay alive until waitForCalls has returned); waiting waits for the
  // calls of `receiver` for `type` on other threads, as unregisterReceiver
  // does, and never for one on the calling thread.
  void removeReceiver(IThriftMessageReceiver* receiver, int32_t type);
  void waitForCalls(IThriftMessageReceiver* receiver, int32_t type);

  // Copies the envelope into a core message and queues it on the bus with
  // the sender name. Returns at once.
  void send(const TLThriftParams& message, const std::string& sender);
  // Wraps and sends a message object; false (and logged) for an object
  // without a type id.
  bool sendMessage(const ::apache::thrift::TBase& message, const std::string& sender);

  // Delivery of one message to the receivers of its type (the bus thread
  // calls it; tests may call it directly).
  void receiveThriftMessage(const TLThriftParams& message, const std::string& sender);

  // Stops the bus: messages already queued are delivered, nothing after.
  void stop();
  // Delivers nothing more to any receiver, as the destructor does, without
  // waiting: a receiver call under way ends, and no other one begins.
  // Final; registering still works, but nothing is delivered.
  void close();
  // Once closed: waits until no receiver call is under way on another
  // thread, unless such a thread is, or comes to be, in the app (inside a
  // call into the app, or waiting for one: waitcheck::inApp), whose code may
  // wait for the caller. True when none is left.
  bool waitForCallsUnlessInApp();
  tembrolexinsdk::IMessenger* getCppMessenger() const { return bus_; }

  // Whether the calling thread is delivering a message to a receiver of
  // any Messenger (the bus thread, inside a receiver's call).
  static bool callerDelivering();

  // How many entries the list of `type` holds.
  std::size_t receiverCount(int32_t type) const;

 private:
  struct Call {
    IThriftMessageReceiver* receiver;
    int32_t type;
    std::thread::id thread;
  };
  // Everything a delivery touches, shared with the deliveries in progress
  // so that it outlives a Messenger destroyed from inside one of them.
  struct State {
    tembrolexin::Mutex mutex;
    tembrolexin::CondVar callEnded;
    std::map<int32_t, std::vector<IThriftMessageReceiver*>> receivers;
    std::vector<Call> calls;
    bool closed = false;
    bool isRegisteredLocked(IThriftMessageReceiver* receiver, int32_t type) const;
  };

  tembrolexinsdk::IMessenger* const bus_;
  const std::shared_ptr<State> state_;
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_MESSENGER_H_
