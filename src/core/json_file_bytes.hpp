#pragma once
// The bytes of a JSON file, held in memory for one parse (core/json_large.hpp).
//
// A file that only this process writes (a reply body in our private temporary folder) is mapped: nothing
// is copied, and the pages behind a long string already taken out can be handed back, since the kernel
// reads them from the file again should they be touched. Any other file is read into memory of our own,
// as a mapped file that another program shortens under us would fault.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace calvisk {

class JsonFileBytes {
 public:
  // The whole file open on `fd`, from its start (a pipe from where it stands); at most `limit` + 1 bytes are
  // taken. The error is errno.
  static std::expected<JsonFileBytes, int> load(int fd, bool private_file, std::uint64_t limit);

  JsonFileBytes(JsonFileBytes&& other) noexcept;
  JsonFileBytes& operator=(JsonFileBytes&&) = delete;
  JsonFileBytes(const JsonFileBytes&) = delete;
  ~JsonFileBytes();

  std::string_view bytes() const { return {data_, size_}; }
  // The file holds more than `limit` bytes; bytes() is then not the whole file.
  bool over_limit() const { return over_limit_; }
  // Hands back the memory of the whole pages before `end`, for a mapped file only; the bytes there stay
  // readable.
  void release_before(const char* end) noexcept;

 private:
  JsonFileBytes() = default;
  std::expected<void, int> read_all(int fd, std::uint64_t limit, std::size_t expected_size, bool seekable);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes mapped at data_
  bool mapped_file_ = false;
  bool over_limit_ = false;
  std::size_t released_ = 0;  // bytes from data_ already handed back
};

}  // namespace calvisk
