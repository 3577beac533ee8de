/*
 * ContentEngine turns each bundle's cached-action JSON into eight action tables: trigger, default,
 * and the event and heartbeat engines' event, sync and desync tables. It publishes their combined
 * list, with the schedule engine's, through the messenger. Processor events drive it: TRIGGER
 * codewords and AMEvents fire matching trigger actions, CONFIDENCE codewords emit performance
 * data, and SyncEngineSignals resolve event or heartbeat actions. Page messages from the messenger
 * mark questionnaire actions complete in the shared database, or store and load key values in a
 * per-bundle store under the file path. mMutex guards the tables and bundle set, mFilePathMutex
 * the path and mStoresMutex the open stores, and every result leaves through emit() to the
 * listener.
 */
#include "core/engines/content_engine.h"

#include <json/json.h>

#include <exception>
#include <utility>

#include "core/engines/content_signals.h"
#include "core/runtime/checked_mutex.h"
#include "core/runtime/configuration_parameter.h"
#include "core/runtime/database_recovery.h"
#include "core/runtime/file_info.h"
#include "core/runtime/log_helpers.h"
#include "core/runtime/message_factory.h"
#include "core/runtime/processor_params.h"

namespace tembrolexinsdk {

// Never destroyed: threads still running at exit may use it.
const std::string& ContentEngine::engineName = *new std::string("CONTENT");

namespace {

// These ids are registered with the messenger in the constructor and compared with getMsgType() in
// onReceive and processEventParams.
constexpr int kAssetMessageType = kMessageTypeId<AssetMessage>;
constexpr int kJavascriptMessageType = kMessageTypeId<JavascriptMessage>;
constexpr int kSyncEngineSignalType = kMessageTypeId<SyncEngineSignal>;
// The file name is joined to mFilePath by bundleStore; every bundle's store opens this same file
// name, each opened with its own bundle id.
constexpr const char* kBundleDataFile = "BundleData.db";

// Reads a T from `params`; null when it holds another type or unreadable
// bytes (whose fault is logged under `sender`).
template <typename T>
std::unique_ptr<T> readMessage(const ThriftParams& params, const INamedObject* sender,
                               const char* failure) {
  // Only std::exception is turned into null here; any other exception leaves the function.
  try {
    return ThriftParamsFactory::readThriftParams<T>(params);
  } catch (const std::exception& e) {
    logWithLogger<LogLevel::Warning>(sender, failure, " ", e.what());
    return nullptr;
  }
}

// The member `name` of an object as text ("" when absent). Throws
// Json::Exception for members that have no text form (arrays, objects).
std::string memberText(const Json::Value& root, const char* name) {
  // jsoncpp converts scalars to text, so a number 5 gives "5" and a bool true gives "true".
  return root[name].asString();
}

}  // namespace

// The schedule engine is built on the same database as this engine; a null messenger leaves the
// engine working, but unregistered and unable to send.
ContentEngine::ContentEngine(IProcessorListener* listener, IMessenger* messenger,
                             DB::Database* database, const Clock& clock)
    : mListener(listener),
      mMessenger(messenger),
      mDatabase(database),
      mClock(clock),
      mScheduleEngine(database) {
  logWithLogger<LogLevel::Debug>(this, "Constructor");
  // Without a messenger nothing registers, so onReceive never gets page messages; the destructor
  // checks the same condition.
  if (mMessenger == nullptr) return;
  mMessenger->registerListener(kAssetMessageType, this);
  mMessenger->registerListener(kJavascriptMessageType, this);
  // The cached-actions request is sent under the engine's name only after both listeners are
  // registered.
  StringRequest request;
  request.__set_messageType(MessageType::Request);
  request.__set_contentType(ContentType::CachedActions);
  mMessenger->send(engineName, ThriftParamsFactory::createThriftParams(request));
}

// Unregistering mirrors the constructor, so the messenger no longer calls onReceive on this engine
// once it is gone.
ContentEngine::~ContentEngine() {
  if (mMessenger == nullptr) return;
  mMessenger->unregisterListener(kAssetMessageType, this);
  mMessenger->unregisterListener(kJavascriptMessageType, this);
}

const std::string& ContentEngine::GetName() const { return engineName; }

void ContentEngine::setEngineParameters(const ConfigurationMap*) {}

// handleJavascriptMessage copies the path under the same mutex; while the path is empty, every
// javascript request is refused with a warning.
void ContentEngine::setFilePath(const std::string& path) {
  std::lock_guard lock(mFilePathMutex);
  mFilePath = path;
}

// Only CONTENT_assetsInfoRequest matters here; a value that is not a bool parameter fails the
// dynamic_cast and counts as false, so no push happens, though the log line is still written.
void ContentEngine::Configure(const ConfigurationParameters* configuration) {
  if (configuration == nullptr) return;
  const auto it = configuration->find("CONTENT_assetsInfoRequest");
  if (it == configuration->end()) return;
  const auto* request = dynamic_cast<const ConfigurationParameter<bool>*>(it->second);
  const bool push = request != nullptr && request->value;
  if (push) assetsInformationPush();
  logWithLogger<LogLevel::Info>(this, "New Configuration Assets information requested ", push);
}

// ---------------------------------------------------------------------------
// Bundles and the action list

void ContentEngine::configureAction(const CachedActionParams* params) {
  // A null params does nothing, not even the schedule-engine call or the push below.
  if (params == nullptr) return;
  {
    std::lock_guard lock(mMutex);
    // Unconfiguring drops the bundle from mBundles and from all eight tables; the schedule engine
    // and the list push below still run.
    if (params->unconfigure) {
      mBundles.erase(params->bundleId);
      for (auto* table : {&mTriggerActions, &mDefaultActions, &mEventActions, &mHeartbeatActions}) {
        contentengine::removeBundle(*table, params->bundleId);
      }
      for (auto* table : {&mEventSyncActions, &mEventDesyncActions, &mHeartbeatSyncActions,
                          &mHeartbeatDesyncActions}) {
        contentengine::removeBundle(*table, params->bundleId);
      }
      logWithLogger<LogLevel::Debug>(this, "Just unconfigured all actions for ",
                                     params->bundleName);
    } else {
      // Listed from now on, whatever its document yields.
      mBundles.insert(params->bundleId);
      try {
        Json::Value document;
        Json::Reader reader;
        // The third argument keeps comments; a parse failure throws so that it shares the catch
        // and its warning with JSON type errors.
        if (!reader.parse(params->actionsJson, document, true)) {
          throw std::runtime_error("unparsable");
        }
        const Json::Value& root = document;  // reads never add members
        const std::string entryPoint = root["entryPoint"].asString();
        const std::string& bundle = params->bundleId;
        // A missing "triggerEngine" member is null, and iterating a null value visits nothing, so
        // no actions are added.
        for (const Json::Value& section : root["triggerEngine"]) {
          contentengine::addTriggerActionsFromJson(mTriggerActions, mDatabase, section, bundle,
                                                   entryPoint);
        }
        // A sync engine's sections: sync, event and desync actions, in that order.
        const auto addSyncEngineSections = [&](const Json::Value& sections, auto& syncTable,
                                               auto& eventTable, auto& desyncTable) {
          // These are created anew on each call of the lambda: they are shared by all sections of
          // one engine but not between eventEngine and heartbeatEngine.
          contentengine::UnnamedEntries unnamedSync, unnamedDesync;
          for (const Json::Value& section : sections) {
            contentengine::addSyncActionsFromJson(syncTable, mDatabase, section, bundle,
                                                  entryPoint, &unnamedSync);
            contentengine::addEventActionsFromJson(eventTable, mDatabase, section, bundle,
                                                   entryPoint);
            contentengine::addDesyncActionsFromJson(desyncTable, mDatabase, section, bundle,
                                                    entryPoint, &unnamedDesync);
          }
        };
        addSyncEngineSections(root["eventEngine"], mEventSyncActions, mEventActions,
                              mEventDesyncActions);
        addSyncEngineSections(root["heartbeatEngine"], mHeartbeatSyncActions, mHeartbeatActions,
                              mHeartbeatDesyncActions);
        const Json::Value& defaultAction = root["defaultAction"];
        // Only the first default action of a bundle is kept; reconfiguring without an unconfigure
        // in between does not replace it.
        if (!defaultAction.isNull() && !defaultAction["id"].isNull() &&
            mDefaultActions.count(bundle) == 0) {
          mDefaultActions.emplace(
              bundle, WebAction("", "", static_cast<WebAction::Engine>(0),
                                defaultAction["id"].asString(), entryPoint, bundle, 0, "", "", "",
                                0, false, -1, -1));
        }
        logWithLogger<LogLevel::Debug>(this, "Just configured action ", params->bundleName);
      } catch (const std::exception&) {
        // A text that does not parse, or values of unexpected JSON types: the
        // actions read before the fault stay.
        logWithLogger<LogLevel::Warning>(this, "Failed to parse json from CachedActionParams",
                                         params->bundleName, ": ", params->bundleId);
      }
    }
  }
  // The block has released mMutex by here, which matters because buildActionList takes it again.
  // The schedule engine gets every params, configure or unconfigure, including those whose JSON
  // failed.
  mScheduleEngine.configureAction(params);
  assetsInformationPush();
}

// The database write and the in-memory marking are independent: a failed or throwing put is only
// logged, and the tables are still marked below.
void ContentEngine::completeAction(std::string bundleId, std::string actionId) {
  const std::string key = contentengine::getActionIdentifier(bundleId, actionId);
  logWithLogger<LogLevel::Debug>(this, "Marking ", key, " as complete.");
  try {
    // One write: in a start it waits once in the start's bound.
    auto lock = mDatabase->lockFile();
    if (!mDatabase->put(lock, key, true)) {
      logWithLogger<LogLevel::Warning>(this, "Could not store completion of ", key);
    }
  } catch (const std::exception& e) {
    logWithLogger<LogLevel::Warning>(this, "Could not store completion of ", key, ": ", e.what());
  }
  {
    std::lock_guard lock(mMutex);
    // mDefaultActions is not among the tables marked here, so default actions never show as
    // completed.
    for (auto* table : {&mTriggerActions, &mEventActions, &mHeartbeatActions}) {
      contentengine::markCompleted(*table, bundleId, actionId);
    }
    for (auto* table : {&mEventSyncActions, &mEventDesyncActions, &mHeartbeatSyncActions,
                        &mHeartbeatDesyncActions}) {
      contentengine::markCompleted(*table, bundleId, actionId);
    }
  }
  mScheduleEngine.completeAction(bundleId, actionId);
}

// The eight tables are filled in a fixed order under one lock; the schedule engine adds its
// entries after the lock is released.
AssetActionList ContentEngine::buildActionList() {
  AssetActionList list;
  {
    std::lock_guard lock(mMutex);
    contentengine::fillActionList(list, mDefaultActions);
    contentengine::fillActionList(list, mTriggerActions);
    contentengine::fillActionList(list, mEventActions);
    contentengine::fillActionList(list, mEventSyncActions);
    contentengine::fillActionList(list, mEventDesyncActions);
    contentengine::fillActionList(list, mHeartbeatActions);
    contentengine::fillActionList(list, mHeartbeatSyncActions);
    contentengine::fillActionList(list, mHeartbeatDesyncActions);
    // A bundle without actions is listed too, with an empty list: the
    // platform counts a bundle ready only once the list names it.
    for (const std::string& bundleId : mBundles) list.assetActionMap[bundleId];
  }
  mScheduleEngine.fillActionList(list);
  // Setting __isset makes Thrift send the map even when it is empty.
  list.__isset.assetActionMap = true;
  return list;
}

// Without a messenger the list is still built but not sent.
void ContentEngine::assetsInformationPush() {
  logWithLogger<LogLevel::Info>(this, "assetsInformationPush entry.");
  AssetActionList list = buildActionList();
  if (mMessenger != nullptr) {
    mMessenger->send(engineName, ThriftParamsFactory::createThriftParams(list));
  }
}

// ---------------------------------------------------------------------------
// Events

const IProcessorEventParams* ContentEngine::processEventParams(
    const IProcessorEventParams* params) {
  // Codeword and thrift params, and unmatched params, are returned unchanged; only
  // CachedActionParams are consumed, which returns null.
  if (params == nullptr) return nullptr;
  if (const auto* codeword = CodewordEventParams::Cast(params)) {
    // A CONFIDENCE codeword needs a negative msg and a TRIGGER codeword a msg of 0 or more. For
    // example, TRIGGER with msg 12 calls createTrigger(12); other combinations do nothing.
    if (codeword->msg < 0 && codeword->engineRef == "CONFIDENCE") {
      emit(contentengine::makePerformanceDataSignal(
          codeword->syncState, codeword->currentSignalStrength, codeword->currentVolume));
    } else if (codeword->msg >= 0 && codeword->engineRef == "TRIGGER") {
      onTriggerReceived(contentengine::createTrigger(codeword->msg), codeword->systemTimeStamp);
    }
    return params;
  }
  if (const auto* cached = CachedActionParams::Cast(params)) {
    configureAction(cached);
    return nullptr;
  }
  if (const auto* thrift = dynamic_cast<const ThriftParams*>(params)) {
    // Other thrift message types pass through untouched; an unreadable SyncEngineSignal is logged
    // by readMessage and skipped.
    if (thrift->getMsgType() == kSyncEngineSignalType) {
      const auto signal = readMessage<SyncEngineSignal>(*thrift, this,
                                                        "Unreadable SyncEngineSignal passed on:");
      if (signal) handleSyncEngineSignal(*signal);
    }
    return params;
  }
  if (const auto* match = AMEvent::Cast(params)) {
    // The trigger time is the match time plus its offset, so a timeStamp of 1000 and an offset of
    // 250 give 1250.
    onTriggerReceived(match->amId, match->timeStamp + match->offset);
  }
  return params;
}

// findAction receives mMutex to do the locked lookup. The time is set on the found action before
// the completion check, so a completed action gets it too but emits nothing.
void ContentEngine::onTriggerReceived(const std::string& trigger, int64_t time) {
  auto action = contentengine::findAction(mTriggerActions, trigger, mMutex);
  if (!action) return;
  action->timestamp = time;
  if (action->completed) return;
  emit(contentengine::makeContentSignal(action->bundleId, action->id, time, "action", "", -1));
}

void ContentEngine::handleSyncEngineSignal(const SyncEngineSignal& signal) {
  std::vector<std::unique_ptr<ThriftParams>> signals;
  // Engine types other than HEARTBEAT and EVENT2 leave the vector empty, so nothing is emitted.
  if (signal.engineType == EngineType::HEARTBEAT) {
    signals = contentengine::getActionsForEvent(signal, mHeartbeatActions, mHeartbeatSyncActions,
                                                mHeartbeatDesyncActions, mMutex);
  } else if (signal.engineType == EngineType::EVENT2) {
    signals = contentengine::getActionsForEvent(signal, mEventActions, mEventSyncActions,
                                                mEventDesyncActions, mMutex);
  }
  // Signals are emitted in the order getActionsForEvent returns them, with no lock held here.
  for (const auto& s : signals) emit(*s);
}

void ContentEngine::onStartListening() {
  // Decoder status signals carry empty bundle and action ids and -1 in the last field.
  emit(contentengine::makeContentSignal(
      "", "", nowMillis(), "decoder", contentengine::decoderStatusJson("DECODER_STARTED"), -1));
}

void ContentEngine::onStopListening() {
  emit(contentengine::makeContentSignal(
      "", "", nowMillis(), "decoder", contentengine::decoderStatusJson("DECODER_STOPPED"), -1));
}

void ContentEngine::onFailed(const FailureParams& failure) {
  // The listener gets the failure description as styled JSON with a single "message" member.
  Json::Value root(Json::objectValue);
  root["message"] = failure.GetDescription();
  emit(contentengine::makeContentSignal("", "", nowMillis(), "decoder", root.toStyledString(),
                                        -1));
}

// ---------------------------------------------------------------------------
// Page messages

void ContentEngine::onReceive(const std::string&, const ThriftParams& params) {
  // Any other message type is ignored.
  if (params.getMsgType() == kJavascriptMessageType) {
    handleJavascriptMessage(params);
  } else if (params.getMsgType() == kAssetMessageType) {
    handleAssetMessage(params);
  }
}

// Only an object whose "type" is the string "questionnaire" and whose "completed" is the bool true
// counts. For example, {"type":"questionnaire","completed":true,"id":"q1"} completes q1 of
// assetId, while "completed":"true" is ignored. A missing id completes "".
void ContentEngine::handleAssetMessage(const ThriftParams& params) {
  const auto message = readMessage<AssetMessage>(params, this, "Failed to read AssetMessage.");
  if (!message) return;
  std::string id;
  try {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(message->messageJson, root, true)) throw std::runtime_error("unparsable");
    if (!root.isObject()) return;  // no "type": not a message for this engine
    const Json::Value& type = root["type"];
    const Json::Value& completed = root["completed"];
    if (!type.isString() || type.asString() != "questionnaire") return;
    if (!completed.isBool() || !completed.asBool()) return;
    id = memberText(root, "id");
  } catch (const std::exception&) {
    logWithLogger<LogLevel::Warning>(this, "Failed to read AssetMessage.");
    return;
  }
  // The completion runs outside the try, since completeAction catches its own database errors; the
  // push then sends the updated completion state.
  completeAction(message->assetId, id);
  assetsInformationPush();
}

void ContentEngine::handleJavascriptMessage(const ThriftParams& params) {
  const auto message =
      readMessage<JavascriptMessage>(params, this, "Failed to read JavascriptMessage.");
  // Responses and other message types arriving here are ignored.
  if (!message || message->messageType != JavascriptMessageType::Request) return;
  std::string filePath;
  {
    std::lock_guard lock(mFilePathMutex);
    // Only a copy of the path is taken, so mFilePathMutex is not held during database work.
    filePath = mFilePath;
  }
  if (filePath.empty()) {
    logWithLogger<LogLevel::Warning>(this, "Filepath for DB not valid");
    return;
  }
  std::string action, key, value;
  try {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(message->messageContent, root, true) ||
        !(root.isObject() || root.isNull())) {
      throw std::runtime_error("unparsable");
    }
    action = memberText(root, "action");
    key = memberText(root, "key");
    value = memberText(root, "value");
  } catch (const std::exception&) {
    logWithLogger<LogLevel::Warning>(this, "Failed to read JavascriptMessage.");
    return;
  }
  const std::string& bundleId = message->bundleId;
  DB::Database* store = bundleStore(bundleId, filePath);
  // An absent "key" member reads as "", so it is refused here.
  if (key.empty()) {
    logWithLogger<LogLevel::Warning>(this, "Key not found");
    return;
  }
  // A store response is always sent; success stays false when the store could not open or the put
  // failed or threw. FastWriter output looks like {"success":false} followed by a newline.
  if (action == "storeData") {
    bool success = false;
    if (store != nullptr) {
      try {
        auto lock = store->lockFile();
        success = store->put(lock, key, value);
      } catch (const std::exception& e) {
        logWithLogger<LogLevel::Warning>(this, "Store for ", bundleId, " failed: ", e.what());
      }
    }
    logWithLogger<LogLevel::Debug>(this, "Sending store response for ", bundleId, " key ", key,
                                   "success is ", success);
    Json::Value reply(Json::objectValue);
    reply["success"] = success;
    emit(contentengine::makeJavascriptMessage(JavascriptMessageType::StoreResponse, bundleId, key,
                                              Json::FastWriter().write(reply)));
  } else if (action == "loadData") {
    if (store == nullptr) return;  // already logged when opening failed
    std::string loaded;
    try {
      auto lock = store->lockFile();
      loaded = store->select<std::string>(lock, key);
    } catch (const std::exception& e) {
      logWithLogger<LogLevel::Warning>(this, "Load for ", bundleId, " failed: ", e.what());
      // Unlike store, a failed load sends no response.
      return;
    }
    logWithLogger<LogLevel::Debug>(this, "Sending load response for ", bundleId, " key ", key,
                                   " value ", loaded);
    emit(contentengine::makeJavascriptMessage(JavascriptMessageType::LoadResponse, bundleId, key,
                                              loaded));
  } else {
    logWithLogger<LogLevel::Warning>(this, "Bad action type ", action, " for JavascriptMessage.");
  }
}

// Opened stores are cached per bundle; a failed open is not cached, so the next request tries
// again. The lock is held through the open, so two requests for one bundle cannot both open it.
DB::Database* ContentEngine::bundleStore(const std::string& bundleId,
                                         const std::string& filePath) {
  std::lock_guard lock(mStoresMutex);
  const auto it = mBundleDatabases.find(bundleId);
  if (it != mBundleDatabases.end()) return it->second.get();
  try {
    // A damaged file is set aside unless a store of another bundle has it
    // open; then it is at the next start.
    auto store = DB::openSettingDamageAside(
        tembrolexin::FileInfo::addPath(filePath, kBundleDataFile), bundleId, this);
    return mBundleDatabases.emplace(bundleId, std::move(store)).first->second.get();
  } catch (const std::exception& e) {
    logWithLogger<LogLevel::Warning>(this, "Could not open the store of ", bundleId, ": ",
                                     e.what());
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Emission

template <typename T>
void ContentEngine::emit(const T& message) {
  // The temporary ThriftParams lives until the end of this statement, so the listener's pointer is
  // valid only during its call.
  emit(*ThriftParamsFactory::createThriftParams(message));
}

void ContentEngine::emit(const ThriftParams& params) {
  // With a null listener every signal is dropped.
  if (mListener != nullptr) mListener->onProcessorEvent(this, &params);
}

// Integer division truncates: 5,000,999 µs gives 5,000 ms.
int64_t ContentEngine::nowMillis() const { return mClock.wallMicros() / 1000; }

}  // namespace tembrolexinsdk
