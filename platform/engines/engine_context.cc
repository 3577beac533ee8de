#include "platform/engines/engine_context.h"

// EngineContext: what an engine is connected to besides its delegate -- the
// platform Messenger it takes or sends bus messages through, the dispatcher
// whose main queue runs its delegate calls (and whose clock dates them), and
// the decoder whose configure() carries its configuration keys.
//
// An engine owns one context. The messenger and the decoder come from the
// decoder facade when the app connects a delegate; the dispatcher defaults
// to Dispatcher::shared() (tests give their own).
//
// Registration for bus messages is idempotent: switching to the messenger
// already held changes nothing, switching to another moves every
// registration of the engine from the old messenger to the new one, so a
// reconnected delegate never sees a message twice.
//
// What an engine sends (configuration keys and other decoder calls through
// the decoder, bus messages through the messenger) goes out in the order
// each thread gives it; across threads no order is promised. Once a decoder
// is connected (for a message, once a messenger is held), each call sends
// its own item itself: the decoder has it (or the messenger has queued the
// message) when the call returns, and none is refused. What is given before
// the engine is connected -- no decoder (or it is gone, or the app has let go
// of it: from the moment its last reference of the app's goes, whatever the
// library still holds) for a decoder call,
// no messenger for a message -- waits, and goes out when they connect,
// still in that order: an item waits while any item before it waits. At
// most kMaxWaiting items wait for a connection; beyond that an item is
// refused with a Warning.
//
// The one exception to "in effect at return": while a connection
// (setDecoder, setMessenger) sends the items that waited, a call from any
// thread goes behind them without waiting, and the connecting call sends it
// before it returns. An item that throws there (out of memory, say) does
// not stop the others: the exception passes out of the connecting call once
// every item is sent.
//
// Ownership: the messenger is shared (an engine outlives the decoder that
// connected it). The dispatcher is not owned and must outlive the engine's
// use of it. The decoder is held weakly.
//
// Thread safety: every operation may be called from any thread. A switch
// of messengers never waits for a delivery: the old messenger's call of the
// receiver that is under way on another thread (one that waits for the
// main queue, where the app may be switching) runs to its end, while the
// receiver, which outlives the context, stays valid. Only the destructor
// waits for such a call, holding no lock. No lock is held while an item
// runs in the decoder or on the messenger, and no call waits for an item
// another thread is running: that thread may be inside the app, on a line
// its item logs, waiting for this one. So the app's log delegate may call
// the engine again on such a line: on a call of its own thread, the new
// item runs at once, inside the one under way, as a call of the decoder
// made from that line would -- unless the app has let go of the decoder
// meanwhile (on that line, say): then it waits for the next decoder, while
// the one under way runs to its end; on a line of a connection's sending,
// it goes behind the queue.

#include <exception>

#include "core/runtime/checked_mutex.h"
#include "platform/runtime/tl_logger.h"

namespace tembrolexinplatform {

EngineContext::EngineContext(IThriftMessageReceiver* receiver, std::vector<int32_t> types)
    : receiver_(receiver), types_(std::move(types)) {}

EngineContext::~EngineContext() {
  // The receiver goes with this context: a call of it that the old
  // messenger runs on another thread ends first. Waited for with no lock
  // held.
  const std::shared_ptr<Messenger> old = switchTo(nullptr);
  if (old && receiver_ != nullptr) {
    for (int32_t type : types_) old->waitForCalls(receiver_, type);
  }
}

void EngineContext::setMessenger(std::shared_ptr<Messenger> messenger) {
  switchTo(std::move(messenger));
  sendWaiting();
}

std::shared_ptr<Messenger> EngineContext::switchTo(std::shared_ptr<Messenger> messenger) {
  // The receiver lives on, so a switch never waits for a call the old
  // messenger is making: the app may connect the engine to another decoder
  // from inside a delegate call that that very call waits for. Neither
  // step waits, so the lock is held only for them.
  std::lock_guard switching(switchMutex_);
  std::shared_ptr<Messenger> old;
  {
    std::lock_guard lock(mutex_);
    if (messenger_ == messenger) return nullptr;
    old = messenger_;
    messenger_ = messenger;
  }
  if (receiver_ != nullptr) {
    for (int32_t type : types_) {
      if (old) old->removeReceiver(receiver_, type);
      if (messenger) messenger->registerReceiver(receiver_, type);
    }
  }
  return old;
}

std::shared_ptr<Messenger> EngineContext::messenger() const {
  std::lock_guard lock(mutex_);
  return messenger_;
}

void EngineContext::setDispatcher(Dispatcher* dispatcher) {
  std::lock_guard lock(mutex_);
  dispatcher_ = dispatcher;
}

Dispatcher& EngineContext::dispatcher() const {
  std::lock_guard lock(mutex_);
  return dispatcher_ != nullptr ? *dispatcher_ : Dispatcher::shared();
}

TLDate EngineContext::now() const {
  return TLDate(std::chrono::microseconds(dispatcher().clock().wallMicros()));
}

int64_t EngineContext::upTimeMillis() const { return dispatcher().clock().upTimeMillis(); }

bool EngineContext::setDecoder(std::weak_ptr<IEngineDecoder> decoder) {
  bool changed = false;
  // Let go of with the lock released: either may be the decoder's last hold.
  std::shared_ptr<IEngineDecoder> held;
  std::shared_ptr<IEngineDecoder> given;
  {
    std::lock_guard lock(mutex_);
    // The same decoder, whether given by the app's reference or the
    // library's (their counts differ), is no change.
    held = decoder_.lock();
    given = decoder.lock();
    changed = held != nullptr || given != nullptr
                  ? held.get() != given.get()
                  : decoder_.owner_before(decoder) || decoder.owner_before(decoder_);
    decoder_ = std::move(decoder);
  }
  sendWaiting();
  return changed;
}

std::shared_ptr<IEngineDecoder> EngineContext::liveDecoderLocked(
    std::shared_ptr<IEngineDecoder>& letGo) const {
  std::shared_ptr<IEngineDecoder> decoder = decoder_.lock();
  if (decoder && decoder->letGoByApp()) letGo = std::move(decoder);
  return decoder;
}

std::shared_ptr<IEngineDecoder> EngineContext::decoder() const {
  std::shared_ptr<IEngineDecoder> letGo;  // dropped with the lock released
  std::lock_guard lock(mutex_);
  return liveDecoderLocked(letGo);
}

bool EngineContext::configure(const ConfigDictionary& configuration, const char* method) {
  return withDecoder([configuration](IEngineDecoder& d) { d.configure(configuration); }, method);
}

bool EngineContext::withDecoder(std::function<void(IEngineDecoder&)> call, const char* method) {
  return enqueue(Item{std::move(call), nullptr, {}}, method);
}

bool EngineContext::sendMessage(const ::apache::thrift::TBase& message, const std::string& sender,
                                const char* method) {
  std::shared_ptr<const TLThriftParams> envelope = TLThriftParams::initWithMessage(message);
  if (!envelope) return false;  // logged by the envelope
  return enqueue(Item{{}, std::move(envelope), sender}, method);
}

std::size_t EngineContext::waitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool EngineContext::enqueue(Item item, const char* method) {
  std::shared_ptr<IEngineDecoder> decoder;
  std::shared_ptr<IEngineDecoder> letGo;  // dropped with the lock released
  std::shared_ptr<Messenger> messenger;
  bool unconnected = false;
  {
    // The Warning reaches the log once the lock is released: the app's log
    // delegate may call back in, or call exit().
    TLLogger::HeldLines held;
    std::lock_guard lock(mutex_);
    // Connected and nothing queued: this caller sends its item itself. An
    // item goes behind the queue while anything waits there, or while a
    // connection sends what waited, so that one thread's items keep their
    // order.
    if (waiting_.empty() && !flushing_) {
      if (item.message) {
        messenger = messenger_;
      } else {
        decoder = liveDecoderLocked(letGo);
      }
    }
    if (!messenger && !decoder) {
      // Only the queue that waits for a connection is bounded: what goes
      // behind a connection's sending is sent by it before it returns.
      unconnected = !flushing_;
      if (unconnected && waiting_.size() >= kMaxWaiting) {
        TLLogger::warnInMethod(method, __LINE__,
                               "%zu settings already wait for a decoder to connect: not kept",
                               waiting_.size());
        return false;
      }
      waiting_.push_back(std::move(item));
    }
  }
  if (messenger || decoder) {
    // No lock is held: the call may log, and the app's log delegate may give
    // this engine another item, which then runs at once, inside this one,
    // as a call of the decoder made from that line would.
    send(item, decoder.get(), messenger.get());
  } else if (unconnected) {
    TLLogger::debugInMethod(method, __LINE__,
                            "Not connected yet: sent once a decoder connects");
  }
  return true;
}

void EngineContext::send(const Item& item, IEngineDecoder* decoder, Messenger* messenger) {
  if (item.message) {
    messenger->send(*item.message, item.sender);
  } else {
    item.call(*decoder);
  }
}

void EngineContext::sendWaiting() {
  {
    std::lock_guard lock(mutex_);
    // Another connection is sending the queue: it takes this one's items
    // too. Its thread may be inside the app (on a line an item logs), and
    // the app may be the one calling here: waiting for it could wait for
    // ever.
    if (flushing_) return;
    flushing_ = true;
  }
  // An item that throws (out of memory, say) leaves the items of other
  // callers behind it to be sent all the same: the exception passes on once
  // the queue is through.
  std::exception_ptr thrown;
  for (;;) {
    Item item;
    std::shared_ptr<IEngineDecoder> decoder;
    std::shared_ptr<IEngineDecoder> letGo;  // dropped with the lock released
    std::shared_ptr<Messenger> messenger;
    {
      // Decided under the lock items are queued under: an item given as the
      // sending stops finds none under way and is sent by its own caller.
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        if (waiting_.front().message) {
          messenger = messenger_;
        } else {
          decoder = liveDecoderLocked(letGo);
        }
      }
      if (!messenger && !decoder) {
        flushing_ = false;
        break;
      }
      item = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // No lock is held: the call may log, and the app's log delegate may
    // give this engine another item, which goes behind the queue.
    try {
      send(item, decoder.get(), messenger.get());
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tembrolexinplatform
