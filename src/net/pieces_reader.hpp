#pragma once
// A pieces body as curl pulls it: the pieces in order, each form-encoded view encoded as it goes out.
// curl offers any room, a byte or two included: an escape that does not fit is split, and the rest of it
// goes out first on the next read. curl may also rewind to any offset to send the body again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace calvisk {

class PiecesReader {
 public:
  // Owned texts are copied; views (form-encoded or not) stay with the body's owner.
  explicit PiecesReader(const PiecesBody& body);
  PiecesReader(const PiecesReader&) = delete;
  PiecesReader& operator=(const PiecesReader&) = delete;

  // The bytes the whole body sends.
  std::uint64_t size() const { return size_; }
  // Puts the next bytes at the start of `out` and gives their count: at least one while the body has
  // bytes left and `out` has room, but maybe less than `out` holds (an escape that does not fit whole
  // after other bytes waits for the next read; curl takes a short read). 0 only at the end.
  std::size_t read(std::span<char> out);
  // The next read starts at `offset` of the body; false past its end.
  bool seek(std::uint64_t offset);

 private:
  struct Piece {
    std::string_view data;
    bool form_encoded = false;
    std::uint64_t sent_size = 0;
  };
  std::vector<std::string> owned_;  // reserved up front, so the views in `pieces_` stay put
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
  std::size_t index_ = 0;   // the piece being sent
  std::size_t offset_ = 0;  // bytes of it already sent (of its data, for a form-encoded piece)
  std::string carry_;       // the rest of an escape that a read or a seek split
};

}  // namespace calvisk
