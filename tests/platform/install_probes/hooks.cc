// Calls that an app built against the installed headers may make, and, with
// CALL_<name> defined, one call that it must not be able to make: a hook
// through which the library's tests reach inside. install_readme_app.cmake
// builds this file once without and once per CALL_<name>, and expects each
// of the latter to fail on the hook's name.
#include <sys/socket.h>

#include <string>

#include "core/audio/base_audio_processor.h"
#include "core/control/audio_processor_controller.h"
#include "platform/engines/tl_audio_match_engine.h"
#include "platform/engines/tl_plugin_engine.h"
#include "platform/engines/tl_sync_engines.h"
#include "platform/engines/tl_trigger_engine.h"
#include "platform/net/gcd_async_udp_socket.h"

namespace tp = tembrolexinplatform;

std::string probeEngines(tp::Dispatcher* dispatcher) {
  auto trigger = tp::TLTriggerEngine::sharedEngine();
  auto match = tp::TLAudioMatchEngine::sharedEngine();
  auto plugin = tp::TLPluginEngine::sharedEngine();
  auto event2 = tp::TLEventEngine2::sharedEngine();
  auto heartbeat = tp::TLHeartbeatEngine::sharedEngine();
  tp::TLSyncEngine& sync = *event2;
#ifdef CALL_TRIGGER_SET_DISPATCHER
  trigger->setDispatcher(dispatcher);
#endif
#ifdef CALL_AUDIO_MATCH_SET_DISPATCHER
  match->setDispatcher(dispatcher);
#endif
#ifdef CALL_PLUGIN_SET_DISPATCHER
  plugin->setDispatcher(dispatcher);
#endif
#ifdef CALL_SYNC_SET_DISPATCHER
  sync.setDispatcher(dispatcher);
#endif
#ifdef CALL_HEARTBEAT_SET_DISPATCHER
  heartbeat->setDispatcher(dispatcher);
#endif
  (void)dispatcher;
  return trigger->engineName() + match->engineName() + plugin->engineName() + sync.engineName() +
         heartbeat->engineName();
}

int probeSocket(tp::GCDAsyncUdpSocket& socket) {
#ifdef CALL_SOCKET_SET_SEND_CALL
  socket.setSendCall([](int, const std::string&, const sockaddr*, socklen_t) -> long { return 0; });
#endif
  return socket.socketFD();
}

void probeProcessor(tembrolexinsdk::BaseAudioProcessor& processor) {
#ifdef CALL_PROCESSOR_SET_RATE_READ_HOOK
  processor.setRateReadHook([] {});
#endif
  processor.setPinging(true);
}

bool probeFileMove(const std::string& from, const std::string& to) {
  int error = 0;
#ifdef CALL_CONTROLLER_MOVE_FILE
  return tembrolexinsdk::audioprocessorcontroller::moveFile(from, to, error, nullptr);
#endif
  return from == to && error == 0;
}
