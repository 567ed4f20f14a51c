#include "platform/pending_calls.hpp"

#include <memory>
#include <variant>

namespace calvisk {

PendingCalls& PendingCalls::process() {
  // Never destroyed: answers of detached bodies may come while the process exits.
  static auto* const calls = new std::shared_ptr<PendingCalls>(std::make_shared<PendingCalls>());
  return **calls;
}

std::shared_ptr<PendingCalls::Admission> PendingCalls::admit(std::string_view page, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    if (it == pages_.end()) it = pages_.emplace(std::string(page), Page{}).first;
    Page& counts = it->second;
    if (counts.calls >= limits_.calls || counts.bytes >= limits_.argument_bytes) return nullptr;
    ++counts.calls;
    counts.bytes += bytes;
  }
  return std::make_shared<Admission>(shared_from_this(), std::string(page), bytes);
}

std::size_t PendingCalls::pending(std::string_view page) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(page);
  return it == pages_.end() ? 0 : it->second.calls;
}

void PendingCalls::release(const std::string& page, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(page);
  if (it == pages_.end()) return;
  --it->second.calls;
  it->second.bytes -= bytes;
  if (it->second.calls == 0) pages_.erase(it);  // windows come and go; keep only pages with calls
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
