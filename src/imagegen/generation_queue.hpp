#pragma once
// The generation queue: at most two image commands past it at any time; the others wait in arrival
// order, each still stopped by its session watcher while it waits.
#include "core/runtime.hpp"

namespace calvisk {

inline constexpr std::size_t kGenerationPermits = 2;

// Made with two permits on first use; lives until the process ends and is never closed.
CountingSemaphore& generation_queue();

}  // namespace calvisk
