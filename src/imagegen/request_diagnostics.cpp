/*
 * Saves a failed image request for later study, only when the diagnostics switch is exactly "1",
 * as a new folder holding the body, up to ten reference images, a JSON description and a
 * completion marker, then trims old folders. save_image_request_diagnostic checks the switch and
 * base, calls write_diagnostic, then prune_image_request_diagnostics. Every file is created
 * exclusively and without following links, and the marker comes last. Pruning therefore counts
 * only folders whose marker reads back exactly. Every outcome is one line on standard error, never
 * a change to the failure itself.
 */
#include "imagegen/request_diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "core/file_reading.hpp"
#include "core/file_steps.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/utc_timestamp.hpp"
#include "net/url.hpp"
#include "platform/folders.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kResponseNote = "Existing client error text; upstream response may be truncated.";

// Shared by every thread of the process: with the stamp and pid it gives two failures in the same
// stamp different folder names, since mkdir below refuses a name that exists.
std::atomic<std::uint64_t> folder_sequence{0};

bool switched_on() {
  // Only the exact text "1" turns saving on; "true", "0" or an empty value leave it off.
  const char* value = std::getenv(std::string(kDiagnosticsSwitch).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

std::string system_error(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// A new file of the folder: never over an existing one.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails on an existing name and O_NOFOLLOW on a link in the last component, so a write
  // never replaces or follows into another file; 0600 limits it to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(system_error("open", path, errno));
  // A write may take fewer bytes than asked, so the loop resends the rest, retrying after EINTR;
  // an empty view still leaves an empty file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_error("write", path, error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(system_error("close", path, errno));
  return {};
}

std::expected<fs::path, std::string> write_diagnostic(const fs::path& base, const DiagnosticRequest& request,
                                                      WallTime now) {
  // Checked before anything is created: a body of exactly 134'217'728 bytes passes, one byte more
  // fails.
  if (request.body.size() > kDiagnosticMaxBodyBytes) return std::unexpected(std::string(kDiagnosticTooLarge));
  if (auto made = ensure_dir(base); !made) return std::unexpected(std::move(made.error()));

  // For example "failure-<stamp>-4321-2" for process 4321's third save.
  const std::string name = std::string(kDiagnosticFolderPrefix) + compact_utc_stamp(now) + "-" +
                           std::to_string(::getpid()) + "-" + std::to_string(folder_sequence.fetch_add(1));
  const fs::path folder = base / name;
  // Without O_EXCL-like protection a folder would be reused; mkdir instead fails on an existing
  // name, and 0700 limits the folder to the owner.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(system_error("mkdir", folder, errno));

  if (auto written = write_new_file(folder / kDiagnosticBodyFile, request.body); !written) {
    return std::unexpected(std::move(written.error()));
  }
  json references = json::array();
  // Only the first ten references get files and description entries, named from reference-1.bin
  // upward; the rest are dropped without error.
  const std::size_t count = std::min(request.references.size(), std::size_t{10});
  for (std::size_t i = 0; i < count; ++i) {
    const RequestImage& image = request.references[i];
    const std::string file = "reference-" + std::to_string(i + 1) + ".bin";
    if (auto written = write_new_file(folder / file, image.bytes); !written) {
      return std::unexpected(std::move(written.error()));
    }
    references.push_back({{"bytes", image.bytes.size()},
                          {"file", file},
                          {"mime", image.mime},
                          {"originalName", image.name},
                          {"sha256", sha256_hex(image.bytes)}});
  }

  std::string origin;
  std::string path;
  // A URL that does not parse leaves origin and path empty instead of failing the save.
  if (auto url = Url::parse(request.url)) {
    origin = url->origin();
    path = std::string(url->path());
  }
  const json description{{"bodyBytes", request.body.size()},
                         {"bodyFile", kDiagnosticBodyFile},
                         {"bodySha256", sha256_hex(request.body)},
                         {"clientError", request.client_error},
                         {"contentType", request.content_type},
                         {"createdAt", rfc3339_utc(now)},
                         {"method", "POST"},
                         {"origin", origin},
                         {"parameters", request.parameters},
                         {"path", path},
                         {"references", std::move(references)},
                         {"responseNote", kResponseNote},
                         {"schemaVersion", 1}};
  if (auto written = write_new_file(folder / kDiagnosticDescriptionFile, json_pretty(description)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Written last, so any earlier failure leaves a folder without the marker, which pruning keeps.
  if (auto marked = write_diagnostic_complete_marker(folder / kDiagnosticMarkerFile); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return folder;
}

// The marker through the file layer: a link, a FIFO or an oversized file under its name is no marker.
bool is_complete(const fs::path& folder) {
  // Reads at most the marker's length without following links, so a longer file or a link does not
  // read back equal.
  auto content = read_file(folder / kDiagnosticMarkerFile, kDiagnosticMarker.size(), Links::NoFollow);
  return content && *content == kDiagnosticMarker;
}

// Removes the folder only when it really lies directly in `base` (no link or junction leads elsewhere),
// checked after the listing: the folder may have been swapped for a link since.
std::expected<void, std::string> remove_inside(const fs::path& base_canonical, const fs::path& folder) {
  // A nonzero result from the file-step hook leaves this folder in place and counts as success.
  if (file_step(FileOp::Remove, folder) != 0) return {};
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  // Resolving links shows where the folder now leads; one that no longer lies directly in base is
  // left alone without error.
  if (canonical.parent_path() != base_canonical) return {};
  fs::remove_all(canonical, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  return {};
}

}  // namespace

std::expected<void, std::string> write_diagnostic_complete_marker(const fs::path& marker) {
  return write_new_file(marker, kDiagnosticMarker);
}

std::expected<void, std::string> prune_image_request_diagnostics(const fs::path& base) {
  std::error_code error;
  std::vector<fs::path> complete;
  fs::directory_iterator entries(base, error);
  if (error) return std::unexpected(base.string() + ": " + error.message());
  for (const fs::directory_entry& entry : entries) {
    // symlink_status keeps a link to a directory from passing as a folder.
    const fs::file_status status = entry.symlink_status(error);
    if (error) return std::unexpected(entry.path().string() + ": " + error.message());
    if (!fs::is_directory(status)) continue;
    if (!entry.path().filename().string().starts_with(kDiagnosticFolderPrefix)) continue;
    // A folder left incomplete by a failed write is neither counted nor removed: it stays for examining.
    if (is_complete(entry.path())) complete.push_back(entry.path());
  }
  if (complete.size() <= kDiagnosticKeptFolders) return {};
  // Sorted by name, the excess is taken from the front: with 13 complete folders the resize keeps
  // the 3 lowest names for removal, leaving the 10 highest.
  std::ranges::sort(complete);
  complete.resize(complete.size() - kDiagnosticKeptFolders);
  const fs::path base_canonical = fs::canonical(base, error);
  if (error) return std::unexpected(base.string() + ": " + error.message());
  for (const fs::path& folder : complete) {
    // Stops at the first failure; folders already removed stay removed.
    if (auto removed = remove_inside(base_canonical, folder); !removed) return removed;
  }
  return {};
}

std::optional<fs::path> save_image_request_diagnostic(const fs::path& base, const DiagnosticRequest& request,
                                                      WallTime now) {
  // Switched off, nothing is written and nothing is printed.
  if (!switched_on()) return std::nullopt;
  if (base.empty()) {
    std::cerr << kDiagnosticNoFolder << "\n";
    return std::nullopt;
  }
  auto written = write_diagnostic(base, request, now);
  if (!written) {
    std::cerr << kDiagnosticNotSaved << "\n";
    return std::nullopt;
  }
  // A failed prune still returns the folder, which was written completely, though the line printed
  // is the not-saved text.
  if (auto pruned = prune_image_request_diagnostics(base); !pruned) {
    std::cerr << kDiagnosticNotSaved << "\n";
    return *written;
  }
  std::cerr << kDiagnosticSavedPrefix << written->string() << "\n";
  return *written;
}

}  // namespace calvisk
