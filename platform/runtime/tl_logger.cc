#include "platform/runtime/tl_logger.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/logger.h"

namespace tembrolexinplatform {

namespace {

std::string formatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), n);
}

// The lines of the calling thread's HeldLines scopes. Trivially destructible
// on purpose: exit() destroys the exiting thread's thread_local objects before
// its exit handlers run, and the library's handler logs through them. The
// list is owned by the first scope that needs it and freed as it ends.
struct HeldState {
  struct Line {
    TLLogger* logger;
    std::string sender;
    TLLogParams params;
  };
  int depth = 0;
  std::deque<Line>* lines = nullptr;
};

HeldState& held() {
  thread_local HeldState state;
  return state;
}

void logLine(int32_t level, std::string_view method, const char* format, va_list args) {
  TLLogParams params{level, formatV(format, args)};
  TLLogger::sharedLogger().logFromSender(std::string(method), params);
}

}  // namespace

NSLogLogger::NSLogLogger(Writer writer) : writer_(std::move(writer)) {
  if (!writer_) {
    writer_ = [](const std::string& line) {
      // One write per line, so lines of several threads do not interleave.
      std::string out = line + "\n";
      std::fwrite(out.data(), 1, out.size(), stderr);
    };
  }
}

std::shared_ptr<NSLogLogger> NSLogLogger::sharedLogger() {
  static auto* shared = new std::shared_ptr<NSLogLogger>(std::make_shared<NSLogLogger>());
  return *shared;
}

void NSLogLogger::logfromSender(const std::string& sender, const TLLogParams& params) {
  const char* prefix = nullptr;
  switch (params.level) {
    case 2: prefix = "INF: "; break;
    case 3: prefix = "WRN: "; break;
    case 4: prefix = "ERR: "; break;
    default: return;
  }
  writer_(prefix + sender + ": " + params.message);
}

TLLogger::TLLogger(AppCallGate& appCalls)
    : appCalls_(appCalls), delegate_(NSLogLogger::sharedLogger()) {}

TLLogger& TLLogger::sharedLogger() {
  static TLLogger* shared = new TLLogger();
  return *shared;
}

void TLLogger::setDelegate(std::shared_ptr<TLLoggerDelegate> delegate) {
  // The sink let go of is the app's: it ends after the lock is released,
  // so its destructor may log.
  std::shared_ptr<TLLoggerDelegate> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(delegate_, delegate ? std::move(delegate) : NSLogLogger::sharedLogger());
}

void TLLogger::unsetDelegate() { setDelegate(nullptr); }

std::shared_ptr<TLLoggerDelegate> TLLogger::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

TLLogger::HeldLines::HeldLines()
    : outermost_(held().depth++ == 0), ownsLines_(held().lines == nullptr) {
  if (ownsLines_) held().lines = new std::deque<HeldState::Line>();
}

TLLogger::HeldLines::~HeldLines() noexcept(false) {
  // The scope is left also when a sink ends its thread (pthread_exit), whose
  // unwinding passes through release().
  struct Leave {
    const bool ownsLines;
    ~Leave() {
      HeldState& state = held();
      --state.depth;
      if (ownsLines) {
        delete state.lines;
        state.lines = nullptr;
      }
    }
  } leave{ownsLines_};
  release();
}

void TLLogger::HeldLines::release() {
  if (!outermost_) return;
  HeldState& state = held();
  // No scope is active while the sinks run: their own lines, and those of an
  // exit() made from one, go out at once.
  struct Restore {
    HeldState& state;
    const int depth;
    ~Restore() { state.depth = depth; }
  } restore{state, state.depth};
  state.depth = 0;
  while (!state.lines->empty()) {
    const HeldState::Line line = std::move(state.lines->front());
    state.lines->pop_front();
    line.logger->deliver(line.sender, line.params);
  }
}

void TLLogger::logFromSender(const std::string& sender, const TLLogParams& params) {
  HeldState& state = held();
  if (state.depth > 0) {
    state.lines->push_back({this, sender, params});
    return;
  }
  deliver(sender, params);
}

void TLLogger::deliver(const std::string& sender, const TLLogParams& params) {
  // In the test builds: a line handed on while the thread holds a library
  // lock aborts here, whichever the sink, since with the app's it would be a
  // call into the app.
  tembrolexin::lockcheck::expectNoneHeld("TLLogger::deliver");
  // The sink is called outside the lock: it may log or change the sink.
  const std::shared_ptr<TLLoggerDelegate> sink = delegate();
  // The standard sink is never freed: compared and called through a plain
  // pointer, with no reference count touched on every line.
  static NSLogLogger* const standard = NSLogLogger::sharedLogger().get();
  if (sink.get() != standard) {
    AppCallGate::Call call(appCalls_);
    if (call) {
      // The app's exception ends here, the line counted as delivered: the
      // code that logged it (a shutdown, a thread of the library's, a
      // HeldLines scope) goes on as if the sink had returned.
      try {
        sink->logfromSender(sender, params);
      } catch (...) {
        // pthread_exit() from the sink unwinds with no C++ exception, of no
        // type (caught by its type, it would bind a reference to null): it
        // goes on, and its thread ends.
        if (abi::__cxa_current_exception_type() == nullptr) throw;
      }
      return;
    }
  }
  standard->logfromSender(sender, params);
}

void TLLogger::onReceive(const TLThriftParams& message, const std::string& /*sender*/) {
  std::unique_ptr<LogSignal> signal = message.newMessageOfType<LogSignal>();
  if (!signal || !signal->__isset.logType) return;
  logCoreLine(signal->logType, signal->__isset.message ? std::move(signal->message) : std::string(),
              signal->__isset.sender ? std::move(signal->sender) : std::string());
}

void TLLogger::logCoreLine(int32_t logType, std::string message, std::string sender) {
  // The core's Trace lines never reach the app.
  if (logType < 1 || logType > 5) return;
  logFromSender(sender, TLLogParams{logType, std::move(message)});
}

void TLLogger::takeCoreLinesWithoutBus() {
  // The lines kept, those the bus had queued at its stop among them, go to
  // the sink on this thread: the exit waits for it, as for any shutdown on a
  // thread of the app's, until its deadline.
  tembrolexinsdk::Logger::getInstance()->setLineSink(
      [](const std::string& sender, const tembrolexinsdk::LogParams& params) {
        sharedLogger().logCoreLine(static_cast<int32_t>(params.getLevel()), params.getMessage(),
                                   sender);
      });
}

#define TL_LOGGER_LEVEL_METHOD(name, level)                                          \
  void TLLogger::name(std::string_view method, int /*line*/, const char* format, ...) { \
    va_list args;                                                                   \
    va_start(args, format);                                                         \
    logLine(level, method, format, args);                                           \
    va_end(args);                                                                   \
  }
TL_LOGGER_LEVEL_METHOD(traceInMethod, 0)
TL_LOGGER_LEVEL_METHOD(debugInMethod, 1)
TL_LOGGER_LEVEL_METHOD(infoInMethod, 2)
TL_LOGGER_LEVEL_METHOD(warnInMethod, 3)
TL_LOGGER_LEVEL_METHOD(errorInMethod, 4)
TL_LOGGER_LEVEL_METHOD(assertInMethod, 5)
#undef TL_LOGGER_LEVEL_METHOD

}  // namespace tembrolexinplatform
