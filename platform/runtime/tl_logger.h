// TLLogger: every log line of the library, from the platform layer and from
// the core, ends at one sink the app chooses (setDelegate). Until it sets one,
// lines of levels Info, Warning and Error go to standard error as
// "INF: <sender>: <text>", "WRN: ..." and "ERR: ...".
//
// Ownership: the logger is process-wide (sharedLogger()); it holds the app's
// sink strongly until another replaces it.
//
// Threads: every method may be called from any thread. Lines reach the sink
// on the thread that logs them, several threads at once, so a sink must take
// concurrent calls and must not wait for the library. An exception that
// leaves the app's sink ends where the library called it: the line counts
// as delivered, and the code that logged it goes on. Once the library's exit
// handler runs, lines go to standard error instead. docs/logging.md tells the
// levels, lines before the first decoder and after shutdown, and what a sink
// must not wait for.
#ifndef TL_PLATFORM_RUNTIME_TL_LOGGER_H_
#define TL_PLATFORM_RUNTIME_TL_LOGGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/runtime/checked_mutex.h"
#include "platform/runtime/app_call_gate.h"
#include "platform/runtime/event_params.h"
#include "platform/runtime/tl_thrift_params.h"

namespace tembrolexinplatform {

// The app's log sink.
class TLLoggerDelegate {
 public:
  virtual ~TLLoggerDelegate() = default;
  virtual void logfromSender(const std::string& sender, const TLLogParams& params) = 0;
};

// The default sink.
class NSLogLogger final : public TLLoggerDelegate {
 public:
  using Writer = std::function<void(const std::string& line)>;
  // Lines go to `writer`; without one, to standard error with a newline.
  explicit NSLogLogger(Writer writer = {});
  // The one default sink, writing to standard error; never destroyed.
  static std::shared_ptr<NSLogLogger> sharedLogger();

  // Level 2 "INF: %s: %s", 3 "WRN: %s: %s", 4 "ERR: %s: %s" with sender and
  // text; levels 0, 1, 5 and others print nothing.
  void logfromSender(const std::string& sender, const TLLogParams& params) override;

 private:
  Writer writer_;
};

class TLLogger final : public IThriftMessageReceiver {
 public:
  // Keeps the lines the calling thread logs, through any logger, while it
  // lives, and hands them to their loggers' sinks in order at release() and
  // when it ends. For code that logs while it holds a lock that a call from
  // the sink could take again on the same thread: an app's log delegate may
  // call back into the library, or call exit(), whose shutdown takes the
  // locks of what it stops. Scopes nest; an inner one leaves its lines to
  // the outermost. Lines reach the sinks only with no scope active, so what
  // a sink logs, or an exit it makes, is logged as usual. The loggers named
  // must outlive the lines held for them. Bound to its thread; not
  // copyable.
  class HeldLines {
   public:
    HeldLines();
    // Not noexcept: a sink that ends its thread (pthread_exit) on a line it
    // hands on unwinds through it, and the thread ends as the sink asked.
    ~HeldLines() noexcept(false);
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;
    // Hands the lines held so far to their sinks and goes on holding. Call
    // only with the locks released; does nothing in an inner scope.
    void release();

   private:
    const bool outermost_;
    const bool ownsLines_;
  };

  // A logger whose sink is NSLogLogger::sharedLogger(), and whose lines for
  // the app's sink pass `appCalls` (which must outlive it). Apps use the
  // shared one; tests may make their own.
  explicit TLLogger(AppCallGate& appCalls = AppCallGate::process());
  TLLogger(const TLLogger&) = delete;
  TLLogger& operator=(const TLLogger&) = delete;
  // The one logger, created on first use; never destroyed, so threads that
  // still log during exit find it. The core's lines reach it from every bus
  // the platform hears (Messenger::hearBus), on the bus thread.
  static TLLogger& sharedLogger();

  void setDelegate(std::shared_ptr<TLLoggerDelegate> delegate);
  // Back to NSLogLogger::sharedLogger().
  void unsetDelegate();

  // Hands the line to the current sink (the default one when the app's is
  // closed off).
  void logFromSender(const std::string& sender, const TLLogParams& params);

  // A core line: a LogSignal (type 8) with logType 1 to 5 goes to the sink
  // with its own sender field as sender; anything else is dropped.
  void onReceive(const TLThriftParams& message, const std::string& sender) override;

  // From now on the core's lines that no bus takes (the library has shut
  // down, and its bus with it) reach the shared logger's sink directly, on
  // the thread that logged them, as platform lines do. Those the core's
  // logger kept, if no bus is registered, go first, on this thread, before
  // this returns. Levels as onReceive.
  static void takeCoreLinesWithoutBus();

  // Platform lines of level 0 to 5 through the shared logger; `format` is
  // printf-style. The line number is not part of the line.
  static void traceInMethod(std::string_view method, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void debugInMethod(std::string_view method, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void infoInMethod(std::string_view method, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void warnInMethod(std::string_view method, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void errorInMethod(std::string_view method, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void assertInMethod(std::string_view method, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

 private:
  std::shared_ptr<TLLoggerDelegate> delegate() const;
  // Hands the line to the current sink at once.
  void deliver(const std::string& sender, const TLLogParams& params);
  // A core line of level `logType`: 1 to 5 go to the sink, others nowhere.
  void logCoreLine(int32_t logType, std::string message, std::string sender);

  AppCallGate& appCalls_;
  mutable tembrolexin::Mutex mutex_;
  std::shared_ptr<TLLoggerDelegate> delegate_;
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_TL_LOGGER_H_
