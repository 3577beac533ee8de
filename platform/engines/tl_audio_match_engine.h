// TLAudioMatchEngine ("AUDIOMATCH"): the app manages the databases of the
// audio-match plug-in -- adds a database file, removes one, asks for the
// list, or switches to a live database polled from a server. An add waits
// until the plug-in is ready. Results reach a TLAudioMatchEngineDelegate on
// the main queue.
//
// Ownership: sharedEngine() is the process-wide engine, never freed; the
// delegate is held strongly. Commands given before a decoder connects wait
// for it and go out in order when it does.
//
// Threads: every method may be called from any thread. docs/engines.md.
#ifndef TL_PLATFORM_ENGINES_TL_AUDIO_MATCH_ENGINE_H_
#define TL_PLATFORM_ENGINES_TL_AUDIO_MATCH_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "platform/engines/engine_context.h"
#include "platform/engines/tl_engine.h"
#include "platform/runtime/tl_thrift_params.h"

namespace tembrolexinplatform {

// One database file. Immutable.
class TLAudioMatchDatabase {
 public:
  explicit TLAudioMatchDatabase(std::string filepath) : filepath_(std::move(filepath)) {}
  // The path's last component (trailing slashes ignored).
  std::string getFilename() const;
  const std::string& getFullPath() const { return filepath_; }

 private:
  std::string filepath_;
};

class TLAudioMatchEngineDelegate : public TLEngineDelegate {
 public:
  static constexpr int kActionAdd = 0;
  static constexpr int kActionRemove = 1;

  virtual void onSuccessfulAction(int action, const TLAudioMatchDatabase& database) = 0;
  // `error` is 0 to 3.
  virtual void onFailedAction(int action, const TLAudioMatchDatabase& database, int error,
                              const std::string& description) = 0;
  virtual void onDatabaseListReceived(const std::vector<TLAudioMatchDatabase>& databases) = 0;
};

class TLAudioMatchEngine final : public TLEngine, public IThriftMessageReceiver {
 public:
  static constexpr const char* kEngineName = "AUDIOMATCH";
  static constexpr int32_t kScheme = 22;

  // The one engine of the process, made on first use; never destroyed.
  static std::shared_ptr<TLAudioMatchEngine> sharedEngine();

  // Sends Add {[path], Copy, 0, ""} (held until confirmed), then configures
  // "tembrolexin_Fingerprint_uselive" NO.
  TLAudioMatchDatabase addDatabase(const std::string& path);
  // Sends Remove with the database's file name only; not held.
  void removeDatabase(const TLAudioMatchDatabase& database);
  // Sends RequestList (only the action set); not held.
  void requestDatabaseList();
  // Configures the live database: uselive YES, the URL, and the polling
  // period and live window in whole milliseconds. Values that are not
  // numbers are refused (Error logged, nothing sent).
  void useLiveDatabaseAtAddress(const std::string& url, double pollingFrequencySeconds,
                                double liveWindowSeconds);

  std::shared_ptr<TLEngineDelegate> delegate() const override;
  void setDelegate(std::shared_ptr<TLEngineDelegate> delegate) override;
  std::string engineName() const override { return kEngineName; }
  // Ignores the dictionary; configures "tembrolexin_Fingerprint_scheme" 22
  // when a decoder is connected.
  void setEngineParameters(const TLEngineParameters& parameters) override;
  // The decoder whose configure() carries the keys; a decoder the engine
  // did not have before gets the scheme key at once (on its first hand-out
  // the engine has none yet).
  void setDecoder(std::weak_ptr<IEngineDecoder> decoder) override;
  void processEventParams(std::shared_ptr<const TLProcessorEventParams>,
                          const std::string&) override {}
  // Registers for AMDBSignal (22) with the messenger, once per messenger.
  void setMessenger(std::shared_ptr<Messenger> messenger) override {
    context_.setMessenger(std::move(messenger));
  }

  // An AMDBSignal answer from the plug-in; the sender is not used.
  void onReceive(const TLThriftParams& message, const std::string& sender) override;

  // How many add commands wait for their confirmation.
  std::size_t heldCommandCount() const;

 private:
  friend struct EngineSeams;
  TLAudioMatchEngine();

  void send(const AMDBSignal& signal);
  void sendScheme();
  void resendHeldCommands();
  void dropHeldCommand(int32_t heldAction, const AMDBSignal& answer);
  void reportResult(const AMDBSignal& answer);
  void reportList(const AMDBSignal& answer);

  EngineContext context_;
  mutable tembrolexin::Mutex mutex_;  // the delegate
  std::shared_ptr<TLEngineDelegate> delegate_;
  mutable tembrolexin::Mutex heldMutex_;
  std::vector<AMDBSignal> previouslySentSignals_;
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_ENGINES_TL_AUDIO_MATCH_ENGINE_H_
