// TLEventEngine ("EVENT"): timed events on a track's timeline, run on the
// device. The app registers, per track codeword, an event sequence (XML or
// JSON text of ids and times) and the track's sync time-out; as the decoder
// hears the track, the engine fires each event to the app's
// TLEventEngineDelegate on the main queue. docs/engines.md gives the text
// formats and what is skipped.
//
// Ownership: sharedEngine() is the process-wide engine, never freed; create()
// makes one of the app's own (see there). The delegate is held strongly.
//
// Threads: every method may be called from any thread. Delegate calls run on
// the main queue, and the engine's timing waits for each. Codewords are
// processed whatever the run flags say; pause stops the timing until the
// next sync codeword, stop returns to idle. A stopped engine fires no event
// once stop() has returned. docs/app-lifecycle.md tells what waits at exit.
#ifndef TL_PLATFORM_ENGINES_TL_EVENT_ENGINE_H_
#define TL_PLATFORM_ENGINES_TL_EVENT_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/clock.h"
#include "platform/engines/event_machine.h"
#include "platform/engines/event_types.h"
#include "platform/engines/timing_engine.h"
#include "platform/engines/tl_engine.h"
#include "platform/runtime/event_params.h"
#include "platform/runtime/safe_dispatch.h"

namespace tembrolexinplatform {

// The app's delegate; every method is optional (the defaults do nothing).
// Called on the main queue.
class TLEventEngineDelegate : public TLEngineDelegate {
 public:
  // The track codeword as decimal text.
  virtual void eventEngineDetectedTrack(const std::optional<std::string>& /*track*/, TLDate /*at*/) {}
  // The timed event's id (none when registered without one).
  virtual void eventEngineDetectedTimedEvent(const std::optional<std::string>& /*eventId*/,
                                             TLDate /*at*/) {}
  virtual void eventEngineSequenceEnded(const std::optional<std::string>& /*value*/, TLDate /*at*/) {}
  // `at` is when the missed-codeword timer was armed.
  virtual void eventEngineMissedCodewords(const std::optional<std::string>& /*value*/, TLDate /*at*/) {}
  virtual void eventEngineSynchronised(const std::optional<std::string>& /*value*/, TLDate /*at*/) {}
  virtual void eventEngineInterrupted(const std::optional<std::string>& /*value*/, TLDate /*at*/) {}
};

class TLEventEngine final : public TLEngine,
                           public EventEngineLink,
                           public std::enable_shared_from_this<TLEventEngine> {
 public:
  static constexpr const char* kEngineName = "EVENT";
  static constexpr int64_t kErrorNoEventsInXml = 13;
  static constexpr int64_t kErrorBadJson = 14;

  // The process-wide engine (shared dispatcher, real clock), made on first
  // use; never destroyed.
  static std::shared_ptr<TLEventEngine> sharedEngine();
  // Part of the library's shutdown: ends the process-wide engine's timing
  // thread for good. Idempotent.
  static void shutDownSharedTiming();
  // Joins the threads that tear down engines made by create(); the library's
  // shutdown does so. An app that makes such engines and no decoder calls it
  // before it returns from main (docs/app-lifecycle.md). One that waits for
  // a thread inside a call into the app is left: false then.
  static bool joinTeardownThreads();
  // An engine of the app's own; `dispatcher` and `clock` must outlive it and
  // its teardown. Once released, its delegate hears nothing more; a method
  // running then ends first. docs/app-lifecycle.md tells where the teardown
  // runs and what it waits for.
  static std::shared_ptr<TLEventEngine> create(Dispatcher& dispatcher,
                                               const tembrolexinsdk::Clock& clock);
  ~TLEventEngine() override;

  // Registers (or replaces) the sequence of `trackId`; false with `error`
  // filled (when given) on a text that does not parse.
  bool registerEventSequence(int64_t trackId, const std::string& events, double syncSecs,
                             TLError* error = nullptr);
  void forgetEventSequence(int64_t trackId);

  // EventEngineLink.
  bool codewordHasEventSequence(int64_t codeword) const override;
  std::optional<EventSequence> eventSequence(int64_t codeword) const override;
  // Calls the delegate method of the event's type on the main queue and
  // waits for it; types 6 and above call nothing.
  void onEventEngineEvent(const Event& event) override;

  // TLEngine. pause() stops the timing thread and the missed-codeword timer
  // until the next sync codeword of a synchronised track.
  void pause() override;
  // Ends the run: once it returns, on any thread, the engine is idle and the
  // delegate hears nothing raised before it. From inside a delegate call it
  // returns at once; from another thread it may wait for a word's calls. In
  // full: docs/engines.md#event-timed-events-on-a-track-followed-in-the-app
  void stop() override;
  std::shared_ptr<TLEngineDelegate> delegate() const override;
  void setDelegate(std::shared_ptr<TLEngineDelegate> delegate) override;
  std::string engineName() const override { return kEngineName; }
  void setEngineParameters(const TLEngineParameters& parameters) override;
  // Takes codeword events with a codeword of 0 or more: sets the timing
  // engine's sync period (2 x duration) and offset from it and hands it to
  // the machine. Anything else is ignored.
  void processEventParams(std::shared_ptr<const TLProcessorEventParams> event,
                          const std::string& processorName) override;

  Machine& machine() { return *machine_; }
  TimingEngine& timingEngine() { return *timing_; }

 private:
  TLEventEngine(Dispatcher& dispatcher, const tembrolexinsdk::Clock& clock);
  // The deleter of the engines that create() hands out.
  static void release(TLEventEngine* engine);

  SafeDispatch safe_;
  // Set by the release: the main-queue calls still queued may be dropped.
  const std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TimingEngine> timing_;
  std::unique_ptr<Machine> machine_;

  mutable tembrolexin::Mutex mutex_;
  std::map<int64_t, EventSequence> sequences_;
  std::shared_ptr<TLEngineDelegate> delegate_;
};

// Reads the timed events of an XML or JSON event text (see TLEventEngine);
// on failure fills `error` with the decoder error and returns none.
std::optional<std::vector<TimedEventEngine>> parseEventText(const std::string& text, TLError& error);

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_ENGINES_TL_EVENT_ENGINE_H_
