// Test seams of the decoder's start-ups, its release, the shutdown and the
// exit; not installed. Process-wide; set while no decoder is being made and no
// shutdown runs.
#ifndef TL_PLATFORM_API_TL_DECODER_SEAMS_PRIVATE_H_
#define TL_PLATFORM_API_TL_DECODER_SEAMS_PRIVATE_H_

#include <functional>

namespace tembrolexinplatform {

struct DecoderStartUpSeams {
  // Runs in each start-up (of create() or startDecoding) that goes on to
  // make the key pair, identity and private folder, on its thread, just
  // before it does: the shutdown already waits for it there.
  std::function<void()> beforeKeyWork;
  // Runs in the shutdown (the exit's too) just before it waits for the
  // start-ups under way.
  std::function<void()> awaitingStartUps;
};

void setDecoderStartUpSeams(DecoderStartUpSeams seams);

}  // namespace tembrolexinplatform

namespace tembrolexinplatform::decoder_seams {

struct Seams {
  // Runs on the exiting thread, in the exit's shutdown, when it has found
  // the app's shutdown running on another thread, just before it waits for
  // that shutdown to end.
  std::function<void()> exitFoundAShutdown;
  // Runs on the thread of the app's shutdown once it has ended, where it
  // would return into the app.
  std::function<void()> shutdownEnded;
  // Runs in a decoder's release, on the releasing thread, once its
  // Messenger delivers nothing more, just before its bus stops.
  std::function<void()> releaseStopsTheBus;
};

void setSeams(Seams seams);

}  // namespace tembrolexinplatform::decoder_seams

#endif  // TL_PLATFORM_API_TL_DECODER_SEAMS_PRIVATE_H_
