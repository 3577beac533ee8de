/*
 * Drives one audio processor from its own thread as a state machine: public calls and processor
 * callbacks mostly just queue signals, and the state methods (initialising, configuring, waiting
 * for a usable sample rate, idle, listening, preparing data, inactive, done) take them off the
 * queue one by one. At construction it probes which optional interfaces the processor implements,
 * and each feature below is skipped when the matching pointer is null. Configuration is held back
 * until any required network time arrives. Incoming buffers are resampled into a small ring of
 * buffers, with back-pressure from the processor's finish reports. Prepared files are moved into a
 * ready-to-upload folder before the listener hears of them, and state read by other threads sits
 * behind mutex_, flightMutex_, holdMutex_ or atomics.
 */
#include "core/control/audio_processor_controller.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/control/audio_processor_controller_private.h"
#include "core/runtime/checked_mutex.h"
#include "core/runtime/configuration_parameter.h"
#include "core/runtime/dir_info.h"
#include "core/runtime/file_info.h"
#include "core/runtime/log_helpers.h"

namespace tembrolexinsdk {

using controllersettings::Enabled;
using tembrolexin::DirInfo;
using tembrolexin::FileInfo;

namespace {

using Self = AudioProcessorController;

// Both the plain and the raw form travel together so the state that handles the signal can hand
// each to whichever NTP interface the processor implements.
struct NTPUpdateSignal : StateSignal {
  NTPUpdateSignal(std::shared_ptr<const NTPInfo> n, std::shared_ptr<const RawNTPInfo> r)
      : StateSignal(Self::kNTPUpdate), ntp(std::move(n)), raw(std::move(r)) {}
  std::shared_ptr<const NTPInfo> ntp;
  std::shared_ptr<const RawNTPInfo> raw;
};

struct GSMUpdateSignal : StateSignal {
  explicit GSMUpdateSignal(std::shared_ptr<const GSMInfo> i)
      : StateSignal(Self::kGSMUpdate), info(std::move(i)) {}
  std::shared_ptr<const GSMInfo> info;
};

struct GPSUpdateSignal : StateSignal {
  explicit GPSUpdateSignal(std::shared_ptr<const GPSInfo> i)
      : StateSignal(Self::kGPSUpdate), info(std::move(i)) {}
  std::shared_ptr<const GPSInfo> info;
};

struct ThriftUpdateSignal : StateSignal {
  // Sender and params are copied into the signal when the message arrives, so the messenger's own
  // object need not outlive the queue.
  ThriftUpdateSignal(std::string s, const ThriftParams& p)
      : StateSignal(Self::kThriftUpdate), sender(std::move(s)), params(p) {}
  const std::string sender;
  const ThriftParams params;
};

struct AudioUpdateSignal : StateSignal {
  // Input sample rate and frames per buffer as given to SetAudioParameters; tryCreateResampler
  // turns them into a resampler and buffer sizes.
  AudioUpdateSignal(SampleRate r, unsigned f)
      : StateSignal(Self::kAudioUpdate), rate(r), frames(f) {}
  SampleRate rate;
  unsigned frames;
};

struct ConfigureSignal : StateSignal {
  // Owns the map until handleConfigure moves it into a ConfigurationProcess; a null map is ignored
  // there.
  explicit ConfigureSignal(std::unique_ptr<ConfigurationMap> m)
      : StateSignal(Self::kConfigure), map(std::move(m)) {}
  std::unique_ptr<ConfigurationMap> map;
};

struct ProcessBufferSignal : StateSignal {
  // Holds a pointer to samples owned by the caller, not a copy, until keepCopy is called;
  // onReleased is the caller's cue that the pointer is no longer read.
  ProcessBufferSignal(const short* s, unsigned short c, std::chrono::steady_clock::time_point st,
                      Self::SystemTime sy, std::function<void()> released)
      : StateSignal(Self::kProcessBuffer),
        samples(s),
        count(c),
        steadyTime(st),
        systemTime(sy),
        onReleased(std::move(released)) {}
  // Whoever lent the samples learns that they are no longer read, however
  // the signal ends (handled, dropped, or cleared with the queue).
  ~ProcessBufferSignal() override {
    if (onReleased) onReleased();
  }
  // Reads the lent samples into a copy of its own and gives the lender its
  // buffer back at once.
  void keepCopy() {
    // A second call finds onReleased empty and returns, so the copy is made at most once and the
    // lender is released once.
    if (!onReleased) return;
    // A null samples pointer stays null and processBuffer drops that buffer later.
    if (samples != nullptr) {
      copy.assign(samples, samples + count);
      samples = copy.data();
    }
    // Moving a std::function need not leave it empty, so it is cleared explicitly and the
    // destructor will not release a second time.
    std::function<void()> release = std::move(onReleased);
    onReleased = nullptr;
    release();
  }
  const short* samples;
  unsigned short count;
  std::chrono::steady_clock::time_point steadyTime;
  Self::SystemTime systemTime;
  std::function<void()> onReleased;
  std::vector<short> copy;
};

struct PowerStatusSignal : StateSignal {
  explicit PowerStatusSignal(PowerDetectorStatus s) : StateSignal(Self::kPowerStatus), status(s) {}
  PowerDetectorStatus status;
};

// Rejects a null processor with std::invalid_argument, so construction fails instead of the name
// lookup dereferencing null.
IAudioProcessor* checked(const std::unique_ptr<IAudioProcessor>& processor) {
  if (!processor) throw std::invalid_argument("AudioProcessorController needs a processor");
  return processor.get();
}

// symlink_status with an error_code means a dangling link still counts as existing and a failing
// lookup returns false instead of throwing.
bool pathExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

// A configuration waiting to be applied, with the network time it waits for.
struct AudioProcessorController::ConfigurationProcess {
  // What the configuration waits for is fixed when it is created: raw network time if the
  // processor takes raw NTP, plain network time if it declared NTP required.
  ConfigurationProcess(const AudioProcessorController& controller,
                       std::unique_ptr<ConfigurationMap> map)
      : needsRawNTP(controller.rawNtpConsumer_ != nullptr),
        needsNTP(controller.ntpRequired_),
        parameters(std::move(map)) {}

  bool NTPRequired() const { return needsRawNTP || needsNTP; }
  // Example: a raw-only consumer has needsRawNTP true and needsNTP false, so it is ready once
  // rawNtp is set, whatever ntp holds.
  bool isReady() const { return (!needsRawNTP || rawNtp) && (!needsNTP || ntp); }

  std::shared_ptr<const NTPInfo> ntp;
  std::shared_ptr<const RawNTPInfo> rawNtp;
  const bool needsRawNTP;
  const bool needsNTP;
  std::unique_ptr<ConfigurationMap> parameters;
};

namespace audioprocessorcontroller {

// frames is adjusted in place to the output length: 8000 Hz to 24000 Hz triples it, so 160 input
// frames become 480. The tripling happens before the conversion check, so frames changes even when
// null comes back; every other pair keeps frames as given.
std::unique_ptr<Resampler> createResampler(SampleRate from, SampleRate to, unsigned& frames) {
  if (from == SampleRate_8000 && to == SampleRate_24000) frames *= 3;
  if (!Resampler::CanConvertSampleRate(from, to)) return nullptr;
  return std::make_unique<Resampler>(from, to);
}

// Returns true once the file is at to; on failure error holds the errno of the step that failed.
// renameFunction can replace std::rename; null means std::rename.
bool moveFile(const std::string& from, const std::string& to, int& error,
              int (*renameFunction)(const char*, const char*)) {
  if (renameFunction == nullptr) renameFunction = &std::rename;
  // Reset so a rename that fails without setting errno does not report an older error.
  errno = 0;
  if (renameFunction(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  // Only a cross-device rename falls back to copy and delete; any other failure is final.
  if (error != EXDEV) return false;
  // Another file system: copy, then delete the source; undo the copy when the
  // source cannot go, so the file is never reported twice.
  if (!DirInfo::copyFile(from, to)) {
    // On a failed copy error stays EXDEV and any partial target is removed.
    std::remove(to.c_str());
    return false;
  }
  if (std::remove(from.c_str()) != 0) {
    // error now reports why the source could not be removed.
    error = errno;
    std::remove(to.c_str());
    return false;
  }
  return true;
}

}  // namespace audioprocessorcontroller

// Each dynamic_cast probes one optional interface of the processor. ActiveObject is given
// stateInitialising as the first state, stateDone as the last and kQuit as the quit code.
AudioProcessorController::AudioProcessorController(std::unique_ptr<IAudioProcessor> processor,
                                                   IProcessorControllerListener* listener,
                                                   IMessenger* messenger, std::string identity1,
                                                   std::string identity2, const Clock& clock,
                                                   std::chrono::milliseconds stallLimit)
    : ActiveObject(&Self::stateInitialising, &Self::stateDone, kQuit, "AudioProcessorController"),
      clock_(clock),
      name_(checked(processor)->GetName()),
      processor_(std::move(processor)),
      listener_(listener),
      messenger_(messenger),
      ntpConsumer_(dynamic_cast<INTPConsumer*>(processor_.get())),
      rawNtpConsumer_(dynamic_cast<IRawNTPConsumer*>(processor_.get())),
      gpsConsumer_(dynamic_cast<IGPSConsumer*>(processor_.get())),
      gsmConsumer_(dynamic_cast<IGSMConsumer*>(processor_.get())),
      thriftConsumer_(dynamic_cast<IThriftConsumer*>(processor_.get())),
      buffered_(dynamic_cast<IBufferedAudioProcessor*>(processor_.get())),
      identityConsumer_(dynamic_cast<IIdentityConsumer*>(processor_.get())),
      powerConsumer_(dynamic_cast<IPowerDetectorStatusConsumer*>(processor_.get())),
      ntpRequired_(ntpConsumer_ != nullptr && ntpConsumer_->isNTPRequired()),
      identity1_(std::move(identity1)),
      identity2_(std::move(identity2)),
      stallLimit_(stallLimit) {
  // Both profilers count their first reporting minute from construction.
  const int64_t now = clock_.upTimeMillis();
  stateProfiler_.lastReport = now;
  listenerProfiler_.lastReport = now;
  // The timers exist before startThread because stateInitialising may arm the NTP timer as soon as
  // the thread runs.
  ntpTimer_ = std::make_unique<TimedEvent>([this] { onNTPTimer(); }, clock_);
  powerTimer_ = std::make_unique<TimedEvent>([this] { onPowerTimer(); }, clock_);
  startThread();
}

AudioProcessorController::~AudioProcessorController() {
  logWithLogger<LogLevel::Debug>(this, "destructor (", name_, " Controller) entry");
  // Wakes a thread blocked in awaitFreeBuffer first; otherwise quitAndJoin could wait out the
  // whole stall limit.
  stopWaitingForProcessor();
  quitAndJoin();
  // The timers' actions use the controller and the listener: end them before
  // anything goes.
  ntpTimer_.reset();
  powerTimer_.reset();
  // The registrations are taken under the lock and unregistered outside it, so messenger calls
  // never run with mutex_ held.
  std::set<int> registrations;
  {
    std::lock_guard lock(mutex_);
    registrations.swap(registrations_);
  }
  if (messenger_ != nullptr) {
    for (int type : registrations) messenger_->unregisterListener(type, this);
  }
  // The processor goes before the queue is cleared; clearing destroys any ProcessBufferSignal
  // left, whose destructor still gives each lent buffer back to its owner.
  processor_.reset();
  signalQueue().clear();
  logWithLogger<LogLevel::Debug>(this, "destructor (", name_, " Controller) exit");
}

// ---- Public operations: queue a signal --------------------------------------

void AudioProcessorController::Configure(std::unique_ptr<ConfigurationMap> configuration) {
  pushSignal(std::make_unique<ConfigureSignal>(std::move(configuration)));
}

void AudioProcessorController::SetDeviceId(int deviceId) {
  // The id is stored atomically and a refresh is queued so stateInitialising rechecks whether it
  // can initialise now.
  deviceId_.store(deviceId);
  pushSignal(std::make_unique<StateSignal>(kRefresh));
}

void AudioProcessorController::SetFilePath(std::string path) {
  {
    // The path is read under the same lock by filePath on the controller's thread.
    std::lock_guard lock(mutex_);
    filePath_ = std::move(path);
  }
  pushSignal(std::make_unique<StateSignal>(kRefresh));
}

void AudioProcessorController::SetAudioParameters(SampleRate rate, unsigned frames) {
  pushSignal(std::make_unique<AudioUpdateSignal>(rate, frames));
}

void AudioProcessorController::ProcessBuffer(const short* samples, unsigned short count,
                                             std::chrono::steady_clock::time_point steadyTime,
                                             SystemTime systemTime,
                                             std::function<void()> onReleased) {
  auto signal = std::make_unique<ProcessBufferSignal>(samples, count, steadyTime, systemTime,
                                                      std::move(onReleased));
  // holdMutex_ stays held through the push: holdBuffers(true) then either finds this signal
  // already queued and copies it, or has set the flag before it is checked here, so no buffer
  // slips through uncopied.
  std::lock_guard lock(holdMutex_);
  if (holdingBuffers_) signal->keepCopy();
  pushSignal(std::move(signal));
}

void AudioProcessorController::holdBuffers(bool hold) {
  std::lock_guard lock(holdMutex_);
  holdingBuffers_ = hold;
  // Turning holding off copies nothing back; buffers already copied stay copies.
  if (!hold) return;
  // Buffers queued before: copied in place (the filter takes nothing).
  signalQueue().checkForSignal([](StateSignal* signal) {
    if (signal->GetCode() == kProcessBuffer) static_cast<ProcessBufferSignal*>(signal)->keepCopy();
    return false;
  });
}

void AudioProcessorController::Start() {
  // The last known power status is queued ahead of kStart, so the processor receives it before it
  // starts listening.
  std::optional<PowerDetectorStatus> status;
  {
    std::lock_guard lock(mutex_);
    status = powerStatus_;
  }
  if (status) pushSignal(std::make_unique<PowerStatusSignal>(*status));
  pushSignal(std::make_unique<StateSignal>(kStart));
}

void AudioProcessorController::Stop() { pushSignal(std::make_unique<StateSignal>(kStop)); }

void AudioProcessorController::PrepareData() {
  pushSignal(std::make_unique<StateSignal>(kPrepareData));
}

void AudioProcessorController::UpdateNTPInfo(std::shared_ptr<const NTPInfo> ntp,
                                             std::shared_ptr<const RawNTPInfo> raw) {
  if (!consumesNTP()) return;
  pushSignal(std::make_unique<NTPUpdateSignal>(std::move(ntp), std::move(raw)));
}

void AudioProcessorController::NTPFailed() {
  if (!consumesNTP()) return;
  pushSignal(std::make_unique<StateSignal>(kNTPFailed));
}

void AudioProcessorController::UpdateGSMInfo(std::shared_ptr<const GSMInfo> info) {
  pushSignal(std::make_unique<GSMUpdateSignal>(std::move(info)));
}

void AudioProcessorController::UpdateGPSInfo(std::shared_ptr<const GPSInfo> info) {
  pushSignal(std::make_unique<GPSUpdateSignal>(std::move(info)));
}

void AudioProcessorController::updatePowerDetectorStatus(PowerDetectorStatus status) {
  pushSignal(std::make_unique<PowerStatusSignal>(status));
}

bool AudioProcessorController::isIdle() const {
  // True only in Idle with no signal waiting, so a caller can tell the controller has nothing left
  // to do.
  return in(StateId::Idle) && signalQueue().size() == 0;
}

uint64_t AudioProcessorController::droppedBuffers() const {
  // Counts buffers dropped while stalled, including the one that revealed the stall.
  std::lock_guard lock(flightMutex_);
  return droppedBuffers_;
}

bool AudioProcessorController::waitingForProcessor() const {
  std::lock_guard lock(flightMutex_);
  return waiting_;
}

std::string AudioProcessorController::filePath() const {
  std::lock_guard lock(mutex_);
  return filePath_;
}

std::string AudioProcessorController::readyToUploadPath() const {
  std::lock_guard lock(mutex_);
  return readyToUploadPath_;
}

// ---- States -----------------------------------------------------------------

void AudioProcessorController::go(StateId id) {
  // Listed in StateId order, since the enum value indexes this table; a new state needs its entry
  // at the matching position.
  static constexpr State kStates[] = {
      &Self::stateInitialising,
      &Self::stateConfiguring,
      &Self::stateWaitingForValidSampleRate,
      &Self::stateIdle,
      &Self::stateListening,
      &Self::statePreparingData,
      &Self::statePreparingDataWhileListening,
      &Self::stateInactive,
      &Self::stateDone,
  };
  setState(kStates[static_cast<int>(id)]);
  // stateId_ mirrors the current state for other threads, such as the NTP timer's action.
  stateId_.store(id);
}

void AudioProcessorController::unexpected(const char* prefix, int code) {
  logWithLogger<LogLevel::Error>(this, prefix, name_, " Controller) unexpected signal: ", code);
  // Any signal a state did not expect ends the controller.
  go(StateId::Done);
}

void AudioProcessorController::stateInitialising() {
  // The first state is entered by ActiveObject directly, so it records its own id.
  go(StateId::Initialising);
  logWithLogger<LogLevel::Debug>(this, "thread entry (", name_, " Controller))");
  const auto face = [this](const void* p, const char* what) {
    logWithLogger<LogLevel::Info>(this, "Audio processor ", p != nullptr ? "is" : "is not", what);
  };
  face(ntpConsumer_, " a NTP Consumer.");
  face(rawNtpConsumer_, " a Raw NTP Consumer.");
  face(gpsConsumer_, " a GPS Consumer.");
  face(gsmConsumer_, " a GSM Consumer.");
  face(identityConsumer_, " an Identity Consumer.");
  face(buffered_, " a Buffered Processor.");
  face(thriftConsumer_, " a Thrift Processor.");

  logWithLogger<LogLevel::Info>(this, "stateInitialising (", name_, " Controller) entry");
  // Needing network time, it asks for it at once and arms the timer to ask again; otherwise, with
  // device id and file path already set, it initialises before serving any signal.
  if (needsNetworkTime()) {
    onNTPRequired();
    armNTP(ntpFrequency_);
  } else if (deviceId_.load() != 0 && !filePath().empty()) {
    initialise(nullptr, nullptr);
  }
  serveState(&Self::stateInitialising, {kRefresh, kNTPUpdate, kNTPFailed, kProcessBuffer, kQuit},
             [this](StateSignal& signal) {
               switch (signal.GetCode()) {
                 case kQuit:
                   go(StateId::Done);
                   return;
                 case kNTPUpdate: {
                   auto& update = static_cast<NTPUpdateSignal&>(signal);
                   // Only the latest answer is kept; it is used once device id and file path are
                   // both known.
                   keptNtp_ = update.ntp;
                   keptRawNtp_ = update.raw;
                   if (consumesNTP()) armNTP(ntpFrequency_);
                   break;
                 }
                 case kNTPFailed:
                   logWithLogger<LogLevel::Warning>(this, "NTP failed for (", name_,
                                                    " Controller) in initialising state, "
                                                    "retrying after 30s");
                   // A failure asks again after the shorter retry delay rather than the normal
                   // frequency.
                   armNTP(kNTPRetryMillis);
                   break;
                 default:
                   break;
               }
               // Every served signal, a bare kRefresh included, ends in this check. Example: with
               // NTP needed, device id 7 and a path set, nothing happens until a kNTPUpdate stores
               // keptNtp_ or keptRawNtp_; then initialise runs and moves to Configuring.
               if (deviceId_.load() != 0 && !filePath().empty() &&
                   (keptNtp_ || keptRawNtp_ || !needsNetworkTime())) {
                 initialise(keptNtp_.get(), keptRawNtp_.get());
               }
             });
  // Identity is handed over after the state has been left, so after initialise, unless the
  // controller ended.
  if (!in(StateId::Done) && identityConsumer_ != nullptr) {
    identityConsumer_->SetIdentityInfo(identity1_, identity2_);
  }
}

// Ends either in Configuring or, on any exception, in Done with the listener told; Done is set
// before the listener hears of the failure.
void AudioProcessorController::initialise(const NTPInfo* ntp, const RawNTPInfo* raw) {
  try {
    logWithLogger<LogLevel::Debug>(this, "about to Initialise");
    requiredSampleRate_ = processor_->GetPreferredSampleRate();
    const int hz = SampleRateToHz(requiredSampleRate_);
    logWithLogger<LogLevel::Debug>(this, "Required SampleRate: ", hz);
    DumpNTP(ntp, raw);
    // A buffered processor is initialised without network time. Otherwise a processor needing none
    // gets Initialise with ntp as it is, possibly null, and one needing it gets the call for each
    // NTP interface it has, both when it has both.
    if (buffered_ != nullptr) {
      buffered_->InitialiseBuffered(this, hz);
    } else if (!needsNetworkTime()) {
      processor_->Initialise(this, hz, ntp);
    } else {
      if (ntpRequired_) {
        logWithLogger<LogLevel::Debug>(this, "about to initialise with NTP");
        processor_->Initialise(this, hz, ntp);
        logWithLogger<LogLevel::Debug>(this, "just initialised with NTP");
      }
      if (rawNtpConsumer_ != nullptr) {
        logWithLogger<LogLevel::Debug>(this, "about to initialise with Raw NTP");
        rawNtpConsumer_->InitialiseWithRawNTP(this, hz, raw);
        logWithLogger<LogLevel::Debug>(this, "just initialised with Raw NTP");
      }
    }
    processor_->SetDeviceId(deviceId_.load());
    const std::string base = filePath();
    // Data goes in base/name, finished files in base/readyToUpload/name.
    const std::string dataFolder = FileInfo::addPath(base, name_);
    const std::string readyFolder =
        FileInfo::addPath(FileInfo::addPath(base, "readyToUpload"), name_);
    {
      // readyToUploadPath_ is read from other threads through readyToUploadPath, hence the lock.
      std::lock_guard lock(mutex_);
      readyToUploadPath_ = readyFolder;
    }
    DirInfo::mkdir(dataFolder, false);
    DirInfo::mkdir(readyFolder, true);
    // Files already lying in the ready folder are reported before any new ones can be prepared.
    uploadAllFilesInFolder(readyFolder);
    processor_->SetFilePath(dataFolder);
    go(StateId::Configuring);
  } catch (const std::exception& error) {
    logWithLogger<LogLevel::Error>(this, "Initialise (", name_,
                                   " Controller): Exception: ", error.what());
    go(StateId::Done);
    if (listener_ != nullptr) listener_->onFailed(FailureParams(&error));
  } catch (...) {
    logWithLogger<LogLevel::Error>(this, "Initialise (", name_,
                                   " Controller): unexpected exception");
    go(StateId::Done);
    if (listener_ != nullptr)
      listener_->onFailed(FailureParams(std::string("unexpected exception")));
  }
}

void AudioProcessorController::stateConfiguring() {
  logWithLogger<LogLevel::Info>(this, "stateConfiguring (", name_, " Controller) entry");
  // Until the first configuration is applied, buffers do nothing and NTP and configure signals go
  // through handle; a configuration applied here moves on to Idle inside configure.
  serveState(&Self::stateConfiguring, {kNTPUpdate, kNTPFailed, kConfigure, kProcessBuffer, kQuit},
             [this](StateSignal& signal) {
               switch (signal.GetCode()) {
                 case kQuit:
                   go(StateId::Done);
                   break;
                 case kProcessBuffer:
                   break;
                 default:
                   handle(signal);
                   break;
               }
             });
}

void AudioProcessorController::stateWaitingForValidSampleRate() {
  logWithLogger<LogLevel::Info>(this, "StateWaitingForValidSampleRate (", name_,
                                " Controller) entry");
  reportStatus(GenericStatusParams({"Inactive"}));
  // A start given while no rate fitted takes effect once one does.
  const auto resume = [this] {
    if (in(StateId::Idle) && listening_) Start();
  };
  // With a resampler already in place there is nothing to wait for.
  if (resampler_) {
    logWithLogger<LogLevel::Info>(this, "Resampler already set up, moving to stateIdle");
    go(StateId::Idle);
    resume();
    return;
  }
  // A configuration stays queued for Idle rather than being lost here.
  serveState(&Self::stateWaitingForValidSampleRate,
             {kNTPUpdate, kNTPFailed, kGSMUpdate, kGPSUpdate, kThriftUpdate, kAudioUpdate, kStart,
              kStop, kProcessBuffer, kPrepareData, kPowerStatus, kQuit},
             [&](StateSignal& signal) {
               // Start and stop only record the wish in listening_; buffers, NTP, location, power
               // and message signals are served and dropped here.
               switch (signal.GetCode()) {
                 case kQuit:
                   go(StateId::Done);
                   break;
                 case kAudioUpdate:
                   // A rate that still fits nothing stays in this state; a usable one moves to
                   // Idle or, when never configured, to Configuring.
                   go(tryCreateResampler(signal));
                   resume();
                   break;
                 case kStart:
                   listening_ = true;
                   break;
                 case kStop:
                   listening_ = false;
                   break;
                 default:
                   break;
               }
             });
}

void AudioProcessorController::stateIdle() {
  logWithLogger<LogLevel::Info>(this, "stateIdle (", name_, " Controller) entry");
  // Idle status is reported only when no signal waits, so a burst of signals yields one report at
  // its end rather than one per signal.
  if (signalQueue().empty()) reportStatus(AudioProcessorIdleStatusParams(name_));
  serveState(&Self::stateIdle,
             {kRefresh, kNTPUpdate, kNTPFailed, kGSMUpdate, kGPSUpdate, kThriftUpdate, kAudioUpdate,
              kConfigure, kStart, kStop, kProcessBuffer, kPrepareData, kPowerStatus, kQuit},
             [this](StateSignal& signal) {
               const int64_t start = clock_.upTimeMillis();
               switch (signal.GetCode()) {
                 case kQuit:
                   go(StateId::Done);
                   return;
                 case kRefresh:
                 // Buffers arriving while not listening are not processed.
                 case kProcessBuffer:
                   break;
                 case kGSMUpdate:
                   passGSM(signal);
                   break;
                 case kGPSUpdate:
                   passGPS(signal);
                   break;
                 case kThriftUpdate:
                   passThrift(signal);
                   break;
                 case kAudioUpdate:
                   // A new rate rebuilds the resampler and can leave Idle for
                   // WaitingForValidSampleRate.
                   go(tryCreateResampler(signal));
                   break;
                 case kStart:
                   // The processor starts before the state changes, and listening_ remembers the
                   // wish for a later reconfiguration or reactivation.
                   processor_->Start();
                   go(StateId::Listening);
                   listening_ = true;
                   break;
                 case kStop:
                   // Already stopped; only the wish is cleared so a later reconfiguration does not
                   // restart listening.
                   listening_ = false;
                   break;
                 case kPrepareData:
                   go(StateId::PreparingData);
                   break;
                 case kPowerStatus:
                   logWithLogger<LogLevel::Info>(this, "stateIdle (", name_,
                                                 " Controller) PowerDetectorStatus update");
                   handlePowerDetectorStatus(static_cast<PowerStatusSignal&>(signal).status);
                   break;
                 default:
                   handle(signal);
                   break;
               }
               if (in(StateId::Idle) && signalQueue().empty()) {
                 logWithLogger<LogLevel::Info>(this, "stateIdle  sending status (", name_,
                                               " Controller) entry");
                 reportStatus(AudioProcessorIdleStatusParams(name_));
               }
               profile(stateProfiler_, name_ + "_stateIdle", start);
             });
}

void AudioProcessorController::stateListening() {
  logWithLogger<LogLevel::Info>(this, "stateListening (", name_, " Controller) entry");
  {
    const ProcessingCompleteParams complete;
    // Entry sends the listener a ProcessingCompleteParams event.
    if (listener_ != nullptr) listener_->onProcessorEvent(this, &complete);
  }
  serveState(&Self::stateListening,
             {kNTPUpdate, kNTPFailed, kGSMUpdate, kGPSUpdate, kThriftUpdate, kConfigure, kStart,
              kStop, kProcessBuffer, kPrepareData, kPowerStatus, kQuit},
             [this](StateSignal& signal) {
               const int64_t start = clock_.upTimeMillis();
               switch (signal.GetCode()) {
                 case kQuit:
                   go(StateId::Done);
                   return;
                 case kGSMUpdate:
                   passGSM(signal);
                   break;
                 case kGPSUpdate:
                   passGPS(signal);
                   break;
                 case kThriftUpdate:
                   passThrift(signal);
                   break;
                 case kStart:
                   // A repeated start is ignored.
                   break;
                 case kStop:
                   logWithLogger<LogLevel::Info>(this, "stateListening (", name_,
                                                 " Controller) stop() signal");
                   // The processor is stopped before the state returns to Idle.
                   processor_->Stop();
                   listening_ = false;
                   go(StateId::Idle);
                   break;
                 case kProcessBuffer:
                   processBuffer(signal);
                   break;
                 case kPrepareData:
                   go(StateId::PreparingDataWhileListening);
                   break;
                 case kPowerStatus:
                   logWithLogger<LogLevel::Info>(this, "stateListening (", name_,
                                                 " Controller) New PowerDetector update");
                   handlePowerDetectorStatus(static_cast<PowerStatusSignal&>(signal).status);
                   break;
                 default:
                   handle(signal);
                   break;
               }
               profile(stateProfiler_, name_ + "_stateListening", start);
             });
}

void AudioProcessorController::statePreparingData() { preparing(false); }

void AudioProcessorController::statePreparingDataWhileListening() { preparing(true); }

// Prepares data once, with network time when the processor needs it, and returns to the state it
// came from; whileListening picks that state, the log text, the signals served and whether buffers
// keep being processed.
void AudioProcessorController::preparing(bool whileListening) {
  const char* prefix =
      whileListening ? "statePreparingDataWhileListening (" : "statePreparingData (";
  const StateId back = whileListening ? StateId::Listening : StateId::Idle;
  const State self =
      whileListening ? &Self::statePreparingDataWhileListening : &Self::statePreparingData;
  const std::string label =
      name_ + (whileListening ? "_statePreparingDataWhileListening" : "_statePreparingData");
  logWithLogger<LogLevel::Info>(this, prefix, name_, " Controller) entry");
  const auto failed = [&](const std::exception& error) {
    const std::string text =
        std::string(prefix) + name_ + " Controller): exception: " + error.what();
    logWithLogger<LogLevel::Error>(this, text);
    go(StateId::Done);
    if (listener_ != nullptr) listener_->onFailed(FailureParams(text));
  };
  // Not listening, buffers wait for the state after this one (a start
  // queued meanwhile has them decoded); they wait on copies, so that the
  // recorder's buffers stay free while the network time is awaited.
  struct Hold {
    // However preparing returns, after an exception or a quit too, holding is switched off again
    // if this call switched it on.
    Self* self;
    bool on = false;
    ~Hold() {
      if (on) self->holdBuffers(false);
    }
  } hold{this};
  try {
    // Without a need for network time the result is ready at once and no signal is served.
    if (!needsNetworkTime()) {
      reportPrepared(std::unique_ptr<IProcessorEventParams>(processor_->PrepareData(nullptr)));
      go(back);
      return;
    }
    // Holding is only needed when not listening; while listening, buffers keep flowing to the
    // processor.
    if (!whileListening) {
      hold.on = true;
      holdBuffers(true);
    }
    // The request is sent and the timer armed so it is asked again if no answer comes.
    onNTPRequired();
    armNTP(ntpFrequency_);
  } catch (const std::exception& error) {
    failed(error);
    return;
  }
  const auto handler = [&](StateSignal& signal) {
    const int64_t start = clock_.upTimeMillis();
    try {
      switch (signal.GetCode()) {
        case kQuit:
          go(StateId::Done);
          return;
        case kNTPUpdate: {
          auto& update = static_cast<NTPUpdateSignal&>(signal);
          logWithLogger<LogLevel::Debug>(this, "about to Prepare Data");
          DumpNTP(update.ntp.get(), update.raw.get());
          std::unique_ptr<IProcessorEventParams> result;
          // A raw NTP consumer prepares with the raw answer, every other processor with the plain
          // one.
          if (rawNtpConsumer_ == nullptr) {
            logWithLogger<LogLevel::Debug>(this, "about to prepare data with NTP");
            result.reset(processor_->PrepareData(update.ntp.get()));
            logWithLogger<LogLevel::Debug>(this, "just prepared data with NTP");
          } else {
            logWithLogger<LogLevel::Debug>(this, "about to prepare data with Raw NTP");
            result.reset(rawNtpConsumer_->PrepareDataWithRawNTP(update.raw.get()));
            logWithLogger<LogLevel::Debug>(this, "just prepared data with Raw NTP");
          }
          // reportPrepared moves the prepared files into the ready folder before the listener sees
          // them.
          reportPrepared(std::move(result));
          if (consumesNTP()) armNTP(ntpFrequency_);
          go(back);
          break;
        }
        case kNTPFailed: {
          logWithLogger<LogLevel::Warning>(
              this, "NTP failed for (", name_,
              whileListening
                  ? " Controller), going back to listening state and sending empty file list"
                  : " Controller), going back to idle state and sending empty file list");
          // An empty file list still answers the request, so the listener is not left waiting.
          const CheckedFilePreparedEventParams empty;
          if (listener_ != nullptr) listener_->onProcessorEvent(this, &empty);
          go(back);
          // Back in Idle the frequency is re-read from the configuration; while listening the
          // current value is reused.
          if (consumesNTP()) armNTP(whileListening ? ntpFrequency_ : getNTPFrequency());
          break;
        }
        case kProcessBuffer:
          processBuffer(signal);
          break;
        case kPowerStatus:
          logWithLogger<LogLevel::Info>(this, "StatePreparingDataWhileListening (", name_,
                                        " Controller) New PowerDetector update");
          handlePowerDetectorStatus(static_cast<PowerStatusSignal&>(signal).status);
          break;
        default:
          unexpected(prefix, signal.GetCode());
          break;
      }
    } catch (const std::exception& error) {
      failed(error);
      return;
    }
    // Only a signal handled without an exception is profiled.
    profile(stateProfiler_, label, start);
  };
  // Only the listening variant serves buffers and power updates; in the other they stay queued,
  // held as copies.
  if (whileListening) {
    serveState(self, {kNTPUpdate, kNTPFailed, kProcessBuffer, kPowerStatus, kQuit}, handler);
  } else {
    serveState(self, {kNTPUpdate, kNTPFailed, kQuit}, handler);
  }
}

// Left only by a configuration that enables the module, which configure moves to Idle, or by quit;
// start and stop only keep listening_ current so the reactivated module resumes as last asked.
void AudioProcessorController::stateInactive() {
  logWithLogger<LogLevel::Info>(this, "stateInactive (", name_, " Controller) entry");
  reportStatus(GenericStatusParams({"Inactive"}));
  serveState(&Self::stateInactive,
             {kNTPUpdate, kNTPFailed, kGSMUpdate, kGPSUpdate, kThriftUpdate, kConfigure, kStart,
              kStop, kProcessBuffer, kPrepareData, kPowerStatus, kQuit},
             [this](StateSignal& signal) {
               const int64_t start = clock_.upTimeMillis();
               switch (signal.GetCode()) {
                 case kQuit:
                   go(StateId::Done);
                   return;
                 case kNTPUpdate:
                 case kNTPFailed:
                 case kConfigure:
                   // NTP answers still reach the processor and configurations are still compared
                   // and stored.
                   handle(signal);
                   break;
                 case kStart:
                   listening_ = true;
                   break;
                 case kStop:
                   listening_ = false;
                   break;
                 default:
                   break;
               }
               profile(stateProfiler_, name_ + "_stateInactive", start);
             });
}

// ---- Audio path -------------------------------------------------------------

AudioProcessorController::StateId AudioProcessorController::tryCreateResampler(
    StateSignal& signal) {
  auto* update = dynamic_cast<AudioUpdateSignal*>(&signal);
  // Any other signal type leaves the state unchanged.
  if (update == nullptr) {
    logWithLogger<LogLevel::Debug>(this, "Invalid audio update signal, leaving state as is");
    return stateId_.load();
  }
  // A buffer count is 16 bits wide: longer frames could never be filled.
  inputFrames_ = std::min(update->frames, 65535u);
  // frames_ starts as the input length and createResampler rescales it to the output length: 160
  // frames at 8000 Hz with 24000 Hz required give inputFrames_ 160 and frames_ 480.
  frames_ = inputFrames_;
  sampleRate_ = update->rate;
  resampler_ = audioprocessorcontroller::createResampler(sampleRate_, requiredSampleRate_, frames_);
  logWithLogger<LogLevel::Info>(
      this,
      "Resampler required SampleRate: ", Resampler::ConvertSampleRateToString(requiredSampleRate_),
      ", sample rate: ", Resampler::ConvertSampleRateToString(sampleRate_),
      ", buffer frames: ", frames_);
  // resampler_ is now null, so processBuffer drops buffers until a usable rate comes.
  if (!resampler_) {
    logWithLogger<LogLevel::Debug>(this, "Cannot create resampler for sample rate: ",
                                   Resampler::ConvertSampleRateToString(sampleRate_),
                                   "with required sample rate",
                                   Resampler::ConvertSampleRateToString(requiredSampleRate_),
                                   ", waiting for other audio frequency");
    return StateId::WaitingForValidSampleRate;
  }
  // Each rotating buffer is sized to the output length and zero-filled.
  for (auto& buffer : buffers_) buffer.assign(frames_, 0);
  // Not yet configured, the controller must still pass through Configuring.
  return configuration_ ? StateId::Idle : StateId::Configuring;
}

// Resamples one lent buffer into the next rotating buffer and hands that to the processor; the
// lent samples are read only during this call.
void AudioProcessorController::processBuffer(StateSignal& signal) {
  auto& buffer = static_cast<ProcessBufferSignal&>(signal);
  if (!resampler_ || buffer.samples == nullptr) {
    logWithLogger<LogLevel::Debug>(this, "No audio parameters yet: buffer dropped");
    return;
  }
  unsigned short count = buffer.count;
  // Truncation keeps the resampled output within frames_, the size of each rotating buffer.
  if (count > inputFrames_) {
    logWithLogger<LogLevel::Warning>(this, "Buffer of ", count, " samples cut to ", inputFrames_);
    count = static_cast<unsigned short>(inputFrames_);
  }
  // Blocks until a rotating buffer is free, or drops this one when the processor has stalled or
  // the controller is stopping.
  if (!awaitFreeBuffer()) return;
  std::vector<short>& target = buffers_[bufferIndex_];
  const unsigned short n = resampler_->ResampleBuffer(buffer.samples, count, target.data());
  {
    // Counted before the processor sees it: it may finish it at once.
    std::lock_guard lock(flightMutex_);
    // Never above the number of rotating buffers.
    buffersInFlight_ = std::min(buffersInFlight_ + 1, static_cast<int>(buffers_.size()));
  }
  if (buffered_ != nullptr) {
    buffered_->ProcessBufferWithTimes(target.data(), n, buffer.steadyTime, buffer.systemTime);
  } else {
    processor_->ProcessBuffer(target.data(), n, buffer.steadyTime);
  }
  // Cycles 0, 1, 2.
  bufferIndex_ = static_cast<int16_t>((bufferIndex_ + 1) % 3);
}

// Returns true when a rotating buffer may be written. Example with three buffers all in flight: a
// finish that brings the count to kResumeInFlight wakes the wait early; if the limit expires with
// two in flight, one is free and used; with three still in flight, stalled_ is set and this and
// later buffers are dropped until bufferFinished clears it.
bool AudioProcessorController::awaitFreeBuffer() {
  const int rotating = static_cast<int>(buffers_.size());
  std::unique_lock lock(flightMutex_);
  // While stalled nothing waits: every buffer is dropped and counted for the message
  // bufferFinished logs on resume.
  if (stalled_) {
    ++droppedBuffers_;
    ++stallDrops_;
    return false;
  }
  // A processor that never reports its buffers (one that decodes inside
  // ProcessBuffer, say) cannot be waited for.
  if (!reportsBuffers_ || buffersInFlight_ < rotating) return true;
  // Behind: waits until two buffers are free, so that this thread and the
  // processor's worker wake each other once per two buffers. When the stall
  // limit passes with only one finished, that one is used; with none, the
  // processor has stalled.
  const auto deadline = clock_.steadyNow() + stallLimit_;
  waiting_ = true;
  // The deadline is checked in the loop too, because a wait can wake early or spuriously.
  while (buffersInFlight_ > kResumeInFlight && !stopWaiting_ && clock_.steadyNow() < deadline) {
    clock_.waitUntil(flightCv_, lock, deadline);
  }
  waiting_ = false;
  if (buffersInFlight_ < rotating) return true;
  // A stop request drops the buffer without declaring a stall.
  if (stopWaiting_) return false;
  stalled_ = true;
  ++droppedBuffers_;
  // The buffer that revealed the stall is the first one counted.
  stallDrops_ = 1;
  // The log is written after unlocking so bufferFinished is not kept waiting on it.
  lock.unlock();
  logWithLogger<LogLevel::Warning>(this, name_, " has finished no buffer for ",
                                   stallLimit_.count(),
                                   " ms: its buffers are dropped until it does");
  return false;
}

// Permanent: from then on awaitFreeBuffer never waits and drops a buffer whenever all are in
// flight.
void AudioProcessorController::stopWaitingForProcessor() {
  std::lock_guard lock(flightMutex_);
  stopWaiting_ = true;
  flightCv_.notify_all();
}

// Called for each buffer the processor finished or dropped: it frees one slot, lets
// awaitFreeBuffer wait from then on, and ends a stall.
void AudioProcessorController::bufferFinished() {
  bool resumed = false;
  bool wake = false;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(flightMutex_);
    // Guarded so an extra report cannot drive the count below zero.
    if (buffersInFlight_ > 0) --buffersInFlight_;
    // From the first report on, awaitFreeBuffer trusts the count and waits when all buffers are in
    // flight.
    reportsBuffers_ = true;
    resumed = stalled_;
    stalled_ = false;
    dropped = stallDrops_;
    stallDrops_ = 0;
    // Only a finish that ends the controller's wait wakes it.
    wake = waiting_ && buffersInFlight_ <= kResumeInFlight;
  }
  // After the unlock: the controller's thread, woken, takes the mutex at once.
  if (wake) flightCv_.notify_all();
  if (resumed) {
    logWithLogger<LogLevel::Warning>(this, name_, " finishes buffers again; ", dropped,
                                     " buffers were dropped meanwhile");
  }
}

void AudioProcessorController::passThrift(StateSignal& signal) {
  // Messages reach only a processor with IThriftConsumer; others drop them.
  if (thriftConsumer_ == nullptr) return;
  auto& update = static_cast<ThriftUpdateSignal&>(signal);
  thriftConsumer_->onReceive(update.sender, update.params);
}

void AudioProcessorController::passGSM(StateSignal& signal) {
  if (gsmConsumer_ != nullptr)
    gsmConsumer_->updateGSMInfo(static_cast<GSMUpdateSignal&>(signal).info.get());
}

void AudioProcessorController::passGPS(StateSignal& signal) {
  if (gpsConsumer_ != nullptr)
    gpsConsumer_->updateGPSInfo(static_cast<GPSUpdateSignal&>(signal).info.get());
}

void AudioProcessorController::reportStatus(const IProcessorStatusParams& params) {
  if (listener_ != nullptr) listener_->onProcessorStatusChanged(this, &params);
}

// A null result, or one that corrects to null, reaches nobody.
void AudioProcessorController::reportPrepared(std::unique_ptr<IProcessorEventParams> result) {
  if (!result) return;
  const std::unique_ptr<IProcessorEventParams> corrected = CorrectReceivedEventParams(result.get());
  if (corrected && listener_ != nullptr) listener_->onProcessorEvent(this, corrected.get());
}

// ---- Configuration ----------------------------------------------------------

void AudioProcessorController::handle(StateSignal& signal) {
  // Shared by the states for the three codes whose handling does not depend on the state; any
  // other code is ignored.
  switch (signal.GetCode()) {
    case kNTPUpdate:
      handleNTPUpdate(signal);
      break;
    case kConfigure:
      handleConfigure(signal);
      break;
    case kNTPFailed:
      handleNTPFailed();
      break;
    default:
      break;
  }
}

void AudioProcessorController::handleConfigure(StateSignal& signal) {
  auto* signalled = dynamic_cast<ConfigureSignal*>(&signal);
  // Only a ConfigureSignal may carry kConfigure; anything else throws out of the state.
  if (signalled == nullptr) throw std::runtime_error("WTF: invalid config signal");
  // Example: with {a:1} stored, a map {a:1} is unchanged and stops here, while {a:2} or {b:1} goes
  // on.
  if (!signalled->map || !IsConfigurationDifferent(*signalled->map)) {
    logWithLogger<LogLevel::Info>(this, "New Configuration ignored: no changes");
    // Every map arrives twice: the repeat must not leave a disabled
    // processor running.
    if (signalled->map && IsProcessorEnabled(*signalled->map) == Enabled::kDisabled) deactivate();
    return;
  }
  // A map arriving while another waits for network time replaces its parameters without merging,
  // so the newer one wins.
  if (!pending_) {
    pending_ = std::make_unique<ConfigurationProcess>(*this, std::move(signalled->map));
  } else {
    pending_->parameters = std::move(signalled->map);
  }
  // Disabling needs no network time, and a processor needing none is ready at once; both cases are
  // applied now.
  if (IsProcessorEnabled(*pending_->parameters) == Enabled::kDisabled || pending_->isReady()) {
    std::unique_ptr<ConfigurationProcess> process = std::move(pending_);
    configure(*process);
    return;
  }
  logWithLogger<LogLevel::Debug>(this, "Request NTP for config change");
  // The configuration is applied when the next NTP update arrives, in handleNTPUpdate.
  if (pending_->NTPRequired()) onNTPRequired();
}

void AudioProcessorController::handleNTPUpdate(StateSignal& signal) {
  auto* update = dynamic_cast<NTPUpdateSignal*>(&signal);
  if (update == nullptr) throw std::runtime_error("WTF: invalid signal");
  // With no configuration waiting, the answer is a periodic time update: raw NTP consumers get the
  // raw form, otherwise plain NTP consumers get the plain one.
  if (!pending_) {
    logWithLogger<LogLevel::Debug>(this, "about to Update NTP");
    DumpNTP(update->ntp.get(), update->raw.get());
    if (rawNtpConsumer_ != nullptr) {
      rawNtpConsumer_->updateRawNTPInfo(update->raw.get());
    } else if (ntpConsumer_ != nullptr) {
      ntpConsumer_->updateNTPInfo(update->ntp.get());
    }
    // While Inactive the timer is not rearmed, so requests stop until reactivation.
    if (!in(StateId::Inactive) && consumesNTP()) armNTP(ntpFrequency_);
    return;
  }
  std::unique_ptr<ConfigurationProcess> process = std::move(pending_);
  process->ntp = update->ntp;
  process->rawNtp = update->raw;
  // An update that still leaves a requirement unmet drops the configuration.
  if (IsProcessorEnabled(*process->parameters) == Enabled::kDisabled || process->isReady()) {
    configure(*process);
  }
}

void AudioProcessorController::handleNTPFailed() {
  // A waiting configuration stays pending either way; only the retry delay differs.
  if (in(StateId::Configuring)) {
    logWithLogger<LogLevel::Warning>(this, "NTP failed for (", name_,
                                     " Controller) in first configuring state, retrying after 30s");
    armNTP(kNTPRetryMillis);
    return;
  }
  logWithLogger<LogLevel::Warning>(this, "NTP Failed for (", name_, " Controller)");
  // Outside Configuring the next request waits the configured frequency.
  if (consumesNTP()) armNTP(getNTPFrequency());
}

void AudioProcessorController::configure(ConfigurationProcess& process) {
  const Enabled enabled = IsProcessorEnabled(*process.parameters);
  // Only a disabling configuration may be applied without its network time.
  if (enabled != Enabled::kDisabled && !process.isReady()) return;
  // Stored even when disabling, so a repeated disabling map compares as unchanged and takes the
  // short path in handleConfigure.
  storeConfiguration(*process.parameters);
  // Only an explicit kEnabled wakes an inactive module; any other non-disabled value leaves it
  // Inactive while the processor is still configured below.
  if (enabled == Enabled::kEnabled && in(StateId::Inactive)) {
    logWithLogger<LogLevel::Info>(this, "Re-activating module: meta-enabled set to true");
    go(StateId::Idle);
  }
  if (enabled == Enabled::kDisabled) {
    deactivate();
    return;
  }
  const bool listeningNow = in(StateId::Listening);
  // The processor receives the whole stored configuration without its meta keys, not just the
  // changed keys.
  const std::unique_ptr<ConfigurationMap> filtered = FilterConfigurationParameters();
  const ConfigurationParameters* parameters = &filtered->parameters();
  if (buffered_ != nullptr) {
    logWithLogger<LogLevel::Debug>(this, "Configuring");
    buffered_->ConfigureBuffered(parameters);
  } else if (ntpConsumer_ != nullptr || rawNtpConsumer_ != nullptr) {
    // raw means the processor takes only raw NTP.
    const bool raw = ntpConsumer_ == nullptr;
    // A processor that needs network time is stopped around reconfiguration while listening and
    // restarted after it.
    const bool stopAround = listeningNow && (raw || ntpRequired_);
    if (stopAround) {
      logWithLogger<LogLevel::Debug>(this, "Sending pre-configuration stop() signal");
      processor_->Stop();
    }
    logWithLogger<LogLevel::Debug>(this, "Configuring");
    if (raw) {
      rawNtpConsumer_->ConfigureWithRawNTP(parameters, process.rawNtp.get());
    } else {
      processor_->Configure(parameters, process.ntp.get());
    }
    if (stopAround) {
      logWithLogger<LogLevel::Debug>(this, "Sending post-configuration start() signal");
      processor_->Start();
    }
  } else {
    logWithLogger<LogLevel::Debug>(this, "Configuring");
    processor_->Configure(parameters, nullptr);
  }
  // The frequency may have changed with this configuration.
  if (consumesNTP()) {
    ntpFrequency_ = getNTPFrequency();
    armNTP(ntpFrequency_);
  }
  // The first configuration moves Configuring to Idle and a reactivated module is already Idle;
  // either way a start asked for earlier is queued again. Listening stays Listening.
  if (in(StateId::Configuring) || in(StateId::Idle)) {
    go(StateId::Idle);
    if (listening_) Start();
  }
}

void AudioProcessorController::deactivate() {
  if (!in(StateId::Inactive)) {
    logWithLogger<LogLevel::Warning>(this, "Stopping and deactivating module");
    // The processor is stopped only if it was listening.
    if (in(StateId::Listening)) processor_->Stop();
  }
  go(StateId::Inactive);
}

void AudioProcessorController::storeConfiguration(const ConfigurationMap& parameters) {
  // Merges: keys absent from parameters keep their stored values, and a key is written only when
  // new or changed.
  if (!configuration_) configuration_ = std::make_unique<ConfigurationMap>();
  for (const auto& [key, value] : parameters) {
    auto it = configuration_->find(key);
    if (it == configuration_->end() || (*it->second != value)) configuration_->set(key, value);
  }
}

bool AudioProcessorController::IsConfigurationDifferent(const ConfigurationMap& map) const {
  // Before anything is stored every map differs, the empty one included; afterwards an empty map
  // counts as unchanged.
  if (!configuration_) return true;
  if (map.empty()) return false;
  for (const auto& [key, value] : map) {
    auto it = configuration_->find(key);
    if (it == configuration_->end() || (*it->second != value)) return true;
  }
  return false;
}

controllersettings::Enabled AudioProcessorController::IsProcessorEnabled(
    const ConfigurationMap& map) const {
  return controllersettings::enabledSetting(map, name_);
}

std::unique_ptr<ConfigurationMap> AudioProcessorController::FilterConfigurationParameters() const {
  if (!configuration_) return std::make_unique<ConfigurationMap>();
  return controllersettings::withoutMetaKeys(*configuration_, this, name_);
}

int64_t AudioProcessorController::readPeriod(const char* function, const std::string& suffix,
                                             int64_t& period) {
  // period keeps its current value unless a positive int or long long is found under this
  // processor's suffix; the result is both stored in period and returned.
  if (!configuration_) return period;
  const IConfigurationParameter* value = controllersettings::lookUp(*configuration_, name_, suffix);
  if (value == nullptr) return period;
  std::optional<long long> millis;
  if (const auto* i = dynamic_cast<const ConfigurationParameter<int>*>(value)) millis = i->value;
  if (const auto* l = dynamic_cast<const ConfigurationParameter<long long>*>(value)) {
    millis = l->value;
  }
  const std::string key = name_ + suffix;
  // Zero, negative or other-typed values are logged and ignored.
  if (millis && *millis > 0) {
    period = *millis;
    logWithLogger<LogLevel::Info>(this, function, " (", name_, " Controller) ", key,
                                  ", frequency set to: ", period, "msecs");
  } else {
    logWithLogger<LogLevel::Warning>(this, function, " (", name_, " Controller) ", key,
                                     " is not of type ConfigurationParameter<int>");
  }
  return period;
}

int64_t AudioProcessorController::getNTPFrequency() {
  return readPeriod("getNTPFrequency", "_meta_NTPfrequency", ntpFrequency_);
}

int64_t AudioProcessorController::getPowerDetectorUpdateFrequency() {
  return readPeriod("getPowerDetectorUpdateFrequency", "_meta_PowerDetectorUpdateFrequency",
                    powerDetectorFrequency_);
}

void AudioProcessorController::handlePowerDetectorStatus(PowerDetectorStatus status) {
  // Without the interface the status is neither stored nor repeated.
  if (powerConsumer_ == nullptr) {
    logWithLogger<LogLevel::Debug>(this, "AudioProcessor is not a power detector consumer.");
    return;
  }
  // The status goes on, is kept as the latest one, and onPowerTimer is scheduled to queue it again
  // after the configured period, so the latest status is redelivered every period.
  powerConsumer_->UpdatePowerDetectorStatus(status);
  {
    std::lock_guard lock(mutex_);
    // Read by Start and onPowerTimer from other threads.
    powerStatus_ = status;
  }
  powerDetectorFrequency_ = getPowerDetectorUpdateFrequency();
  powerTimer_->DoEventAfter(std::chrono::milliseconds(powerDetectorFrequency_));
}

void AudioProcessorController::DumpNTP(const NTPInfo* ntp, const RawNTPInfo* raw) {
  // Only the forms the processor can take are logged.
  if (ntpConsumer_ != nullptr) {
    if (ntp != nullptr) {
      logWithLogger<LogLevel::Debug>(
          this, "providing ntp: mElaspedRealTime: ", ntp->elapsedRealTime,
          ", mTransmitTimeStamp: ", ntp->transmitTimestamp,
          ", mRoundTripDelay: ", ntp->roundTripDelay, ", mDrift: ", ntp->drift);
    } else {
      logWithLogger<LogLevel::Debug>(this, "providing ntp: null");
    }
  }
  if (rawNtpConsumer_ != nullptr) {
    if (raw != nullptr) {
      logWithLogger<LogLevel::Debug>(this, "providing raw ntp: ", raw->Dump());
    } else {
      logWithLogger<LogLevel::Debug>(this, "providing raw ntp: null");
    }
  }
}

void AudioProcessorController::armNTP(int64_t millis) {
  if (consumesNTP()) ntpTimer_->DoEventAfter(std::chrono::milliseconds(millis));
}

// Runs from the timer, so the state is read through stateId_; an inactive or ended controller asks
// nothing. The answer comes back through UpdateNTPInfo or NTPFailed.
void AudioProcessorController::onNTPTimer() {
  const StateId state = stateId_.load();
  if (state == StateId::Inactive || state == StateId::Done || listener_ == nullptr) return;
  const GenericStatusParams status({name_ + "::onNTPRequired"});
  listener_->onProcessorStatusChanged(this, &status);
  listener_->onNTPRequired();
}

void AudioProcessorController::onPowerTimer() {
  std::optional<PowerDetectorStatus> status;
  {
    std::lock_guard lock(mutex_);
    status = powerStatus_;
  }
  // Re-queues the latest status so the processor hears it again.
  if (status) pushSignal(std::make_unique<PowerStatusSignal>(*status));
}

// ---- Prepared files ---------------------------------------------------------

std::unique_ptr<IProcessorEventParams> AudioProcessorController::CorrectReceivedEventParams(
    const IProcessorEventParams* params) {
  if (params == nullptr) return nullptr;
  std::unique_ptr<IProcessorEventParams> result;
  // A plain file list becomes checked paths with empty checksums so both kinds take the same path
  // below.
  if (const auto* prepared = FilePreparedEventParams::Cast(params)) {
    logWithLogger<LogLevel::Warning>(
        this, "Received FilePreparedEventParams from processor: converting...");
    auto checked = std::make_unique<CheckedFilePreparedEventParams>();
    for (const std::string& path : prepared->getFilePaths()) {
      logWithLogger<LogLevel::Info>(this, "AudioProcessorController prepareData for path :=> ",
                                    path);
      checked->AddCheckedFilePath(path, {});
    }
    result = std::move(checked);
  } else {
    // Any other event is cloned unchanged; the caller owns the result.
    result.reset(params->clone());
  }
  if (const auto* checked = CheckedFilePreparedEventParams::Cast(result.get())) {
    std::vector<CheckedFilePreparedEventParams::CheckedPath> kept;
    // Each file is moved to the ready folder; one that cannot be moved is left out of the event,
    // and the kept paths name the new location.
    for (const auto& [path, check] : checked->getCheckedFilePaths()) {
      std::string target = moveToReadyForUploadDir(path);
      if (target.empty()) continue;
      if (!check.empty()) {
        logWithLogger<LogLevel::Debug>(
            this, "Checksum passed with file: ", std::string(check.begin(), check.end()));
      }
      kept.emplace_back(std::move(target), check);
    }
    result = std::make_unique<CheckedFilePreparedEventParams>(std::move(kept));
  }
  return result;
}

// Returns the new path, or an empty string on failure.
std::string AudioProcessorController::moveToReadyForUploadDir(const std::string& path) {
  const std::string folder = readyToUploadPath();
  const FileInfo file(path);
  const std::string target = folder + "/" + file.filename();
  // An empty folder means initialise has not set it yet.
  if (folder.empty() || file.filename().empty()) {
    logWithLogger<LogLevel::Error>(this, "(AudioProcessorController) Failed to move file ", path,
                                   "to ", target, ": error ", EINVAL);
    return std::string();
  }
  if (target == path) return target;  // already in place: never delete it
  // An existing file of the same name is removed first so the new one takes its place.
  if (pathExists(target)) {
    logWithLogger<LogLevel::Warning>(this, "(AudioProcessorController) Replace existing file ",
                                     target);
    std::remove(target.c_str());
  }
  int error = 0;
  if (!audioprocessorcontroller::moveFile(path, target, error)) {
    logWithLogger<LogLevel::Error>(this, "(AudioProcessorController) Failed to move file ", path,
                                   "to ", target, ": error ", error);
    return std::string();
  }
  logWithLogger<LogLevel::Debug>(this, "(AudioProcessorController) Successfully  moved file from ",
                                 path, " to ", target);
  // After a file moves, its checksum side file follows; a side file brings none along, which ends
  // the recursion. The side file's new path is not returned.
  if (file.suffix() != "md5") {
    const std::string side = file.path() + file.longBasename() + ".md5";
    if (pathExists(side)) moveToReadyForUploadDir(side);
  }
  return target;
}

void AudioProcessorController::uploadAllFilesInFolder(const std::string& folder) {
  std::vector<CheckedFilePreparedEventParams::CheckedPath> waiting;
  // Files come ordered by modification time.
  for (std::string& path : DirInfo(folder).list(DirInfo::kFiles, DirInfo::byModificationTime)) {
    // Side files travel with their file; hidden names are half-written.
    if (FileInfo(path).suffix() == "md5" || FileInfo::isHiddenOrTemporary(path)) continue;
    logWithLogger<LogLevel::Info>(
        this, "AudioProcessorController found file prepared for upload: ", path);
    waiting.emplace_back(std::move(path), std::vector<unsigned char>());
  }
  // The listener is called directly: these files already lie in the ready folder and need no move.
  if (waiting.empty() || listener_ == nullptr) return;
  const CheckedFilePreparedEventParams event(std::move(waiting));
  listener_->onProcessorEvent(this, &event);
}

// ---- The processor's side ---------------------------------------------------

void AudioProcessorController::profile(Profiler& profiler, const std::string& label,
                                       int64_t startMillis) {
  const int64_t now = clock_.upTimeMillis();
  int64_t total = 0;
  int64_t elapsed = 0;
  {
    std::lock_guard lock(profiler.mutex);
    profiler.total += now - startMillis;
    elapsed = now - profiler.lastReport;
    if (elapsed <= 60000) return;
    total = profiler.total;
    profiler.total = 0;
    profiler.lastReport = now;
  }
  logWithLogger<LogLevel::Info>(this, "PROFILER FOR ", label, ": ", total, "ms/", elapsed,
                                "ms, i.e. ", static_cast<float>(total * 100.0 / elapsed),
                                "% thread usage");
}

void AudioProcessorController::onProcessorEvent(const INamedObject*,
                                                const IProcessorEventParams* params) {
  // A completion event frees a rotating buffer, then is forwarded like any other event.
  if (ProcessingCompleteParams::Cast(params) != nullptr) bufferFinished();
  const int64_t start = clock_.upTimeMillis();
  const std::unique_ptr<IProcessorEventParams> corrected = CorrectReceivedEventParams(params);
  if (corrected && listener_ != nullptr) listener_->onProcessorEvent(this, corrected.get());
  profile(listenerProfiler_, "Listener_onProcessorEvent", start);
}

void AudioProcessorController::onProcessorStatusChanged(const INamedObject*,
                                                        const IProcessorStatusParams* params) {
  const int64_t start = clock_.upTimeMillis();
  if (listener_ != nullptr) listener_->onProcessorStatusChanged(this, params);
  profile(listenerProfiler_, "Listener_onStatusChanged", start);
}

void AudioProcessorController::onLogEvent(const INamedObject*, const LogParams* params) {
  const int64_t start = clock_.upTimeMillis();
  Logger::getInstance()->Log(name_, params);
  profile(listenerProfiler_, "Listener_LogEvent", start);
}

void AudioProcessorController::onLog(std::string, const LogParams* params) {
  const int64_t start = clock_.upTimeMillis();
  Logger::getInstance()->Log(name_, params);
  profile(listenerProfiler_, "Listener_Log", start);
}

void AudioProcessorController::onNTPRequired() {
  const int64_t start = clock_.upTimeMillis();
  if (listener_ != nullptr) listener_->onNTPRequired();
  profile(listenerProfiler_, "Listener_onNTP", start);
}

void AudioProcessorController::onFailed(const FailureParams& failure) {
  if (listener_ != nullptr) listener_->onFailed(failure);
}

void AudioProcessorController::onDecodersBuilt(const INamedObject*,
                                               const DecoderBuildReport& report) {
  if (listener_ != nullptr) listener_->onDecodersBuilt(name_, report);
}

// A dropped buffer frees its slot just as a finished one does.
void AudioProcessorController::onAudioDropped(const INamedObject*) { bufferFinished(); }

void AudioProcessorController::onProcessorEnded(const INamedObject*,
                                                const FailureParams& failure) {
  logWithLogger<LogLevel::Error>(this, "thread entry (", name_,
                                 " Controller): processor died: ", failure.GetDescription());
  {
    std::lock_guard lock(mutex_);
    // Only the first failure is kept.
    if (!processorFailure_) {
      processorFailure_ = std::make_unique<FailureParams>(failure.GetDescription());
    }
  }
  // The controller ends after what is queued before (without waiting for
  // the processor any more); its thread then reports the failure.
  stopWaitingForProcessor();
  quit();
}

security::IDataSigner* AudioProcessorController::signer() const {
  // Null without a listener.
  return listener_ != nullptr ? listener_->signer() : nullptr;
}

// The controller registers itself, not the given consumer, so messages arrive through onReceive
// and the queue; the type is remembered for unregistering in the destructor.
void AudioProcessorController::registerListener(int typeId, IThriftConsumer*) {
  if (messenger_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    registrations_.insert(typeId);
  }
  messenger_->registerListener(typeId, this);
}

void AudioProcessorController::sendMessage(const std::string& senderName,
                                           std::unique_ptr<ThriftParams> params) {
  const int64_t start = clock_.upTimeMillis();
  // The params pass to the messenger; without one they are discarded.
  if (messenger_ != nullptr) messenger_->send(senderName, std::move(params));
  profile(listenerProfiler_, "Listener_ThriftSend", start);
}

void AudioProcessorController::onReceive(const std::string& senderName,
                                         const ThriftParams& params) {
  // Idle and Listening pass it on; states such as Inactive serve and drop it.
  pushSignal(std::make_unique<ThriftUpdateSignal>(senderName, params));
}

// Ends in Done whatever happens; an exception thrown while reporting is swallowed after that.
void AudioProcessorController::onStateFailure(const std::exception* error) {
  try {
    if (error != nullptr) {
      logWithLogger<LogLevel::Error>(this, "thread entry (", name_,
                                     " Controller): thread died: exception: ", error->what());
      go(StateId::Done);
      if (listener_ != nullptr) listener_->onFailed(FailureParams(error));
    } else {
      logWithLogger<LogLevel::Error>(this, "thread entry (", name_,
                                     " Controller): thread died for unknown reason.");
      go(StateId::Done);
      if (listener_ != nullptr) {
        listener_->onFailed(
            FailureParams(std::string("AudioProcessController: thread died for unknown reason.")));
      }
    }
  } catch (...) {
    go(StateId::Done);
  }
}

void AudioProcessorController::onThreadEnd() {
  // When the thread ends, a processor failure recorded by onProcessorEnded is reported from here.
  go(StateId::Done);
  // Nobody reads the queue any more: later pushes are dropped at once.
  signalQueue().close();
  logWithLogger<LogLevel::Info>(this, "stateDone (", name_, " Controller)");
  std::unique_ptr<FailureParams> failure;
  {
    std::lock_guard lock(mutex_);
    failure = std::move(processorFailure_);
  }
  if (failure && listener_ != nullptr) listener_->onFailed(*failure);
}

}  // namespace tembrolexinsdk
