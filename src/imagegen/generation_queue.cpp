#include "imagegen/generation_queue.hpp"

namespace calvisk {

CountingSemaphore& generation_queue() {
  // Never destroyed: a detached command may still hold a permit while the process exits.
  static CountingSemaphore* const queue = new CountingSemaphore(kGenerationPermits);
  return *queue;
}

}  // namespace calvisk
