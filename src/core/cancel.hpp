#pragma once
// The cancel check that every wait polls: it answers true once the work should stop. Waits poll it at
// least every 100 ms, so a stop is seen promptly without any thread being interrupted.
#include <functional>

namespace calvisk {

using CancelCheck = std::function<bool()>;

}  // namespace calvisk
