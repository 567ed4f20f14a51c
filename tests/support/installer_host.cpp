/*
 * Builds synthetic installer bytes (a PE image with a chosen machine field, a ZIP local header)
 * and runs InstallerHost, a cpp-httplib HTTP or HTTPS server on its own thread that answers GET
 * paths with replies set by serve(). handle() records each request, then streams the reply in
 * pieces through a content provider that can delay the headers, pause at an offset, throttle every
 * piece, pad the body with generated bytes or declare a length it does not send. Pauses and
 * hangups are counted under mutex_ and signalled on changed_, which the wait_for_ methods and
 * sleep() share; the destructor sets stopping_ to free any sleeping handler.
 */
#include "support/installer_host.hpp"

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include <httplib.h>

namespace calvisk::test {

namespace {

// Writes little-endian; the caller keeps at + 1 inside the string.
void put_le16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A write to a client that has already closed would otherwise raise SIGPIPE and end the whole test
// process; the signal is ignored once per process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string pe_installer(std::uint16_t machine, std::size_t size) {
  // The headers are written into at least 70 bytes and the result is then cut to `size`, so a
  // small size truncates them: size 2 gives just "MZ". Offset 60 holds 64, the position of the
  // "PE\0\0" signature, and the machine field follows at 68. Bytes from 70 on are stream_byte of
  // their own offset.
  std::string bytes(std::max<std::size_t>(size, 70), '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put_le32(bytes, 60, 64);
  bytes.replace(64, 4, std::string("PE\0\0", 4));
  put_le16(bytes, 68, machine);
  for (std::size_t i = 70; i < bytes.size(); ++i) bytes[i] = stream_byte(i);
  bytes.resize(size);
  return bytes;
}

std::string zip_archive(std::size_t size) {
  // Works like pe_installer: bytes 4 to 29 stay zero after the signature, bytes from 30 on are
  // generated, and a size under 30 cuts the header.
  std::string bytes(std::max<std::size_t>(size, 30), '\0');
  bytes.replace(0, 4, std::string("PK\x03\x04", 4));
  for (std::size_t i = 30; i < bytes.size(); ++i) bytes[i] = stream_byte(i);
  bytes.resize(size);
  return bytes;
}

InstallerHost::InstallerHost(Scheme scheme, std::string address, std::shared_ptr<const TestCertificates> certificates)
    : scheme_(scheme), address_(std::move(address)), certificates_(std::move(certificates)) {
  ignore_sigpipe();
  if (scheme_ == kHttps) {
    if (!certificates_) certificates_ = std::make_shared<const TestCertificates>();
    server_ = std::make_unique<httplib::SSLServer>(certificates_->cert_file().c_str(),
                                                   certificates_->key_file().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // A server that could not be set up (for HTTPS, one whose certificate or key did not load) fails
  // here rather than at the first request.
  if (!server_->is_valid()) throw std::runtime_error("installer host: setup failed");
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(&request, &response);
  });
  // Binding first makes the port known before the thread starts. Waiting for is_running means a
  // request sent right after construction finds the server listening.
  port_ = server_->bind_to_any_port(address_);
  if (port_ <= 0) throw std::runtime_error("installer host: cannot listen on " + address_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

InstallerHost::~InstallerHost() {
  {
    // stopping_ is set and announced before stop(), so handlers parked in sleep() abandon their
    // replies and return, and the server's threads can finish before the join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string InstallerHost::base_url() const {
  return std::string(scheme_ == kHttps ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

std::string InstallerHost::ca_file() const {
  return scheme_ == kHttps ? certificates_->ca_file().string() : "";
}

void InstallerHost::serve(std::string path, InstallerReply reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(path)] = std::move(reply);
}

// Example: from "/r", hops 3, target "/f" serves /r -> /r/1 -> /r/2 -> /f. Zero hops serves
// nothing, and each path replaces any earlier reply of that path.
void InstallerHost::redirect_chain(const std::string& from, int hops, const std::string& target) {
  for (int i = 0; i < hops; ++i) {
    const std::string path = i == 0 ? from : from + "/" + std::to_string(i);
    const std::string next = i + 1 < hops ? from + "/" + std::to_string(i + 1) : target;
    serve(path, {.status = 302, .content_type = "text/plain", .body = "moved", .headers = {{"Location", next}}});
  }
}

std::vector<RecordedRequest> InstallerHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int InstallerHost::hangups() const {
  std::lock_guard lock(mutex_);
  return hangups_;
}

bool InstallerHost::wait_for_hangups(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return hangups_ >= count; });
}

bool InstallerHost::wait_for_pauses(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pauses_ >= count; });
}

bool InstallerHost::sleep(std::optional<std::chrono::milliseconds> duration) const {
  std::unique_lock lock(mutex_);
  if (!duration) {
    changed_.wait(lock, [&] { return stopping_; });
    return false;
  }
  // Returns true when the whole duration passed and false as soon as the host stops. With no
  // duration it ends only at stop, and so always returns false.
  return !changed_.wait_for(lock, *duration, [&] { return stopping_; });
}

void InstallerHost::handle(const void* request_ptr, void* response_ptr) {
  const auto& request = *static_cast<const httplib::Request*>(request_ptr);
  auto& response = *static_cast<httplib::Response*>(response_ptr);

  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  for (const auto& [name, value] : request.headers) {
    // Leaves out the address entries cpp-httplib adds to the header map, so the recorded headers
    // are the ones the client sent.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
      recorded.headers.emplace_back(name, value);
    }
  }
  std::optional<InstallerReply> found;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    // Recording and lookup happen under one lock, and the notify lets waiters see the new request.
    if (auto it = replies_.find(request.path); it != replies_.end()) found = it->second;
    // A reply that delays its headers counts its pause when the request arrives, before the wait
    // begins.
    if (found && found->wait_before_headers.count() > 0) ++pauses_;
  }
  changed_.notify_all();
  if (!found) {
    response.status = 404;
    response.set_content("<html><body>not found</body></html>", "text/html");
    return;
  }
  // Held in a shared_ptr because cpp-httplib calls the content providers after handle() returns,
  // and each provider keeps its own reference.
  const auto reply = std::make_shared<const InstallerReply>(std::move(*found));
  // If the host stops during this wait, handle() returns without setting a status or headers.
  if (reply->wait_before_headers.count() > 0 && !sleep(reply->wait_before_headers)) return;

  response.status = reply->status;
  for (const auto& [name, value] : reply->headers) response.set_header(name, value);
  const std::string content_type = reply->content_type.value_or("");
  const std::uint64_t size = reply->body.size() + reply->filler;

  // 26 letters repeated, so that a generated piece can start at any phase of the pattern.
  auto pattern = std::make_shared<std::string>(reply->piece + 26, '\0');
  for (std::size_t i = 0; i < pattern->size(); ++i) (*pattern)[i] = stream_byte(i);

  // Writes the piece at `offset`; false ends the reply (the client went away, or the body ends early).
  auto provide = [this, reply, size, pattern](std::uint64_t offset, httplib::DataSink& sink) {
    // The body ends at the shorter of its real and declared sizes. With a body of 100 bytes and a
    // declared length of 200, the call at offset 100 returns false and the client gets 100 of the
    // 200 bytes.
    const std::uint64_t end = std::min(size, reply->declared_length.value_or(size));
    if (offset >= end) {
      // A chunked reply ends cleanly; a fixed-length one only gets here when it declared more than
      // it has, and false cuts it short.
      if (reply->chunked) sink.done();
      return reply->chunked;
    }
    if (reply->pause_at && offset == *reply->pause_at) {
      {
        std::lock_guard lock(mutex_);
        ++pauses_;
      }
      changed_.notify_all();
      if (!sleep(reply->pause_for)) return false;
    } else if (reply->piece_pause.count() > 0 && offset > 0 && !sleep(reply->piece_pause)) {
      return false;
    }
    std::uint64_t count = std::min<std::uint64_t>(reply->piece, end - offset);
    // Caps the piece so that some call lands exactly on pause_at: with piece 1000 and pause_at
    // 1500, the writes are 0..999 and 1000..1499, then the pause.
    if (reply->pause_at && offset < *reply->pause_at) count = std::min(count, *reply->pause_at - offset);
    bool written;
    if (offset >= reply->body.size()) {
      // The pattern repeats every 26 bytes, so reading from offset % 26 gives the same bytes
      // stream_byte would give from offset on.
      written = sink.write(pattern->data() + offset % 26, static_cast<std::size_t>(count));
    } else {
      std::string bytes = reply->body.substr(offset, count);
      // A piece that straddles the end of the body is completed with generated bytes of the same
      // absolute offsets.
      for (std::uint64_t at = offset + bytes.size(); at < offset + count; ++at) bytes += stream_byte(at);
      written = sink.write(bytes.data(), bytes.size());
    }
    if (!written) {
      {
        std::lock_guard lock(mutex_);
        // A failed write means the client went away; it is counted as a hangup for
        // wait_for_hangups.
        ++hangups_;
      }
      changed_.notify_all();
      return false;
    }
    return true;
  };
  if (reply->chunked) {
    response.set_chunked_content_provider(content_type,
                                          [provide](std::size_t offset, httplib::DataSink& sink) {
                                            return provide(offset, sink);
                                          });
  } else if (size == 0 && !reply->declared_length) {
    // An empty reply with no declared length is sent as a plain empty body, without a provider.
    response.set_content("", content_type);
  } else {
    // The Content-Length header is the declared length when one is given, else the real size.
    response.set_content_provider(static_cast<std::size_t>(reply->declared_length.value_or(size)), content_type,
                                  [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    return provide(offset, sink);
                                  });
  }
}

}  // namespace calvisk::test
