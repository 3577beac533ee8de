// TLDecoder: the object through which an app hears codes. The app takes the
// shared decoder (or makes its own with create()), adds its delegates,
// connects delegates to the engines it wants and starts decoding:
//
//   auto decoder = TLDecoder::sharedDecoder();
//   decoder->addDelegate(myDelegate);
//   decoder->connectEngineDelegate(myTrigger, TLEngineType::kTrigger);
//   decoder->startDecoding();
//
// Install a PlatformEnvironment before startDecoding (docs/setup-mistakes.md).
//
// Ownership: held by shared_ptr; it holds its delegates, NTP receivers and
// connected engines. The app's references are the one create() gave and
// its copies (moves, upcasts, re-takes from a weak_ptr); they count apart
// from the library's own holds. Threads: every method may be called from
// any thread; delegates are called on the global concurrent queue. Release: once the
// last reference goes (on any thread, inside any call too), the app hears
// nothing more from this decoder and its message bus stops for good; a
// method running then ends first, and the release never waits for a call
// queued to its own thread, nor for a thread in the app (inside a call into
// the app, or waiting for a delegate call on the main queue). The engines
// belong to the process and go on.
// docs/app-lifecycle.md tells release, shutdown, exit, fork and the bus.
#ifndef TL_PLATFORM_API_TL_DECODER_H_
#define TL_PLATFORM_API_TL_DECODER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "platform/api/tl_decoder_callbacks.h"
#include "platform/api/tl_recorder.h"
#include "platform/api/tl_sdk_analytics.h"
#include "platform/engines/engine_decoder.h"
#include "platform/engines/tl_engine.h"
#include "platform/net/sntp_client.h"
#include "platform/runtime/data_signer.h"
#include "platform/runtime/platform_environment.h"

namespace tembrolexinsdk {
class IProcessor;
class IAudioProcessor;
}  // namespace tembrolexinsdk

namespace tembrolexinplatform {

class SDKPrivateObjcpp;

// The app's decoder delegate: called on the global concurrent queue (a
// start refused after shutdown(): on the thread of that startDecoding), and
// never once its decoder was released.
class TLDecoderDelegate {
 public:
  virtual ~TLDecoderDelegate() = default;
  virtual void initialisationDidComplete() = 0;
  virtual void startedListening() = 0;
  virtual void stoppedListening() = 0;
  virtual void failedWithError(const std::string& description) = 0;
  // 0 Unspecified, 2 Low, 3 Medium, 4 High.
  virtual void confidenceChangedTo(int64_t confidence) = 0;
};

// Marker: a delegate that also derives from this supplies the device id
// itself (setDeviceId), so addDelegate sends none.
class TLDeviceIdProviderDecoderDelegate {
 public:
  virtual ~TLDeviceIdProviderDecoderDelegate() = default;
};

// One app-supplied processor for initWithPlugins.
struct TLPlugin {
  std::unique_ptr<tembrolexinsdk::IAudioProcessor> audioProcessor;  // an audio processor, or
  std::unique_ptr<tembrolexinsdk::IProcessor> processor;            // a generic one
};

class TLDecoder final : public TLDecoderCallbacks, public IEngineDecoder {
 public:
  static constexpr const char* kIdentityKey = UserDefaults::kIdentityKey;
  // A stored identity that is not a text, empty, longer than this (in bytes)
  // or not valid UTF-8 text (with a control character or NUL) is replaced by
  // a new one: the analytics record files carry it in their names.
  static constexpr std::size_t kMaxIdentityBytes = UserDefaults::kMaxIdentityBytes;
  // Texts an app may match on (docs/app-lifecycle.md); each is the whole
  // failedWithError text or Error line.
  // Told (failedWithError, Error line) when another decoder is made on this
  // decoder's bus.
  static constexpr const char* kBusTakenText =
      "Another decoder was made on this decoder's message bus, which delivers to the newest "
      "decoder on it only: this decoder hears nothing more";
  // Told (failedWithError, Error line) when the release of another decoder on
  // this decoder's bus stops that bus for good.
  static constexpr const char* kBusStoppedText =
      "The message bus was stopped for good by the release of another decoder on it: this "
      "decoder hears nothing more";
  // Logged at Error as a decoder is made on a bus that a release stopped.
  static constexpr const char* kBusStoppedBeforeText =
      "The message bus was stopped for good by the release of a decoder on it: this decoder "
      "will hear nothing";
  // Logged at Error as a decoder is made once the library has shut down.
  static constexpr const char* kShutDownText =
      "The library has shut down: this decoder will not decode";
  // What shutdown() in a child made by fork() writes to standard error,
  // after "ERR: +[TLDecoder shutdown]: ".
  static constexpr char kForkedChildText[] =
      "shutdown() ignored: this process is a child made by fork(), and the library belongs to "
      "its parent (its threads, the files it writes and its locks); a child uses the library "
      "only after exec";
  static constexpr uint16_t kSampleRates = 0x3FFE;
  // How long a network-time server that answered with a kiss-of-death is
  // left out of the rounds (on the dispatcher's steady clock).
  static constexpr std::chrono::minutes kKissOfDeathBackOff{15};

  struct Options {
    // The core bus; null means the process-wide one.
    tembrolexinsdk::IMessenger* bus = nullptr;
    CoreBridgeFactory coreBridge = defaultCoreBridge();
    RecorderCore recorderCore = RecorderCore::standard();
    // Queues, timers and clock for delegate calls and the SNTP client.
    Dispatcher* dispatcher = &Dispatcher::shared();
    uint16_t ntpPort = 123;
    // Fills the buffer with secure random bytes; 0, or an error status.
    std::function<int(unsigned char*, std::size_t)> randomBytes;
  };

  // The one decoder of the process (default options), made on first use.
  static std::shared_ptr<TLDecoder> sharedDecoder();
  // A decoder of its own, started up here; made on a bus that holds a decoder,
  // it silences that one (kBusTakenText). After shutdown it logs kShutDownText
  // and will not decode.
  static std::shared_ptr<TLDecoder> create(Options options);

  // Shuts the library down for the rest of the process: decoding stops, the
  // delegates hear what was queued, the library's threads are joined, and no
  // decoder starts again. Call it from a thread of the app's, outside the
  // library's delegate calls; it also runs at exit. docs/app-lifecycle.md.
  static void shutdown();
  // Whether shutdown() has begun.
  static bool isShutDown();
  ~TLDecoder() override;
  TLDecoder(const TLDecoder&) = delete;
  TLDecoder& operator=(const TLDecoder&) = delete;

  // Parks the processors in the process-wide handle registry and sends one
  // InitData with only the two handle sets.
  void initWithPlugins(std::vector<TLPlugin> plugins);
  // Held strongly until removed; a delegate that is not a
  // TLDeviceIdProviderDecoderDelegate has device id -1 sent for it.
  void addDelegate(std::shared_ptr<TLDecoderDelegate> delegate);
  // Calls queued for it before may still come.
  void removeDelegate(const std::shared_ptr<TLDecoderDelegate>& delegate);
  std::vector<std::shared_ptr<TLDecoderDelegate>> getCurrentDelegates() const;
  // The device id the core records with what it hears.
  void setDeviceId(int32_t deviceId) override;

  // The engine of `type` with the Messenger and `delegate`, kept under its
  // name; null (and a failure to the delegates) when no engine serves it.
  std::shared_ptr<TLEngine> connectEngineDelegate(std::shared_ptr<TLEngineDelegate> delegate,
                                                  TLEngineType type);
  // Clears the engine's delegate and lets go of the engine: nothing is queued
  // for the delegate afterwards, though a call queued before still comes.
  void disconnectEngineDelegate(const std::shared_ptr<TLEngine>& engine);

  // Starts listening: the delegates hear startedListening, or
  // failedWithError (a missing PlatformEnvironment, docs/setup-mistakes.md).
  // A start still unanswered when shutdown() begins hears failedWithError
  // "startDecoding refused: the library has shut down" on the global queue
  // before shutdown() returns. After shutdown(): refused, with that Error
  // line and failedWithError on the calling thread before this returns; a
  // start made from inside that call gets the Error line only.
  void startDecoding();
  // Stops listening; the delegates hear stoppedListening.
  void stopDecoding();
  // Has the core prepare its analytics records for upload.
  void prepareData() override;
  // Configuration keys for the core, in one message.
  void configure(const ConfigDictionary& configuration) override;
  // Whether the core last reported listening started (and not stopped).
  bool isListening() const { return listening_.load(); }

  // A recorder the app feeds, installed in the core; null when it cannot be
  // made (a rate the decoder cannot capture at, with an Error line). After
  // shutdown() the core refuses it: the app gets a recorder all the same,
  // whose provideSamples answers 6, and its log delegate the Warning
  // "Custom recorder refused: the decoder has shut down" as this returns.
  std::shared_ptr<Recorder> useCustomRecorderWithListener(
      std::shared_ptr<TLRecorderListener> listener, int32_t sampleRateHz);
  // Puts the core back on its own recorder.
  void useDefaultRecorder();
  static uint16_t getSampleRates() { return kSampleRates; }
  static std::string filePathForPlugin(const std::string&) { return "plugin"; }
  static std::string filePathForPluginNamed(const std::string&) { return "plugin"; }

  // Index 0 the primary server, index 1 the fallback. When network time was
  // asked for (by the core or updateNTP) while none was set, the primary is
  // asked at once. A server is named by its host text: a kiss-of-death from
  // it keeps that text out of the rounds whatever list is set later.
  void setNTPServers(std::vector<std::string> servers) override;
  bool letGoByApp() const override { return letGoByApp_.load(); }
  // Held strongly until unregistered; hears every network-time result
  // (docs/network-time.md).
  void registerNTPReceiver(std::shared_ptr<NTPReceiver> receiver) override;
  void unRegisterNTPReceiver(const std::shared_ptr<NTPReceiver>& receiver) override;
  std::vector<std::shared_ptr<NTPReceiver>> getCurrentNTPDelegates() const;

  // Where the device is, for the core's records.
  void updateGSMInfo(const std::string& countryCode, const std::string& network, int64_t lac,
                     int64_t cid);
  void updateGPSInfo(double longitude, double latitude);

  Messenger& messenger();
  // The same Messenger, as the engines hold it.
  const std::shared_ptr<Messenger>& sharedMessenger() const;
  // The device identity and the private folder; empty until a start-up
  // found a PlatformEnvironment (docs/stored-state.md).
  const std::string& udid() const { return udid_; }
  const std::string& privateFolder() const { return privateFolder_; }
  // The decoder's confidence, on the scale confidenceChangedTo tells.
  int64_t currentConfidence() const;

  // TLDecoderCallbacks (the status listener, on the bus thread).
  void notifyInitialisationComplete() override;
  void notifyStartListening() override;
  void notifyStopListening() override;
  void notifyFailed(const FailureParams& failure) override;
  // Asks the primary server, then once the fallback, for network time; the
  // outcome goes to the core and the NTP receivers. An ask during a round is
  // answered by that round. docs/network-time.md tells the back-off of a
  // server that answered with a kiss-of-death.
  void updateNTP() override;
  void handleAudioSupport(int32_t sampleRate) override;
  void audioDecoderAudioSignal(const AudioSignal& signal) override;
  void audioProcessorWithNameRaisedEvent(
      const std::string& processorName, std::shared_ptr<const TLProcessorEventParams> event) override;
  void audioProcessorWithNameRaisedStatus(
      const std::string& processorName, std::shared_ptr<const TLGenericStatusParams> status) override;
  void notifyDecoderConfidenceChanged(int64_t confidence);

  // The SNTP client's outcomes (its delegate queue).
  void sntpClientReceivedNTPInfo(const NTPResult& result);
  void sntpClientFailed(const TLError& error);
  void sntpClientTimedOut();

 private:
  class SntpDelegate;
  explicit TLDecoder(Options options);
  // The deleter of every decoder: does what needs no wait at once and hands
  // the decoder to a teardown thread, which it waits for unless it is
  // released inside a call into the app, or the teardown comes to wait for
  // a thread inside one.
  static void release(TLDecoder* decoder);
  // The library's own weak reference to this decoder, set as create() makes
  // it; the app's references (create()) count apart, so the class offers
  // apps no way to take the library's (it has no enable_shared_from_this).
  std::weak_ptr<TLDecoder> weak_from_this() const { return self_; }
  // Whether the calling thread is inside a call into the app (through the
  // process's gate or the dispatcher's) or a delivery on a bus thread.
  bool releasedInsideACall() const;
  // This decoder, for a method that goes on after a call out, unless the
  // method serves its status listener's report: the teardown waits for
  // that report to end anyway (null then).
  std::shared_ptr<TLDecoder> holdUnlessReported();
  // What releasing does at once, waiting for nothing: no more calls into
  // the app, no more deliveries of the Messenger, the bus stopped, and the
  // other decoders on that bus told. Idempotent.
  void stopHearing();
  // Tells every other decoder on this one's bus that the bus has stopped.
  void tellDecodersLeftOnTheBus();
  // Tells every other live decoder on this one's bus that it hears nothing
  // more, for the reason `text` (loseBus).
  void tellOthersOnTheBus(const char* method, const char* text);
  // Told, once, that another decoder took or stopped the bus: the Error
  // line `text` from `method`, failedWithError(text), and stoppedListening
  // when it was listening. Nothing for a decoder released or told already.
  void loseBus(const char* method, const char* text);
  static void shutdownLibrary(bool atExit);
  // Registers the exit handler, once, and first what it uses.
  static void arrangeExitHandler();
  // Closes the start-ups' way to their key work and waits, at most `limit`
  // (what is left of AppCallGate::kExitWaitLimit since the shutdown or exit
  // began), for those under way on other threads; a Warning when one did
  // not end.
  static void awaitStartUps(std::chrono::nanoseconds limit);
  // `setUp`: whether the start-up may make the keys, identity and folder.
  void startUp(bool setUp);
  enum class SetUp { kDone, kNoEnvironment, kShutDown, kNoIdentity };
  // The start-up steps that need the app's PlatformEnvironment (the signer's
  // keys, the private folder, the identity, the core's InitData), once:
  // kNoEnvironment while the environment lacks its folders, kShutDown once
  // a shutdown has begun, kNoIdentity (with the failure text in `failure`)
  // while no identity is stored and the user defaults' lock is held by
  // another process past its wait.
  SetUp setUpWithEnvironment(std::string* failure = nullptr);
  // What is missing of the environment, as the failure text; empty when
  // nothing is.
  static std::string missingEnvironmentText();
  // This decoder's part of shutdown(), once its bus has delivered the
  // core's last reports: no network-time client, engines stopped, and an
  // unanswered start refused.
  void shutDownParts();
  void makePrivateFolder();
  // The failure text when no identity could be had, else "". Without
  // `waitForLock`, the user defaults' lock is tried once, not waited for.
  std::string loadIdentity(bool waitForLock);
  void onNTPUpdate(const std::optional<NTPResult>& result);
  void askNextServerAfterFailure();
  // Under ntpMutex_: the servers a round asks now, in order, leaving out
  // those in their back-off.
  std::vector<std::string> serversToAskLocked();
  // Under ntpMutex_: asks the round's next servers until a request starts;
  // false when none is left.
  bool askNextServerLocked(const char* method);
  // Under ntpMutex_: whether `host` is in its back-off at `now`.
  bool backedOffLocked(const std::string& host, std::chrono::steady_clock::time_point now);
  void applyConfidenceRule(const TLCodewordEventParams& codeword);
  void notifyDelegates(std::function<void(TLDecoderDelegate&)> call);
  std::shared_ptr<TLEngine> engineNamed(const std::string& name) const;

  Options options_;
  std::weak_ptr<TLDecoder> self_;  // see weak_from_this()
  std::atomic<bool> listening_{false};
  // A start that the delegates have not heard answered: set by each
  // startDecoding() before it looks at the shutdown, cleared by the next
  // startedListening or failedWithError sent, and by the answer the
  // shutdown sends.
  std::atomic<bool> startUnanswered_{false};
  // The bus was stopped for good under this decoder, which has said so.
  std::atomic<bool> busLost_{false};
  // Set once the last reference is gone; shared with the queued delegate and
  // receiver calls, which it turns away.
  const std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  // Set as the app's last reference goes (create() gives the app references
  // of their own, apart from the library's holds).
  std::atomic<bool> letGoByApp_{false};

  mutable tembrolexin::Mutex delegatesMutex_;
  std::vector<std::shared_ptr<TLDecoderDelegate>> delegates_;
  mutable tembrolexin::Mutex ntpReceiversMutex_;
  std::vector<std::shared_ptr<NTPReceiver>> ntpReceivers_;
  mutable tembrolexin::Mutex enginesMutex_;
  std::map<std::string, std::shared_ptr<TLEngine>> engines_;

  mutable tembrolexin::Mutex confidenceMutex_;
  int64_t currentConfidence_ = 1;
  int32_t lastScheme_ = 0;

  tembrolexin::Mutex ntpMutex_;  // the facade's own lock for network time
  std::optional<std::vector<std::string>> ntpServers_;
  double serverNTPTimeout_ = 2.0;
  // The servers of the round under way, in the order asked, and how many
  // of them were asked.
  std::vector<std::string> ntpRoundHosts_;
  std::size_t ntpRoundAsked_ = 0;
  // Servers that answered with a kiss-of-death, with the end of their
  // back-off; expired entries go at the next round.
  std::map<std::string, std::chrono::steady_clock::time_point> ntpBackOffUntil_;
  // A round (primary, then fallback) is under way: outcomes that arrive
  // after it ended (a time-out behind a failure) are ignored, so the core
  // and the receivers hear once per round, and asks made meanwhile wait for
  // its outcome instead of sending another request.
  bool ntpRoundActive_ = false;
  // Network time was asked for while no server was set: setting servers
  // asks at once.
  bool ntpWantedWithoutServer_ = false;

  tembrolexin::Mutex setUpMutex_;
  bool environmentReady_ = false;  // guarded by setUpMutex_
  // Why the start-up's set-up could not have the device identity (it waited
  // out another process's hold on the user defaults), until the first
  // startDecoding(), which tries the lock once more without waiting and
  // fails with it at once while it is still held; guarded by setUpMutex_.
  std::string identityRefused_;
  std::string udid_;
  std::string privateFolder_;

  // Destroyed in reverse order: the SNTP client, the analytics bridge and the
  // signer before the bridge whose Messenger they use; the bridge (and so the
  // status listener) before everything above that the listener reaches.
  std::unique_ptr<SDKPrivateObjcpp> bridge_;
  std::unique_ptr<DataSigner> signer_;
  std::unique_ptr<ITLSDKAnalytics> analytics_;
  std::shared_ptr<SntpDelegate> sntpDelegate_;
  std::unique_ptr<SntpClient> sntpClient_;  // guarded by ntpMutex_; gone after shutdown
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_API_TL_DECODER_H_
