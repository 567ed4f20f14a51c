// The text of a large message in one heap block that grows in place as it is read (a large block grows by
// remapping, without a copy) and is never filled before it is written, so that memory holds the text once.
#pragma once

#include <cstddef>
#include <string_view>

namespace calvisk {

class TextBuffer {
 public:
  TextBuffer() = default;
  explicit TextBuffer(std::string_view text);
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer();

  // Room for at least `capacity` bytes in all; false when memory is short.
  bool reserve(std::size_t capacity);
  // Gives back the room after the text (all of the block when the text is empty).
  void shrink_to_fit();
  std::size_t capacity() const { return capacity_; }
  // The free room after the text, to be written and then committed.
  char* room() { return data_ + size_; }
  std::size_t room_size() const { return capacity_ - size_; }
  void commit(std::size_t written) { size_ += written; }
  // Drops the first `count` bytes (one move within the block).
  void erase_front(std::size_t count);

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace calvisk
