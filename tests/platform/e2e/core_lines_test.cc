// The core's lines reach the app's log delegate whatever bus the app's
// decoders talk over, and whichever decoder on the process-wide bus is
// released, and when: those queued then, and those the bus thread still
// delivers while the release runs, included. Each scenario runs in a child
// (the shared decoder is made once per process, a stopped bus stays so),
// which shuts the library down as its exit would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/log_helpers.h"
#include "core/runtime/logger.h"
#include "core/runtime/messenger.h"
#include "platform/api/tl_decoder.h"
#include "platform/api/tl_decoder_seams_private.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/runtime/bus_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/hang_guard.h"

namespace tltest {
namespace {

using namespace tembrolexinplatform;
using tembrolexinsdk::LogLevel;
using tembrolexinsdk::logWithLogger;

// The core lines "probe <i>", as they reach the app's log delegate. On the
// core line "release", a decoder made on the process-wide bus is made and
// released there, on the bus thread; on "hold" the bus thread stays in the
// delegate until `go` opens, and on "probe <holdAt>" until `goOn` opens.
struct ProbeLines : TLLoggerDelegate {
  explicit ProbeLines(Record& r) : r(r) {}
  void logfromSender(const std::string&, const TLLogParams& params) override {
    if (params.message.rfind("probe ", 0) == 0) r.add(params.message);
    if (params.message == "release") {
      TLDecoder::create({}).reset();
      entered.open();
    }
    if (params.message == "hold") {
      entered.open();
      go.wait();
    }
    if (params.message == "probe " + std::to_string(holdAt)) {
      heldAt.open();
      goOn.wait();
    }
  }
  Record r;
  int holdAt = -1;
  Gate entered, go;
  Gate heldAt, goOn;
};

// Logs the core lines "probe <from>" to "probe <to - 1>".
void logProbes(int from, int to) {
  for (int i = from; i < to; ++i) logWithLogger<LogLevel::Info>(nullptr, "probe ", i);
}

// The lines "probe 0" to "probe <count - 1>", as joined().
std::string probes(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "probe " + std::to_string(i) + "\n";
  return text;
}

// Shuts the library down as its exit would (every line waiting reaches the
// log), and returns what the log heard.
std::string shutDownAndJoin(Record& lines) {
  TLDecoder::shutdown();
  TLLogger::sharedLogger().unsetDelegate();
  std::string got;
  for (const auto& text : lines.texts()) got += text + "\n";
  return got;
}

// How the release of a decoder on the process-wide bus comes: it stops that
// bus for good while the shared decoder's core goes on.
enum class Release {
  kByTheApp,            // before the lines
  kByTheLogDelegate,    // on a core line, before the lines
  kWithTheLinesQueued,  // by the app, the lines queued behind a held line
};
constexpr const char* kReleaseNames[] = {"ByTheApp", "ByTheLogDelegate", "WithTheLinesQueued"};
class CoreLinesAtAStoppedBus : public ::testing::TestWithParam<Release> {};

TEST_P(CoreLinesAtAStoppedBus, ReachTheLog) {
  const Release release = GetParam();
  const std::string seen = inChild([release] {
    HangGuard guard("core lines at a stopped bus");
    Record lines;
    auto sink = std::make_shared<ProbeLines>(lines);
    TLLogger::sharedLogger().setDelegate(sink);
    auto shared = TLDecoder::sharedDecoder();
    std::shared_ptr<TLDecoder> other;
    if (release == Release::kByTheApp) TLDecoder::create({}).reset();
    if (release == Release::kWithTheLinesQueued) other = TLDecoder::create({});
    if (release != Release::kByTheApp) {
      logWithLogger<LogLevel::Info>(nullptr,
                                    release == Release::kByTheLogDelegate ? "release" : "hold");
      if (!sink->entered.wait()) return std::string("the line never came");
    }
    logProbes(0, 3);
    other.reset();  // closes its Messenger and stops the bus, the lines queued
    sink->go.open();
    return shutDownAndJoin(lines);
  });
  EXPECT_EQ(seen, probes(3));
}

INSTANTIATE_TEST_SUITE_P(Releases, CoreLinesAtAStoppedBus,
                         ::testing::Values(Release::kByTheApp, Release::kByTheLogDelegate,
                                           Release::kWithTheLinesQueued),
                         [](const auto& info) {
                           return std::string(kReleaseNames[static_cast<int>(info.param)]);
                         });

// Where the app's decoder talks over a bus of its own, beside the shared
// decoder or alone: the core logs on the process-wide bus all the same.
enum class OwnBus { kAlone, kBesideTheSharedDecoder };

class CoreLinesOfADecoderOnItsOwnBus : public ::testing::TestWithParam<OwnBus> {};

// Lines before the decoder, while it lives and after its release.
TEST_P(CoreLinesOfADecoderOnItsOwnBus, ReachTheLog) {
  const OwnBus where = GetParam();
  const std::string seen = inChild([where] {
    HangGuard guard("core lines of a decoder on its own bus");
    Record lines;
    TLLogger::sharedLogger().setDelegate(std::make_shared<ProbeLines>(lines));
    auto shared = where == OwnBus::kAlone ? nullptr : TLDecoder::sharedDecoder();
    logProbes(0, 2);
    tembrolexinsdk::Messenger own;
    TLDecoder::Options options;
    options.bus = &own;
    auto decoder = TLDecoder::create(options);
    logProbes(2, 4);
    decoder.reset();
    logProbes(4, 6);
    return shutDownAndJoin(lines);
  });
  EXPECT_EQ(seen, probes(6));
}

INSTANTIATE_TEST_SUITE_P(Buses, CoreLinesOfADecoderOnItsOwnBus,
                         ::testing::Values(OwnBus::kAlone, OwnBus::kBesideTheSharedDecoder),
                         [](const auto& info) {
                           return std::string(
                               info.param == OwnBus::kAlone ? "Alone" : "BesideTheSharedDecoder");
                         });

// The release of the process-wide bus's newest decoder while the app's lines
// wait on it: held just before it stops the bus, the release lets the bus
// thread hand the first of them to the log delegate, one by one, until it
// holds on "probe 60"; the release then stops the bus with the rest queued.
TEST(CoreLinesAtARelease, ThoseTheBusDeliversMeanwhileAndThoseQueuedReachTheLog) {
  constexpr int kLines = 100;
  const std::string seen = inChild([] {
    HangGuard guard("core lines across a release");
    Record lines;
    auto sink = std::make_shared<ProbeLines>(lines);
    sink->holdAt = 60;
    TLLogger::sharedLogger().setDelegate(sink);
    auto decoder = TLDecoder::create({});
    logWithLogger<LogLevel::Info>(nullptr, "hold");
    if (!sink->entered.wait()) return std::string("the line never came");
    logProbes(0, kLines);
    decoder_seams::Seams seams;
    seams.releaseStopsTheBus = [&] {
      sink->go.open();
      sink->heldAt.wait(std::chrono::seconds(5));  // within the guard's time
    };
    decoder_seams::setSeams(seams);
    decoder.reset();
    decoder_seams::setSeams({});
    sink->goOn.open();
    return shutDownAndJoin(lines);
  });
  EXPECT_EQ(seen, probes(kLines));
}

// The core lines that reach the app's log delegate on the thread that made
// it, the shutdown's: each as "line", but the Logger's Warnings, with the
// count as "N"; on the first Warning it logs three lines more. On "hold"
// the bus thread stays in the delegate until the stopped bus has handed the
// lines queued behind back (the backlog is full).
struct ShutdownLines : TLLoggerDelegate {
  void logfromSender(const std::string& sender, const TLLogParams& params) override {
    const std::string& text = params.message;
    if (text == "hold") {
      entered.open();
      for (int i = 0; i < 5000 && tembrolexinsdk::Logger::getInstance()->backlogSize() < 1000;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (std::this_thread::get_id() != shutdownThread || sender.rfind("-[", 0) == 0 ||
               sender.rfind("+[", 0) == 0) {
      // Another thread's line, or the platform's.
    } else if (sender == tembrolexinsdk::Logger::kDroppedSender) {
      const std::size_t count = text.find_first_of("0123456789");
      r.add(text.substr(0, count) + "N" + text.substr(text.find(' ', count)));
      if (!loggedMore) logProbes(0, 3);
      loggedMore = true;
    } else {
      r.add("line");
    }
  }
  const std::thread::id shutdownThread = std::this_thread::get_id();
  bool loggedMore = false;
  Record r;
  Gate entered;
};

// shutdown() while 1000 lines wait on the bus behind one the log delegate
// holds, 200 more were dropped there, and more are logged as it hands them
// on: it hands on the lines that waited as its hand-off began (the bus's
// Warning in the last one's place), then one Warning that counts the rest.
TEST(CoreLinesAtTheShutdown, TheLinesWaitingThenAndOneWarningReachTheLog) {
  const std::string seen = inChild([] {
    HangGuard guard("core lines at the shutdown");
    auto sink = std::make_shared<ShutdownLines>();
    TLLogger::sharedLogger().setDelegate(sink);
    auto shared = TLDecoder::sharedDecoder();
    logWithLogger<LogLevel::Info>(nullptr, "hold");
    if (!sink->entered.wait()) return std::string("the line never came");
    logProbes(0, 1200);
    TLDecoder::shutdown();
    TLLogger::sharedLogger().unsetDelegate();
    const std::vector<std::string> texts = sink->r.texts();
    const auto lines = std::count(texts.begin(), texts.end(), "line");
    std::string got = std::to_string(lines) + " lines\n";
    for (const std::string& text : texts) got += text == "line" ? "" : text + "\n";
    return got;
  });
  EXPECT_EQ(
      seen,
      "999 lines\n"
      "Log lines dropped: N (logged while 1000 earlier lines still waited on the bus to reach "
      "the log)\n"
      "Log lines dropped: N (only the first 1000 lines logged while no bus took them were "
      "kept)\n");
}

}  // namespace
}  // namespace tltest
