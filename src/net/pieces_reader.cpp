/*
 * Streams a body of pieces (copied texts, borrowed views and form-encoded views encoded on the
 * fly) into caller buffers of any size. The constructor fixes each piece's sent size and the body
 * total. read moves index_ and offset_ forward, and seek sets them to any body offset. carry_ is
 * shared between the two: it holds the tail of an escape that was split, and that tail goes out
 * before anything else on the next read.
 */
#include "net/pieces_reader.hpp"

#include <algorithm>
#include <cstring>

namespace calvisk {

PiecesReader::PiecesReader(const PiecesBody& body) {
  owned_.reserve(body.pieces.size());
  pieces_.reserve(body.pieces.size());
  for (const auto& piece : body.pieces) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      // owned_ was reserved to the piece count, so this emplace never reallocates and the view
      // stays valid.
      const std::string_view owned = owned_.emplace_back(*text);
      pieces_.push_back({owned, false, owned.size()});
    } else if (const auto* form = std::get_if<FormEncodedView>(&piece)) {
      // A form-encoded piece sends more bytes than its data holds, so its sent size comes from
      // form_encoded_size rather than from data.size().
      pieces_.push_back({form->data, true, form_encoded_size(form->data)});
    } else {
      const std::string_view view = std::get<std::string_view>(piece);
      pieces_.push_back({view, false, view.size()});
    }
    size_ += pieces_.back().sent_size;
  }
}

std::size_t PiecesReader::read(std::span<char> out) {
  const std::size_t room = out.size();
  char* const buffer = out.data();
  // Bytes left over from a split escape go first; if `out` is smaller than carry_, only part of it
  // goes and the loop below does not run.
  std::size_t filled = std::min(room, carry_.size());
  std::memcpy(buffer, carry_.data(), filled);
  carry_.erase(0, filled);
  while (filled < room && index_ < pieces_.size()) {
    const Piece& piece = pieces_[index_];
    if (piece.form_encoded) {
      // The returned pair is used as data bytes consumed from offset_ and bytes written into the
      // rest of `out`.
      const auto [used, written] = form_encode_some(piece.data, offset_, out.subspan(filled));
      if (used == 0 && offset_ < piece.data.size()) {
        // Less room than one escape: the next read starts with the escape's rest, in a fresh buffer.
        if (filled > 0) break;
        char escape[3];
        form_encode_some(piece.data.substr(offset_, 1), 0, escape);
        // Example: room 2 and an escape "%2F" gives "%2" now and "F" in carry_, and offset_ moves
        // past the one data byte.
        filled = room;
        std::memcpy(buffer, escape, room);
        carry_.assign(escape + room, 3 - room);
        ++offset_;
      }
      offset_ += used;
      filled += written;
    } else {
      const std::size_t n = std::min(room - filled, piece.data.size() - offset_);
      std::memcpy(buffer + filled, piece.data.data() + offset_, n);
      filled += n;
      offset_ += n;
    }
    // A finished piece moves the reader to the next one, so offset_ is always inside the current
    // piece.
    if (offset_ == piece.data.size()) {
      ++index_;
      offset_ = 0;
    }
  }
  return filled;
}

bool PiecesReader::seek(std::uint64_t offset) {
  std::uint64_t left = offset;
  // Any split escape from earlier reads is dropped; a new one may be set below.
  carry_.clear();
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    if (left < piece.sent_size) {
      index_ = i;
      if (!piece.form_encoded) {
        offset_ = static_cast<std::size_t>(left);
        return true;
      }
      // Walk the encoding up to the offset; a seek is rare (a retried connection).
      std::size_t at = 0;
      while (left > 0) {
        char escape[3];
        // Example: offset 1 into a piece whose first byte encodes as three characters gives
        // written 3 and left 1, so carry_ holds the last two characters and offset_ is 1.
        const std::size_t written = form_encode_some(piece.data.substr(at, 1), 0, escape).second;
        ++at;
        if (left < written) {
          carry_.assign(escape + left, written - left);
          break;
        }
        left -= written;
      }
      offset_ = at;
      if (offset_ == piece.data.size()) {
        ++index_;
        offset_ = 0;
      }
      return true;
    }
    left -= piece.sent_size;
  }
  // An offset equal to size() puts the reader at the end, so the next read returns 0.
  if (left != 0) return false;
  index_ = pieces_.size();
  offset_ = 0;
  return true;
}

}  // namespace calvisk
