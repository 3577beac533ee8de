// Test seams of the decoder's start-ups and the shutdown; not installed.
// Process-wide; set while no decoder is being made.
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

#endif  // TL_PLATFORM_API_TL_DECODER_SEAMS_PRIVATE_H_
