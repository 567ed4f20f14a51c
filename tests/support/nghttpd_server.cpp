/*
 * Starts an nghttpd process on a free loopback port that serves files from a fresh temporary
 * folder, using the key and certificate files from certificates_, and kills it and removes the
 * folder on destruction. The constructor picks a port, spawns the server with its standard streams
 * on /dev/null and a reset signal state, then connects repeatedly until the port accepts. If the
 * child dies first or never listens, it tries again with a new port, up to five times. add_file
 * writes into the served folder, and url builds an https address on the chosen port.
 */
#include "support/nghttpd_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

// Passed to posix_spawn, so the server inherits this process's environment.
extern char** environ;

namespace calvisk::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the kernel just handed out and that nobody holds now.
int free_port() {
  // Binding to port 0 makes the kernel choose an unused port, which getsockname reads back.
  // Closing the socket frees the port for nghttpd, so another process can take it in between.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("nghttpd: no socket");
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("nghttpd: no free port");
  return ntohs(address.sin_port);
}

// A successful connect means something listens on the port; a refused connect or a failed socket
// answers false.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string find_nghttpd() {
  // The first executable path in this fixed order wins.
  for (const char* candidate : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd", "/usr/local/bin/nghttpd"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("nghttpd is not installed (Debian package nghttp2-server; scripts/setup installs it)");
}

}  // namespace

// docroot_ exists before the body runs, and a throwing constructor runs no destructor, so the
// failure branch at the end removes the folder itself.
NghttpdServer::NghttpdServer() : docroot_(make_temp_folder("calvisk-nghttpd")) {
  const std::string program = find_nghttpd();
  // The port may be taken between the probe and nghttpd's bind; a few tries make that harmless.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    // The port, key file and certificate file follow the options as positional arguments.
    std::vector<std::string> args = {program,
                                     "--address=127.0.0.1",
                                     "--htdocs=" + docroot_.string(),
                                     std::to_string(port_),
                                     certificates_.key_file().string(),
                                     certificates_.cert_file().string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive the posix_spawn call; the
    // trailing null ends the list.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's output goes to /dev/null, so nothing it prints mixes into the test output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The server starts with no signal blocked or ignored, whatever the caller did with its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn ends the retries at once; pid_ stays -1 and the constructor throws below.
    if (spawned != 0) break;
    // Up to 200 checks 10 ms apart, about two seconds, for the port to accept.
    for (int wait = 0; wait < 200; ++wait) {
      if (accepts(port_)) {
        pid_ = pid;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it died: most likely the port was taken
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child still running after the wait (waitpid with WNOHANG answers 0) never listened, so it
    // is killed and reaped before the next try. A child that exited has already been reaped by one
    // of the waitpid calls.
    if (pid_ < 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) {
    std::filesystem::remove_all(docroot_);
    throw std::runtime_error("nghttpd did not start listening");
  }
}

// Only a fully constructed server is destroyed, so pid_ here is the started child.
NghttpdServer::~NghttpdServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(docroot_, ignored);
}

// Writes `size` bytes of the stream_byte pattern in blocks of 26 × 40,000 = 1,040,000 bytes. For
// example, 2,500,000 bytes are two full blocks plus 420,000 bytes of a third.
void NghttpdServer::add_file(std::string_view name, std::uint64_t size) {
  std::ofstream out(docroot_ / name, std::ios::binary);
  std::string block(26 * 40'000, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = stream_byte(i);
  // Each block starts at a multiple of 26, so it repeats the pattern from its own start.
  for (std::uint64_t written = 0; written < size;) {
    // Only the last write can be shorter than a block.
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written));
    out.write(block.data(), n);
    written += static_cast<std::uint64_t>(n);
  }
  // flush reports any earlier failed write, so a short or unwritable file throws instead of being
  // served.
  if (!out.flush()) throw std::runtime_error("nghttpd: cannot write the served file");
}

void NghttpdServer::add_file(std::string_view name, std::string_view content) {
  std::ofstream out(docroot_ / name, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("nghttpd: cannot write the served file");
}

std::string NghttpdServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace calvisk::test
