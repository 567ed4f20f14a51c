#include "platform/text_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/memory_advice.hpp"

namespace calvisk {

TextBuffer::TextBuffer(std::string_view text) {
  if (reserve(text.size()) && !text.empty()) {
    std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
  }
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

TextBuffer::~TextBuffer() { std::free(data_); }

bool TextBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_ && data_ != nullptr) return true;
  auto* grown = static_cast<char*>(std::realloc(data_, capacity == 0 ? 1 : capacity));
  if (grown == nullptr) return false;
  data_ = grown;
  // Only the part not yet written may take the advice: it is what the next reads fault in.
  advise_huge_pages(data_ + size_, capacity - size_);
  capacity_ = capacity == 0 ? 1 : capacity;
  return true;
}

void TextBuffer::shrink_to_fit() {
  if (size_ == capacity_) return;
  if (size_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
    return;
  }
  // Shrinking in place never fails in practice; when it does, the block stays as it was.
  if (auto* shrunk = static_cast<char*>(std::realloc(data_, size_))) {
    data_ = shrunk;
    capacity_ = size_;
  }
}

void TextBuffer::erase_front(std::size_t count) {
  if (count >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + count, size_ - count);
  size_ -= count;
}

}  // namespace calvisk
