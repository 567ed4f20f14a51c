#pragma once
// The reception's name for a deadline of one guarded exchange (see ExchangeDeadline): it bounds the send
// or read that the task starts on this thread while it lives, and nothing else of the task.
#include "session/guarded_request.hpp"

namespace calvisk {

using TaskDeadline = ExchangeDeadline;

}  // namespace calvisk
