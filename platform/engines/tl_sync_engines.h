// TLEventEngine2 ("EVENT2") and TLHeartbeatEngine ("HEARTBEAT"): event
// sequences followed by the core. The app registers sequences and priority
// lists here; the core follows the stream and the app's delegate hears its
// signals as value objects (sync_engine_values.h) on the main queue.
//
//   auto engine = TLEventEngine2::sharedEngine();
//   decoder->connectEngineDelegate(myDelegate, TLEngineType::kEvent2);
//   engine->registerEventSequenceWithID(4242, eventsJson, 10.0);
//
// Ownership: each engine is process-wide, made started, never freed; the
// delegate is held strongly. What is registered before a decoder connects
// waits and goes out in order when it does, and again once the decoder has
// initialised.
//
// Threads: every method may be called from any thread; each delegate call
// runs on the main queue while the library waits for it. stop (and pause)
// drops signals until the next sync signal starts the engine again.
// docs/engines.md.
#ifndef TL_PLATFORM_ENGINES_TL_SYNC_ENGINES_H_
#define TL_PLATFORM_ENGINES_TL_SYNC_ENGINES_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "platform/engines/engine_context.h"
#include "platform/engines/sync_engine_values.h"
#include "platform/engines/tl_engine.h"
#include "platform/runtime/event_params.h"

namespace tembrolexinplatform {

class TLEventEngine2Delegate : public TLEngineDelegate {
 public:
  virtual void onEventEngineEvent(const TLEventEngine2Event& event) = 0;
};

class TLHeartbeatEngineDelegate : public TLEngineDelegate {
 public:
  virtual void onHeartbeatEngineEvent(const TLHeartbeatEngineEvent& event) = 0;
};

// What the two engines share.
class TLSyncEngine : public TLEngine {
 public:
  // Registers `events` for the stream; `syncSecs` is truncated toward zero
  // (held at the 64-bit range). `error`, when given, is cleared on success.
  bool registerEventSequenceWithID(int64_t mediaStreamId, const std::string& events,
                                   double syncSecs, std::optional<TLError>* error = nullptr);
  // The same with the text of `fileName` in the app's resource folder.
  bool registerEventSequenceWithIDFromBundleFile(int64_t mediaStreamId, const std::string& fileName,
                                                 double syncSecs,
                                                 std::optional<TLError>* error = nullptr);

  void pause() override { stop(); }
  bool isPaused() const override { return !isRunning(); }

  std::shared_ptr<TLEngineDelegate> delegate() const override;
  void setDelegate(std::shared_ptr<TLEngineDelegate> delegate) override;
  std::string engineName() const override { return name_; }
  void setEngineParameters(const TLEngineParameters&) override {}
  // Takes TLThriftParams envelopes of SyncEngineSignal of this engine's type.
  void processEventParams(std::shared_ptr<const TLProcessorEventParams> event,
                          const std::string& processorName) override;
  // Held for sending (what waits for it goes out); no registrations.
  void setMessenger(std::shared_ptr<Messenger> messenger) override {
    context_.setMessenger(std::move(messenger));
  }

  // The decoder whose configure() carries the priorities (what waits for
  // it goes out).
  void setDecoder(std::weak_ptr<IEngineDecoder> decoder) override {
    context_.setDecoder(std::move(decoder));
  }
  // Sends the kept registrations again (the core's engines exist now).
  void decoderInitialised() override;

 protected:
  friend struct EngineSeams;
  TLSyncEngine(const char* name, int32_t engineType) : name_(name), engineType_(engineType) {}

  bool sendEventData(int64_t mediaStreamId, const std::string& amId, const std::string& events,
                     double syncSecs, std::optional<TLError>* error);
  // The ASCII text of a resource file, or nothing (and `error` set).
  static std::optional<std::string> readBundleFile(const std::string& fileName,
                                                   std::optional<TLError>* error);

  virtual bool takesEvents(const TLEngineDelegate& delegate) const = 0;
  // Builds the value object and calls the delegate on the main queue;
  // `elapsed` is milliseconds since the core made the signal.
  virtual void deliver(const SyncEngineSignal& signal, const std::shared_ptr<TLEngineDelegate>& d,
                       int64_t elapsed) = 0;

  EngineContext context_;

 private:
  // One registered stream's sequence as sent.
  struct Registration {
    int64_t mediaStreamId;
    std::string amId;  // a stream known by its audio-match id when not empty
    std::string events;
    int64_t timeoutSecs;
    bool sameStream(const Registration& other) const {
      return amId.empty() ? other.amId.empty() && mediaStreamId == other.mediaStreamId
                          : amId == other.amId;
    }
  };
  // Whether the core's sequence reader takes `events` (error set and
  // logged when not); logs what it takes but will never fire.
  bool acceptedByCore(const std::string& stream, const std::string& events,
                      std::optional<TLError>* error) const;
  // One EventData through the context; false when it cannot wait.
  bool send(const Registration& registration);

  const std::string name_;
  const int32_t engineType_;
  mutable tembrolexin::Mutex mutex_;
  std::shared_ptr<TLEngineDelegate> delegate_;
  // Held while a registration is recorded and sent, so that sending again
  // keeps the order the app gave. Sending under it cannot deadlock: the
  // context only queues the message on the bus (or keeps it), and a queued
  // decoder call it runs on the way only sends or sets values; nothing
  // that holds the context's, the bus's or the decoder's locks comes back
  // here (decoderInitialised is called by the decoder with no lock held).
  // What is logged meanwhile reaches the log once it is released.
  tembrolexin::Mutex registrationsMutex_;
  std::vector<Registration> registrations_;  // in the order registered
};

class TLEventEngine2 final : public TLSyncEngine {
 public:
  static constexpr const char* kEngineName = "EVENT2";
  static constexpr int32_t kEngineType = 2;

  // The one engine of the process, made (and started) on first use; never
  // destroyed.
  static std::shared_ptr<TLEventEngine2> sharedEngine();

  // Registration for a stream known by its audio-match id (stream id -1).
  bool registerEventSequenceWithAudioMatchID(const std::string& amId, const std::string& events,
                                             double syncSecs,
                                             std::optional<TLError>* error = nullptr);
  bool registerEventSequenceWithAudioMatchIDFromBundleFile(const std::string& amId,
                                                           const std::string& fileName,
                                                           double syncSecs,
                                                           std::optional<TLError>* error = nullptr);
  // Configures both track-priority keys with the rows' JSON; null does
  // nothing.
  void setPrioritySettings(const TLEventEngine2Priority* priorities);

 private:
  TLEventEngine2() : TLSyncEngine(kEngineName, kEngineType) {}
  bool takesEvents(const TLEngineDelegate& delegate) const override;
  void deliver(const SyncEngineSignal& signal, const std::shared_ptr<TLEngineDelegate>& d,
               int64_t elapsed) override;
};

class TLHeartbeatEngine final : public TLSyncEngine {
 public:
  static constexpr const char* kEngineName = "HEARTBEAT";
  static constexpr int32_t kEngineType = 4;

  static std::shared_ptr<TLHeartbeatEngine> sharedEngine();

  // Configures the candidate-station key with the rows' JSON; null does
  // nothing.
  void setPrioritySettings(const TLHeartbeatPriority* priorities);

 private:
  TLHeartbeatEngine() : TLSyncEngine(kEngineName, kEngineType) {}
  bool takesEvents(const TLEngineDelegate& delegate) const override;
  void deliver(const SyncEngineSignal& signal, const std::shared_ptr<TLEngineDelegate>& d,
               int64_t elapsed) override;
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_ENGINES_TL_SYNC_ENGINES_H_
