#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "core/audio/audio_file_reader.h"  // WAV files as 16-bit mono samples
#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_trigger_engine.h"
#include "platform/runtime/platform_environment.h"

using namespace tembrolexinplatform;

// The library holds its delegates and calls them on its own threads, also
// while main returns: a delegate keeps what it uses.
class App : public TLDecoderDelegate, public TLRecorderListener {
 public:
  void recorderInitialised(Recorder&) override {}
  void startedRecording(Recorder&) override {}
  void stoppedRecording(Recorder&) override {}
  void initialisationDidComplete() override {}
  void startedListening() override { listening = true; }
  void stoppedListening() override { stopped = true; }
  void failedWithError(const std::string& error) override {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    failed = true;
  }
  void confidenceChangedTo(int64_t) override {}
  std::atomic<bool> listening{false}, stopped{false}, failed{false};
};

// The TRIGGER engine's delegate: every code word routed to "TRIGGER".
class Words : public TLCodewordReceivedDelegate {
 public:
  void codewordReceived(int64_t word, TLDate) override {
    std::printf("word %lld\n", static_cast<long long>(word));
    std::fflush(stdout);
  }
};

// Waits until `done`, at most `seconds`.
template <typename Done>
bool waitFor(Done done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Feeds one block; false ends the app. provideSamples answers 0 when it
// took the samples (also while the decoder does not listen: then they are
// dropped, and failedWithError tells of a failure), 1 while the recorder is
// not set up yet; any other answer means they will never be taken.
bool feed(const App& app, TLRecorder& recorder, const std::vector<int16_t>& block, std::size_t n) {
  if (app.failed) return false;
  const int32_t answer = recorder.provideSamples(block.data(), static_cast<int32_t>(n));
  if (answer == 0) return true;
  // Never taken (6: the recorder is gone): failedWithError may tell why.
  if (!waitFor([&] { return app.failed.load(); }, 5)) {
    std::fprintf(stderr, "app: provideSamples answered %d\n", answer);
  }
  return false;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: app SCHEME.cfg FILE.wav DATA_FOLDER\n");
    return 2;
  }
  const std::string scheme = argv[1], data = argv[3];
  std::unique_ptr<tembrolexinsdk::AudioFileReader> wav;
  try {
    wav = std::make_unique<tembrolexinsdk::AudioFileReader>(argv[2]);
  } catch (const std::exception& e) {  // a missing, empty or non-WAV file, and why
    std::fprintf(stderr, "app: %s\n", e.what());
    return 1;
  }

  // Where the library keeps its files, keys and the device identity.
  PlatformEnvironment env;
  env.documentsFolder = data + "/Documents";
  env.keyStoreFolder = data + "/keys";
  env.userDefaultsFile = data + "/defaults.json";
  env.bundleIdentifier = "com.example.app";
  PlatformEnvironment::install(env);

  auto decoder = TLDecoder::sharedDecoder();
  // Before the decoder initialises: the VTW plug-in alone, named so that a
  // rate it cannot take (8 or 24 kHz) fails the start; it sends its words to
  // TRIGGER (and ANALYTICS), listening for station 4242. JsonCpp writes the
  // value, so that any path (a quote, a backslash) stays whole.
  Json::Value descriptor;
  descriptor["config"] = scheme;
  for (const char* engine : {"TRIGGER", "ANALYTICS"}) {
    Json::Value range;
    range["low"] = 0;
    range["high"] = Json::UInt64{1099511627775};
    range["engine"] = engine;
    descriptor["ranges"].append(range);
  }
  Json::Value descriptors(Json::arrayValue);
  descriptors.append(descriptor);
  // Bytes that are not UTF-8 (a Latin-1 folder name) as they are.
  Json::StreamWriterBuilder writer;
  writer["emitUTF8"] = true;
  decoder->configure({
      {"AudioDecoder_plugins", std::string("libVorselTWPlugin.so")},
      {"tembrolexin_VorselTW_DecoderDescriptors", Json::writeString(writer, descriptors)},
      {"tembrolexin_VorselTW_CandidateStations", std::string(R"([{"id": 4242, "lag": 0}])")},
  });
  decoder->connectEngineDelegate(std::make_shared<Words>(), TLEngineType::kTrigger);
  auto app = std::make_shared<App>();
  decoder->addDelegate(app);
  auto recorder = decoder->useCustomRecorderWithListener(app, wav->rateHz());
  if (!recorder) {  // the log says why (a rate the library cannot convert)
    std::fprintf(stderr, "app: no recorder for %d Hz\n", wav->rateHz());
    return 1;
  }
  decoder->startDecoding();

  // Audio is decoded from startedListening on; until then, silence, for at
  // most 30 s: a decoder that neither listens nor fails by then never will.
  std::vector<int16_t> block(static_cast<std::size_t>(wav->rateHz() / 10));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!app->listening && !app->failed) {
    const int32_t answer =
        recorder->provideSamples(block.data(), static_cast<int32_t>(block.size()));
    if (answer != 0 && answer != 1) {
      std::fprintf(stderr, "app: provideSamples answered %d\n", answer);
      return 1;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "app: the decoder did not start listening within 30 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (app->failed) return 1;  // failedWithError printed the reason
  // A plug-in drops audio until it has its candidate stations: half a
  // second of silence at the pace it plays.
  for (int i = 0; i < 5; ++i) {
    if (!feed(*app, *recorder, block, block.size())) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // provideSamples holds the caller while the decoder is busy: nothing is lost.
  for (std::size_t n; (n = wav->read(block.data(), block.size())) > 0;) {
    if (!feed(*app, *recorder, block, n)) return 1;
  }
  // Two seconds of silence carry the file's last word through.
  block.assign(block.size(), 0);
  for (int i = 0; i < 20; ++i) {
    if (!feed(*app, *recorder, block, block.size())) return 1;
  }
  decoder->stopDecoding();
  if (!waitFor([&] { return app->stopped.load(); }, 30)) {
    std::fprintf(stderr, "app: the decoder did not stop within 30 s\n");
    return 1;
  }
  // A failure heard after listening began ends the app as one before it.
  return app->failed ? 1 : 0;  // the library shuts down at exit
}
