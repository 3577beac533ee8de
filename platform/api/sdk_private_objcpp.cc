/*
 * Fills an InitData only with the fields asked for, and turns each bridge command into one Thrift
 * signal sent over the shared Messenger under tag_. The constructor first hooks the process-wide
 * bus into logging. It then builds the core side through the optional factory and attaches the
 * status listener last. The destructor removes the listener and the core side in reverse order.
 */
#include "platform/api/sdk_private_objcpp.h"

#include <set>

#include "core/runtime/messenger.h"

namespace tembrolexinplatform {

// Each setter uses the Thrift __set_ form, which also marks the field as set, and returns *this so
// that calls chain.
InitDataBuilder& InitDataBuilder::setSampleRates(uint16_t rates) {
  data_.__set_sampleRates(rates);
  return *this;
}
InitDataBuilder& InitDataBuilder::setDeviceId(int32_t deviceId) {
  data_.__set_deviceId(deviceId);
  return *this;
}
InitDataBuilder& InitDataBuilder::setFilePath(const std::string& path) {
  data_.__set_filePath(path);
  return *this;
}
InitDataBuilder& InitDataBuilder::setLibraryPath(const std::string& path) {
  data_.__set_libraryPath(path);
  return *this;
}
InitDataBuilder& InitDataBuilder::setExternalFilePath(const std::string& path) {
  data_.__set_externalFilePath(path);
  return *this;
}
InitDataBuilder& InitDataBuilder::setUdId(const std::string& udid) {
  data_.__set_udId(udid);
  return *this;
}
InitDataBuilder& InitDataBuilder::setPackageName(const std::string& name) {
  data_.__set_packageName(name);
  return *this;
}
InitDataBuilder& InitDataBuilder::setProcessorPlugins(const std::vector<int64_t>& handles) {
  // The handles are copied into a std::set, so their order is lost as well: {3, 1, 3} becomes {1,
  // 3}.
  data_.__set_processorPlugins(std::set<int64_t>(handles.begin(), handles.end()));
  return *this;
}
InitDataBuilder& InitDataBuilder::setAudioProcessorPlugins(const std::vector<int64_t>& handles) {
  data_.__set_audioProcessorPlugins(std::set<int64_t>(handles.begin(), handles.end()));
  return *this;
}

SDKPrivateObjcpp::SDKPrivateObjcpp(TLDecoderCallbacks& decoder, tembrolexinsdk::IMessenger* bus,
                                   const CoreBridgeFactory& coreBridge)
    : messenger_(std::make_shared<Messenger>(bus)) {
  // The core's lines travel on the process-wide bus, whatever bus this
  // decoder talks over: heard before the core's side can log on it.
  Messenger::hearBus(tembrolexinsdk::getMessenger());
  // With an empty factory sdkPrivate_ stays null and no core side is made, but commands are still
  // sent on the Messenger.
  if (coreBridge) sdkPrivate_ = coreBridge(bus);
  listenerPrivate_ = std::make_unique<SDKListenerPrivate>(*messenger_, decoder);
}

SDKPrivateObjcpp::~SDKPrivateObjcpp() {
  // The listener goes first, so no status reaches the facade while the core side is torn down;
  // messenger_ is released after both as a member, and lives on while an engine or recorder still
  // shares it.
  listenerPrivate_.reset();
  sdkPrivate_.reset();
}

void SDKPrivateObjcpp::initialise(const BuiltInitData& data) {
  // The InitData goes out as built; only the fields set on the builder carry their isset mark.
  messenger_->sendMessage(data.getData(), tag_);
}

void SDKPrivateObjcpp::sendInstruction(int32_t instruction, std::optional<bool> recordToFile) {
  InstructionSignal signal;
  signal.__set_instruction(instruction);
  // With no value the flag stays unset rather than being sent as false.
  if (recordToFile) signal.__set_shouldRecordToFile(*recordToFile);
  messenger_->sendMessage(signal, tag_);
}

// The three commands differ only in the instruction code; only start passes the file flag.
void SDKPrivateObjcpp::startAndRecordToFile(bool recordToFile) { sendInstruction(0, recordToFile); }
void SDKPrivateObjcpp::stop() { sendInstruction(1, std::nullopt); }
void SDKPrivateObjcpp::prepareData() { sendInstruction(2, std::nullopt); }

void SDKPrivateObjcpp::configureWithMap(const ConfigDictionary& map) {
  // The dictionary is turned into its Thrift form before it is sent.
  messenger_->sendMessage(ThriftConverter::convertWithDictionary(map), tag_);
}

void SDKPrivateObjcpp::updateGPSInfo(double longitude, double latitude) {
  GPSInfoSignal signal;
  signal.__set_longitude(longitude);
  signal.__set_latitude(latitude);
  messenger_->sendMessage(signal, tag_);
}

void SDKPrivateObjcpp::updateGSMInfo(const std::string& countryCode, const std::string& network,
                                     int64_t lac, int64_t cid) {
  GSMInfoSignal signal;
  signal.__set_countryCode(countryCode);
  signal.__set_network(network);
  signal.__set_LAC(lac);
  signal.__set_CId(cid);
  messenger_->sendMessage(signal, tag_);
}

void SDKPrivateObjcpp::updateNTP(const NTPResult* result) {
  NTPInfoSignal signal;
  if (result != nullptr) {
    signal.__set_inElapsedRealTime(result->timeReference());
    signal.__set_inTransmitTimestamp(result->transmitTime());
    signal.__set_inRoundTripDelay(result->roundTripTime());
    // The clock offset travels in inDrift and the time reference in inElapsedRealTime.
    signal.__set_inDrift(result->clockOffset());
    signal.__set_upTimeMillis(result->upTimeMillis());
    signal.__set_rawNTP(result->rawNTPInfo());
  }
  // Sent in both branches, so the core hears of every update call, with or without a result.
  messenger_->sendMessage(signal, tag_);
}

}  // namespace tembrolexinplatform
