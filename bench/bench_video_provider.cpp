// The video workspace's direct calls under load, in modes that video_provider_vs_reference.sh runs against
// reference tools:
//   bench_video_provider relay-serve              a loopback image relay that reads each upload whole and
//                                                 answers it; prints its base address, serves until killed
//   bench_video_provider make-data-url FILE MIB   a data URL of MIB MiB of random bytes (the reference's input)
//   bench_video_provider relay-form FILE OUT      the form the upload sends for the data URL in FILE
//   bench_video_provider relay-upload BASE FILE RUNS
//                                                 uploads the data URL in FILE RUNS times; prints "<best
//                                                 seconds> <data URL bytes> <peak RSS KiB> <RSS KiB before>"
//   bench_video_provider catalog-serve ROWS       the https asset peer with ROWS assets and one group, and an
//                                                 https page host for the reference; prints "<peer host>
//                                                 <peer CA> <page URL> <page CA> <calls>", serves until killed
//   bench_video_provider catalog HOST CA RUNS     lists the catalogue RUNS times; prints "<best seconds>
//                                                 <rows> <answer bytes> <peak RSS KiB> <RSS KiB before>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "bench_measure.hpp"
#include "core/base64.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "support/cloud_asset_peer.hpp"
#include "support/test_server.hpp"
#include "video/cloud_catalog.hpp"
#include "video/reference_relay.hpp"

namespace {

using calvisk::bench::peak_rss_kib;
using calvisk::bench::peak_rss_mib;
using calvisk::bench::seconds_since;

namespace fs = std::filesystem;
using namespace calvisk;
using nlohmann::json;
using Steady = std::chrono::steady_clock;



long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Read into a string of the file's size, so that reading adds no copy of its own to the peak.
std::string read_whole(const fs::path& path) {
  std::string text(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// One upload at a time: the head, "100 Continue" when asked, the body read whole, then the answer.
int relay_serve() {
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::cout << "http://127.0.0.1:" << ntohs(address.sin_port) << std::endl;
  const std::string answer = R"({"status":"ok","url":"/stored.png","hash":"h","delete_url":"/delete/h"})";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    std::size_t body_seen = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      head.append(buffer.data(), static_cast<std::size_t>(got));
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        body_seen = head.size() - end - 4;
        head.resize(end);
        break;
      }
    }
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t body_size = 0;
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      body_size = std::stoull(lower.substr(at + 15));
    }
    if (lower.find("expect: 100-continue") != std::string::npos) {
      constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::write(fd, go_on.data(), go_on.size());
    }
    while (body_seen < body_size) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      body_seen += static_cast<std::size_t>(got);
    }
    (void)!::write(fd, reply.data(), reply.size());
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

int make_data_url(const fs::path& file, std::uint64_t mib) {
  std::string bytes(mib << 20, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  std::ofstream(file, std::ios::binary) << "data:image/png;base64," << base64_encode(bytes);
  return 0;
}

int relay_form(const fs::path& file, const fs::path& out) {
  std::ofstream(out, std::ios::binary) << relay_upload_form(read_whole(file), "png", "");
  return 0;
}

int relay_upload(const std::string& base, const fs::path& file, int runs) {
  const long before = current_rss_kib();
  double best = 1e9;
  std::size_t size = 0;
  for (int i = 0; i < runs; ++i) {
    VideoReferenceUploadRequest request{base, "", read_whole(file), "reference.png"};
    size = request.data_url.size();
    const auto start = Steady::now();
    auto answer = upload_reference_to_relay(std::move(request), default_video_provider_settings());
    const double took = seconds_since(start);
    if (!answer) {
      std::cerr << "upload failed: " << answer.error() << "\n";
      return 1;
    }
    best = std::min(best, took);
  }
  std::cout << best << " " << size << " " << peak_rss_kib() << " " << before << "\n";
  return 0;
}

// A page of 100 assets as the peer writes them, for the reference's host.
std::string sample_page() {
  json items = json::array();
  for (int i = 1; i <= 100; ++i) {
    const std::string n = std::to_string(5000 + i);
    items.push_back({{"Id", "AIGC-a" + n}, {"Name", "asset " + n}, {"GroupId", "AIGC-g1"}, {"AssetType", "Image"},
                     {"Status", "Active"}, {"URL", "https://cdn.example/" + n + ".png"}, {"ProjectName", "project-1"}});
  }
  return json{{"ResponseMetadata", {{"RequestId", "peer"}, {"Action", "ListAssets"}}},
              {"Result", {{"Items", std::move(items)}, {"PageNumber", 51}, {"PageSize", 100}, {"TotalCount", 10000}}}}
      .dump();
}

int catalog_serve(std::uint64_t rows) {
  test::CloudAssetPeer peer;
  peer.set_catalog("AIGC", 1, rows);
  test::TestServer pages(test::TestServer::kTls);
  pages.reply("POST", "/page", {.body = sample_page(), .content_type = "application/json"});
  const std::uint64_t calls = 1 + (rows + kCloudPageSize - 1) / kCloudPageSize;
  std::cout << peer.host() << " " << peer.ca_file() << " " << pages.url("/page") << " " << pages.ca_file() << " "
            << calls << std::endl;
  for (;;) ::pause();
}

int catalog(const std::string& host, const std::string& ca, int runs) {
  const fs::path root = fs::temp_directory_path() / ("calvisk-bench-catalog-" + std::to_string(::getpid()));
  fs::create_directories(root);
  FakeFolders folders(root);
  KeyFileProtection protection(root / "keys");
  const VideoCredentialsStore store{folders, protection};
  if (!save_video_credentials(store, {.api_key = "sk", .access_key_id = "AKTEST", .secret_access_key = "SKTEST",
                                      .project_name = "project-1"})) {
    return 1;
  }
  VideoProviderSettings settings;
  settings.cloud_asset_host = host;
  settings.http.ca_file = ca;
  const long before = current_rss_kib();
  double best = 1e9;
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    auto listed = list_cloud_assets(store, settings, {std::string("AIGC")});
    const double took = seconds_since(start);
    if (!listed) {
      std::cerr << "listing failed: " << listed.error() << "\n";
      return 1;
    }
    best = std::min(best, took);
    rows = (*listed)["assets"].size() + (*listed)["groups"].size();
    bytes = listed->dump().size();
  }
  fs::remove_all(root);
  std::cout << best << " " << rows << " " << bytes << " " << peak_rss_kib() << " " << before << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay-serve" && argc == 2) return relay_serve();
  if (mode == "make-data-url" && argc == 4) return make_data_url(argv[2], std::stoull(argv[3]));
  if (mode == "relay-form" && argc == 4) return relay_form(argv[2], argv[3]);
  if (mode == "relay-upload" && argc == 5) return relay_upload(argv[2], argv[3], std::stoi(argv[4]));
  if (mode == "catalog-serve" && argc == 3) return catalog_serve(std::stoull(argv[2]));
  if (mode == "catalog" && argc == 5) return catalog(argv[2], argv[3], std::stoi(argv[4]));
  std::cerr << "usage: bench_video_provider relay-serve | make-data-url FILE MIB | relay-form FILE OUT | relay-upload BASE FILE RUNS | "
               "catalog-serve ROWS | catalog HOST CA RUNS\n";
  return 2;
}
