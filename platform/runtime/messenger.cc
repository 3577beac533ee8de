/*
 * Connects the core's message bus to the platform's receivers. A process-wide hub maps each bus to
 * the newest Messenger attached to it. The bus callback looks that Messenger up, records the call
 * and hands it the message, while log signals go straight to the shared logger. Each Messenger
 * copies its receiver list for the message's type and calls each receiver that is still
 * registered, recording every call in its shared State. Unregistering and destruction first remove
 * the entry and then wait for other threads' recorded calls, and a thread-local depth tells
 * whether the caller is inside a receiver call.
 */
#include "platform/runtime/messenger.h"

#include <algorithm>
#include <memory>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/messenger.h"
#include "core/runtime/thrift_params.h"
#include "core/runtime/wait_check.h"
#include "platform/runtime/tl_logger.h"

namespace tembrolexinplatform {

namespace {

// How many receiver calls the calling thread is inside.
thread_local int tDeliveryDepth = 0;

// Counts the calling thread as delivering while it lives.
struct Delivering {
  // Nested deliveries on one thread raise the depth further, so callerDelivering stays true until
  // the outermost one ends.
  Delivering() { ++tDeliveryDepth; }
  ~Delivering() { --tDeliveryDepth; }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;
};

// The core's message as the platform's receivers take it.
TLThriftParams envelopeOf(const tembrolexinsdk::ThriftParams& params) {
  // The payload bytes are copied into a string, so the envelope does not refer to the core's
  // buffer.
  const auto& bytes = params.getData();
  return TLThriftParams(params.getMsgType(),
                        std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bus's callback carries one plain context pointer and may run after its
// owner replaced or removed it, so the context is the bus itself and the
// platform Messenger is looked up here, under a lock that tracks the calls in
// progress; a Messenger being destroyed leaves the table and waits for them.
class CallbackHub {
 public:
  static CallbackHub& instance() {
    static CallbackHub* hub = new CallbackHub();  // outlives every bus thread
    return *hub;
  }

  void attach(tembrolexinsdk::IMessenger* bus, Messenger* target) {
    std::lock_guard lock(mutex_);
    // A later attach for the same bus replaces the earlier Messenger, so the newest one receives.
    targets_[bus] = target;
  }

  void detach(tembrolexinsdk::IMessenger* bus, Messenger* target) {
    {
      std::lock_guard lock(mutex_);
      auto it = targets_.find(bus);
      // Only this Messenger's own entry is erased; if a newer Messenger took the bus, its entry
      // stays.
      if (it != targets_.end() && it->second == target) targets_.erase(it);
    }
    const auto self = std::this_thread::get_id();
    tembrolexin::waitcheck::waitForThreads(
        mutex_, ended_, "Messenger::~Messenger", tembrolexin::waitcheck::Kind::kChecked, [&] {
          std::vector<std::thread::id> threads;
          for (const auto& call : active_) {
            if (call.first == target && call.second != self) threads.push_back(call.second);
          }
          return threads;
        });
  }

  void deliver(const std::string& sender, const tembrolexinsdk::ThriftParams* params,
               tembrolexinsdk::IMessenger* bus) {
    if (params == nullptr) return;
    if (params->getMsgType() == kMessageTypeId<LogSignal>) {
      // The core's lines go to the one logger, whichever Messenger over the
      // bus is the newest, or with none: a decoder's release, or a decoder
      // on another bus, never takes them away.
      const Delivering delivering;
      TLLogger::sharedLogger().onReceive(envelopeOf(*params), sender);
      return;
    }
    Messenger* target = nullptr;
    const auto self = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex_);
      auto it = targets_.find(bus);
      // A bus with no Messenger attached drops the message.
      if (it == targets_.end()) return;
      target = it->second;
      // The call is recorded under the same lock that detach takes, so a detach that has removed
      // the entry either sees this call or keeps it from starting.
      active_.emplace_back(target, self);
    }
    struct Done {
      CallbackHub& hub;
      Messenger* target;
      std::thread::id thread;
      // Runs on every exit from deliver, a throwing receiver included, and wakes detach's wait.
      ~Done() {
        std::lock_guard lock(hub.mutex_);
        // Entries of one thread and target are equal, so erasing the first match removes one entry
        // of a nested pair just as erasing the last would.
        auto it = std::find(hub.active_.begin(), hub.active_.end(), std::make_pair(target, thread));
        if (it != hub.active_.end()) hub.active_.erase(it);
        hub.ended_.notify_all();
      }
    } done{*this, target, self};
    target->receiveThriftMessage(envelopeOf(*params), sender);
  }

 private:
  tembrolexin::Mutex mutex_;
  tembrolexin::CondVar ended_;
  std::map<tembrolexinsdk::IMessenger*, Messenger*> targets_;
  std::vector<std::pair<Messenger*, std::thread::id>> active_;
};

void messengerNativeCallback(const std::string& sender, const tembrolexinsdk::ThriftParams* params,
                             void* context) {
  CallbackHub::instance().deliver(sender, params,
                                  static_cast<tembrolexinsdk::IMessenger*>(context));
}

}  // namespace

Messenger::Messenger() : Messenger(tembrolexinsdk::getMessenger()) {}

Messenger::Messenger(tembrolexinsdk::IMessenger* bus)
    : bus_(bus), state_(std::make_shared<State>()) {
  // Attached before the callback is set, so a message that arrives at once already finds this
  // Messenger.
  CallbackHub::instance().attach(bus_, this);
  hearBus(bus_);
}

void Messenger::hearBus(tembrolexinsdk::IMessenger* bus) {
  // The bus pointer is the callback's context; deliver maps it back to a Messenger.
  bus->setCallbacks(&messengerNativeCallback, nullptr, bus);
}

Messenger::~Messenger() {
  close();
  CallbackHub::instance().detach(bus_, this);
}

void Messenger::registerReceiver(IThriftMessageReceiver* receiver, int32_t type) {
  if (receiver == nullptr) return;
  std::lock_guard lock(state_->mutex);
  // Duplicates are kept: a receiver registered twice for a type is called twice per message, and
  // removeReceiver drops both.
  state_->receivers[type].push_back(receiver);
}

void Messenger::unregisterReceiver(IThriftMessageReceiver* receiver, int32_t type) {
  removeReceiver(receiver, type);
  // Removal comes first because the delivery loop checks registration under the lock before it
  // records a call, so once the receiver is removed no new call starts and the wait covers only
  // calls already running.
  waitForCalls(receiver, type);
}

void Messenger::removeReceiver(IThriftMessageReceiver* receiver, int32_t type) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->receivers.find(type);
  if (it == state_->receivers.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), receiver), list.end());
}

void Messenger::waitForCalls(IThriftMessageReceiver* receiver, int32_t type) {
  State& state = *state_;
  const auto self = std::this_thread::get_id();
  tembrolexin::waitcheck::waitForThreads(
      state.mutex, state.callEnded, "Messenger::waitForCalls",
      tembrolexin::waitcheck::Kind::kChecked, [&] {
        std::vector<std::thread::id> threads;
        for (const Call& call : state.calls) {
          // Skips the caller's thread, so a receiver may unregister itself from inside its own
          // onReceive.
          if (call.receiver == receiver && call.type == type && call.thread != self) {
            threads.push_back(call.thread);
          }
        }
        return threads;
      });
}

bool Messenger::State::isRegisteredLocked(IThriftMessageReceiver* receiver, int32_t type) const {
  auto it = receivers.find(type);
  return it != receivers.end() &&
         std::find(it->second.begin(), it->second.end(), receiver) != it->second.end();
}

void Messenger::send(const TLThriftParams& message, const std::string& sender) {
  const std::string& data = message.data();
  bus_->send(sender, std::make_unique<tembrolexinsdk::ThriftParams>(message.msgType(), data.size(),
                                                                    data.data()));
}

bool Messenger::sendMessage(const ::apache::thrift::TBase& message, const std::string& sender) {
  std::unique_ptr<TLThriftParams> envelope = TLThriftParams::initWithMessage(message);
  if (!envelope) return false;
  send(*envelope, sender);
  return true;
}

void Messenger::receiveThriftMessage(const TLThriftParams& message, const std::string& sender) {
  // Held for the whole delivery: a receiver may destroy this Messenger.
  const std::shared_ptr<State> state = state_;
  std::vector<IThriftMessageReceiver*> snapshot;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->receivers.find(message.msgType());
    if (it == state->receivers.end()) return;
    // A copy, so receivers may register or unregister during the loop without invalidating it.
    snapshot = it->second;
  }
  const auto self = std::this_thread::get_id();
  for (IThriftMessageReceiver* receiver : snapshot) {
    {
      // A receiver unregistered since the snapshot is skipped, and nothing
      // more is delivered once the Messenger is going.
      std::lock_guard lock(state->mutex);
      if (state->closed || !state->isRegisteredLocked(receiver, message.msgType())) continue;
      state->calls.push_back({receiver, message.msgType(), self});
    }
    struct Done {
      State& state;
      ~Done() {
        std::lock_guard lock(state.mutex);
        const auto self = std::this_thread::get_id();
        // Searches from the back to erase this thread's newest entry, the innermost of nested
        // calls.
        for (auto it = state.calls.end(); it != state.calls.begin();) {
          --it;
          if (it->thread == self) {
            state.calls.erase(it);
            break;
          }
        }
        state.callEnded.notify_all();
      }
    } done{*state};
    const Delivering delivering;
    receiver->onReceive(message, sender);
  }
}

void Messenger::stop() { bus_->stop(); }

void Messenger::close() {
  std::lock_guard lock(state_->mutex);
  // Only stops new receiver calls; calls already running go on, and the destructor's detach waits
  // for the deliveries that came through the hub.
  state_->closed = true;
}

bool Messenger::waitForCallsUnlessInApp() {
  State& state = *state_;
  const auto self = std::this_thread::get_id();
  return tembrolexin::waitcheck::waitForThreads(
      state.mutex, state.callEnded, "Messenger::waitForCallsUnlessInApp",
      tembrolexin::waitcheck::Kind::kEndsOnAppCall, [&] {
        std::vector<std::thread::id> threads;
        // Waits for every receiver call on other threads, whatever its receiver or type.
        for (const Call& call : state.calls) {
          if (call.thread != self) threads.push_back(call.thread);
        }
        return threads;
      });
}

bool Messenger::callerDelivering() { return tDeliveryDepth > 0; }

std::size_t Messenger::receiverCount(int32_t type) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->receivers.find(type);
  // Counts duplicate registrations.
  return it == state_->receivers.end() ? 0 : it->second.size();
}

}  // namespace tembrolexinplatform
