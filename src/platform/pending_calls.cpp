#include "platform/pending_calls.hpp"

#include <algorithm>
#include <memory>
#include <variant>

namespace calvisk {

PendingCalls& PendingCalls::process() {
  // Never destroyed: answers of detached bodies may come while the process exits.
  static auto* const calls = new std::shared_ptr<PendingCalls>(std::make_shared<PendingCalls>());
  return **calls;
}

std::shared_ptr<PendingCalls::Admission> PendingCalls::admit(std::string_view page, std::size_t bytes,
                                                             PendingKind kind, std::size_t thread_bound) {
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    if (it == pages_.end()) it = pages_.emplace(std::string(page), Page{}).first;
    Page& counts = it->second;
    bool admitted = false;
    switch (kind) {
      case PendingKind::Account:
        admitted = counts.accounts < limits_.account_calls;
        if (admitted) ++counts.accounts;
        break;
      case PendingKind::CommandThread:
      case PendingKind::Other: {
        admitted = counts.calls < limits_.calls && counts.bytes < limits_.argument_bytes;
        if (admitted && kind == PendingKind::CommandThread) {
          // Three quarters of what the other pages leave, and one thread while any is left.
          const std::size_t others = threads_ - counts.threads;
          const std::size_t left = thread_bound > others ? thread_bound - others : 0;
          const std::size_t share = left == 0 ? 0 : std::max<std::size_t>(1, left * 3 / 4);
          admitted = counts.threads < share;
          if (admitted) {
            ++counts.threads;
            ++threads_;
          }
        }
        if (admitted) {
          ++counts.calls;
          counts.bytes += bytes;
        }
        break;
      }
    }
    if (!admitted) {
      if (counts.calls == 0 && counts.accounts == 0) pages_.erase(it);
      return nullptr;
    }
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

void PendingCalls::release(const std::string& page, std::size_t bytes, PendingKind kind) {
  std::lock_guard lock(mutex_);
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

// Counts what the serializer writes, and keeps none of it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit CountingOutput(std::size_t& count) : count_(count) {}
  void write_character(char) override { ++count_; }
  void write_characters(const char*, std::size_t length) override { count_ += length; }

 private:
  std::size_t& count_;
};

}  // namespace

std::size_t payload_bytes(const InvokePayload& payload) {
  struct Size {
    std::size_t operator()(const nlohmann::json& value) const {
      // The length of the value's compact text, counted as it is written, so that a large value is never
      // copied just to learn its size. A string that is no UTF-8 (only a caller other than the shell makes
      // one) must not make this throw.
      std::size_t count = 0;
      nlohmann::detail::serializer<nlohmann::json> writer(std::make_shared<CountingOutput>(count), ' ',
                                                          nlohmann::json::error_handler_t::replace);
      writer.dump(value, false, false, 0);
      return count;
    }
    std::size_t operator()(const std::vector<std::uint8_t>& bytes) const { return bytes.size(); }
    std::size_t operator()(const JsonArgsText& text) const { return text.size(); }
  };
  return std::visit(Size{}, payload);
}

}  // namespace calvisk
