#include "platform/pending_calls.hpp"

#include <algorithm>
#include <memory>
#include <ostream>
#include <streambuf>
#include <variant>

#include "core/runtime.hpp"

namespace calvisk {

PendingCalls& PendingCalls::process() {
  // Never destroyed: answers of detached bodies may come while the process exits.
  static auto* const calls = new std::shared_ptr<PendingCalls>(std::make_shared<PendingCalls>());
  return **calls;
}

namespace {

// Three quarters of what the others leave of `pool`, and one while any is left.
std::size_t fair_share(std::size_t pool, std::size_t others) {
  const std::size_t left = pool > others ? pool - others : 0;
  return left == 0 ? 0 : std::max<std::size_t>(1, left * 3 / 4);
}

// The refusal of a holder that holds `held` of a `pool` whose holders hold `total` together, `held`
// included, and asks for more: none while it holds less than its fair share. Past it, the window's own
// doing when it holds what it would have alone, the others' otherwise.
std::string_view share_refusal(std::size_t held, std::size_t pool, std::size_t total) {
  if (held < fair_share(pool, total - held)) return {};
  return held >= fair_share(pool, 0) ? kTooManyPendingCalls : kNoCommandThread;
}

// The account service's threads that the calls which are not always taken may hold together.
std::size_t bounded_accounts(std::size_t pool) { return pool - pool / 4; }

}  // namespace

std::string_view PendingCalls::refusal(const Holder& holder, std::size_t bytes, PendingKind kind, std::size_t threads,
                                       bool always) const {
  if (always) {
    // Never refused for what else is pending: only the window's reserve for such calls bounds them.
    const bool over =
        holder.always_calls >= limits_.always_calls || holder.always_bytes + bytes > limits_.always_bytes;
    return over ? kTooManyPendingCalls : std::string_view();
  }
  if (kind == PendingKind::Account) {
    if (holder.accounts >= limits_.account_calls) return kTooManyPendingCalls;
    const std::string_view refused = share_refusal(holder.accounts, bounded_accounts(threads), process_.accounts);
    if (!refused.empty()) return refused;
  } else {
    // The reserve is beside the window's bounds: it takes nothing of them.
    if (holder.calls - holder.always_calls >= limits_.calls ||
        holder.bytes - holder.always_bytes >= limits_.argument_bytes) {
      return kTooManyPendingCalls;
    }
    if (kind == PendingKind::CommandThread) {
      const std::string_view refused = share_refusal(holder.threads, threads, process_.threads);
      if (!refused.empty()) return refused;
    }
  }
  // A window with nothing pending is taken whatever the others hold, and so is one that holds only what its
  // hidden pages keep and its reserve: neither is a call of its own. What it keeps grows within its share.
  if (kind == PendingKind::Kept ? holder.empty() : holder.idle()) return {};
  const std::string_view refused = share_refusal(holder.calls + holder.accounts, limits_.process_calls, process_.calls);
  if (!refused.empty()) return refused;
  return share_refusal(holder.bytes, limits_.process_argument_bytes, process_.bytes);
}

void PendingCalls::add(Holder& holder, std::size_t bytes, PendingKind kind, bool always) {
  ++process_.calls;
  process_.bytes += bytes;
  holder.bytes += bytes;
  if (always) {
    ++holder.calls;
    ++holder.always_calls;
    holder.always_bytes += bytes;
  } else if (kind == PendingKind::Account) {
    ++holder.accounts;
    ++process_.accounts;
  } else {
    ++holder.calls;
    if (kind == PendingKind::Kept) ++holder.kept;
    if (kind == PendingKind::CommandThread) {
      ++holder.threads;
      ++process_.threads;
    }
  }
}

void PendingCalls::remove(Holder& holder, std::size_t bytes, PendingKind kind, bool always) {
  --process_.calls;
  process_.bytes -= bytes;
  holder.bytes -= bytes;
  if (always) {
    --holder.calls;
    --holder.always_calls;
    holder.always_bytes -= bytes;
  } else if (kind == PendingKind::Account) {
    --holder.accounts;
    --process_.accounts;
  } else {
    --holder.calls;
    if (kind == PendingKind::Kept) --holder.kept;
    if (kind == PendingKind::CommandThread) {
      --holder.threads;
      --process_.threads;
    }
  }
}

void PendingCalls::forget_if_empty(const std::shared_ptr<Holder>& holder) {
  // Windows come and go: keep only those with calls.
  if (holder == gone_ || !holder->empty()) return;
  if (auto it = windows_.find(holder->window); it != windows_.end() && it->second == holder) windows_.erase(it);
}

std::expected<PendingCalls::Share, std::string_view> PendingCalls::admit(std::string_view window, std::size_t bytes,
                                                                         PendingKind kind, std::size_t threads,
                                                                         bool always) {
  std::shared_ptr<Holder> holder;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
      auto made = std::make_shared<Holder>();
      made->window = std::string(window);
      it = windows_.emplace(made->window, std::move(made)).first;
    }
    holder = it->second;
    if (const std::string_view refused = refusal(*holder, bytes, kind, threads, always); !refused.empty()) {
      forget_if_empty(holder);
      return std::unexpected(refused);
    }
    add(*holder, bytes, kind, always);
  }
  return std::shared_ptr<Admission>(
      new Admission(shared_from_this(), std::move(holder), bytes, kind, threads, always));
}

void PendingCalls::Admission::release() {
  std::lock_guard lock(owner_->mutex_);
  if (!holder_) return;
  owner_->remove(*holder_, bytes_, kind_, always_);
  owner_->forget_if_empty(holder_);
  holder_.reset();
}

bool PendingCalls::Admission::run_on() {
  std::lock_guard lock(owner_->mutex_);
  const std::shared_ptr<Holder>& gone = owner_->gone_;
  // A sign-in or logout goes on counting in its window: the next page of the window finds it there, so
  // reloads cannot pile such calls up beyond the window's bounds.
  if (!holder_ || holder_ == gone || always_) return true;
  if (kind_ == PendingKind::CommandThread && gone->threads >= pool_ / 2) return false;
  if (kind_ == PendingKind::Account && gone->accounts >= bounded_accounts(pool_) / 2) return false;
  owner_->remove(*holder_, bytes_, kind_, always_);
  owner_->forget_if_empty(holder_);
  owner_->add(*gone, bytes_, kind_, always_);
  holder_ = gone;
  return true;
}

std::expected<void, std::string_view> PendingCalls::Admission::grow(std::size_t bytes) {
  std::lock_guard lock(owner_->mutex_);
  if (!holder_) return {};
  // The call's own bytes count: a call that keeps growing cannot grow past its window's bounds.
  const Holder& holder = *holder_;
  const PendingCallLimits& limits = owner_->limits_;
  const Counts& process = owner_->process_;
  // Only messages still arriving and what hidden pages keep grow, and they are never always taken.
  if (always_ || holder.bytes - holder.always_bytes + bytes > limits.argument_bytes) {
    return std::unexpected(kTooManyPendingCalls);
  }
  // As if the grown bytes were asked for by a call of their own.
  const std::size_t grown = holder.bytes + bytes;
  if (grown > fair_share(limits.process_argument_bytes, process.bytes - holder.bytes)) {
    return std::unexpected(grown > fair_share(limits.process_argument_bytes, 0) ? kTooManyPendingCalls
                                                                                : kNoCommandThread);
  }
  holder_->bytes += bytes;
  owner_->process_.bytes += bytes;
  bytes_ += bytes;
  return {};
}

PendingCalls::Counts PendingCalls::counts_of(std::string_view window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? Counts{} : Counts(*it->second);
}

std::size_t PendingCalls::pending(std::string_view window) const { return counts_of(window).calls; }
std::size_t PendingCalls::threads(std::string_view window) const { return counts_of(window).threads; }
std::size_t PendingCalls::account_calls(std::string_view window) const { return counts_of(window).accounts; }

std::size_t PendingCalls::gone_pending() const {
  std::lock_guard lock(mutex_);
  return gone_->calls;
}

std::size_t PendingCalls::gone_threads() const {
  std::lock_guard lock(mutex_);
  return gone_->threads;
}

std::size_t PendingCalls::gone_account_calls() const {
  std::lock_guard lock(mutex_);
  return gone_->accounts;
}

std::size_t PendingCalls::pending_bytes(std::string_view window) const { return counts_of(window).bytes; }

std::size_t PendingCalls::process_pending() const {
  std::lock_guard lock(mutex_);
  return process_.calls;
}

std::size_t PendingCalls::process_bytes() const {
  std::lock_guard lock(mutex_);
  return process_.bytes;
}

namespace {

// Counts what is written through it, and keeps none of it.
class CountingBuffer final : public std::streambuf {
 public:
  std::size_t count = 0;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<std::size_t>(n);
    return n;
  }
};

}  // namespace

std::size_t payload_bytes(const InvokePayload& payload) {
  struct Size {
    std::size_t operator()(const nlohmann::json& value) const {
      // The length of the value's compact text, counted as it is written, so that a large value is never
      // copied just to learn its size.
      CountingBuffer counter;
      std::ostream out(&counter);
      try {
        out << value;
        return counter.count;
      } catch (const nlohmann::json::type_error&) {
        // A string that is no UTF-8 (only a caller other than the shell makes one): its text as the
        // replacing dump writes it.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
      }
    }
    std::size_t operator()(const std::vector<std::uint8_t>& bytes) const { return bytes.size(); }
    std::size_t operator()(const JsonArgsText& text) const { return text.size(); }
  };
  return std::visit(Size{}, payload);
}

}  // namespace calvisk
