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

std::shared_ptr<PendingCalls::Admission> PendingCalls::admit(std::string_view page, std::size_t bytes,
                                                             PendingKind kind, std::size_t thread_bound) {
  return admit_call(page, bytes, kind, thread_bound).value_or(nullptr);
}

std::expected<std::shared_ptr<PendingCalls::Admission>, std::string_view> PendingCalls::admit_call(
    std::string_view page, std::size_t bytes, PendingKind kind, std::size_t thread_bound, bool always) {
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    if (it == pages_.end()) it = pages_.emplace(std::string(page), Page{}).first;
    Page& counts = it->second;
    std::string_view refusal;
    if (!always) {
      switch (kind) {
        case PendingKind::Account:
          if (counts.accounts >= limits_.account_calls) refusal = kTooManyPendingCalls;
          break;
        case PendingKind::CommandThread:
        case PendingKind::Other: {
          if (counts.calls >= limits_.calls || counts.bytes >= limits_.argument_bytes) {
            refusal = kTooManyPendingCalls;
          } else if (kind == PendingKind::CommandThread) {
            // Three quarters of what the other pages leave, and one thread while any is left.
            const std::size_t others = threads_ - counts.threads;
            const std::size_t left = thread_bound > others ? thread_bound - others : 0;
            const std::size_t share = left == 0 ? 0 : std::max<std::size_t>(1, left * 3 / 4);
            if (counts.threads >= share) refusal = kTooManyPendingCalls;
          }
          break;
        }
      }
      if (refusal.empty() &&
          (process_calls_ >= limits_.process_calls || process_bytes_ >= limits_.process_argument_bytes)) {
        refusal = kNoCommandThread;
      }
    }
    if (!refusal.empty()) {
      if (counts.calls == 0 && counts.accounts == 0) pages_.erase(it);
      return std::unexpected(refusal);
    }
    if (kind == PendingKind::Account) {
      ++counts.accounts;
    } else {
      ++counts.calls;
      counts.bytes += bytes;
      if (kind == PendingKind::CommandThread) {
        ++counts.threads;
        ++threads_;
      }
    }
    ++process_calls_;
    process_bytes_ += bytes;
  }
  return std::make_shared<Admission>(shared_from_this(), std::string(page), bytes, kind);
}

PendingCalls::Page PendingCalls::counts_of(std::string_view page) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(page);
  return it == pages_.end() ? Page{} : it->second;
}

std::size_t PendingCalls::pending(std::string_view page) const { return counts_of(page).calls; }
std::size_t PendingCalls::threads(std::string_view page) const { return counts_of(page).threads; }
std::size_t PendingCalls::account_calls(std::string_view page) const { return counts_of(page).accounts; }

std::size_t PendingCalls::process_pending() const {
  std::lock_guard lock(mutex_);
  return process_calls_;
}

void PendingCalls::release(const std::string& page, std::size_t bytes, PendingKind kind) {
  std::lock_guard lock(mutex_);
  --process_calls_;
  process_bytes_ -= bytes;
  auto it = pages_.find(page);
  if (it == pages_.end()) return;
  Page& counts = it->second;
  if (kind == PendingKind::Account) {
    --counts.accounts;
  } else {
    --counts.calls;
    counts.bytes -= bytes;
    if (kind == PendingKind::CommandThread) {
      --counts.threads;
      --threads_;
    }
  }
  if (counts.calls == 0 && counts.accounts == 0) pages_.erase(it);  // pages come and go; keep only those with calls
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
