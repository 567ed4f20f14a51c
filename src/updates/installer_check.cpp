/*
 * Checks that an installer's bytes begin like a Windows executable for x86 or x64, and computes a
 * package's SHA-256. Both check_windows_installer overloads turn their source into one
 * positioned-read callback, so check_executable never sees how the bytes are stored; a read that
 * returns fewer bytes than asked counts as the end of the file. The path overload loops over a
 * file view until each buffer is full. The package overload passes the package's own read_at
 * straight through. sha256_file_hex reads the package from offset 0 until a read returns zero
 * bytes.
 */
#include "updates/installer_check.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/file_reading.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {

namespace {

constexpr std::size_t kDosHeaderBytes = 64;
constexpr std::uint32_t kMinPeOffset = 64;
// 1u << 20 is 1 MiB. A floor of 64 means the PE header can never start inside the 64-byte DOS
// header.
constexpr std::uint32_t kMaxPeOffset = 1u << 20;
constexpr std::uint16_t kMachineX86 = 0x014C;
constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::size_t kHashPiece = 64 * 1024;

using ReadAt = std::function<std::optional<std::size_t>(std::uint64_t offset, std::span<char> buffer)>;

// True when exactly buffer.size() bytes were read from `offset`.
bool read_exactly(const ReadAt& read_at, std::uint64_t offset, std::span<char> buffer) {
  // A read error (nullopt) and a short count both fail, so a 40-byte file ends in
  // kInstallerTooShort rather than being checked against zero padding.
  auto n = read_at(offset, buffer);
  return n && *n == buffer.size();
}

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // Bytes are widened as unsigned so that 0x80 cannot sign-extend into the upper bits; the bytes
  // 80 00 00 00 give 128.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::expected<void, std::string> check_executable(const ReadAt& read_at) {
  std::array<char, kDosHeaderBytes> dos{};
  if (!read_exactly(read_at, 0, dos)) return std::unexpected(std::string(kInstallerTooShort));
  if (dos[0] != 'M' || dos[1] != 'Z') return std::unexpected(std::string(kNotAnExe));
  // The DOS header's last four bytes, at offset 60, hold the file offset of the PE header.
  const std::uint32_t pe_offset = le32(dos.data() + 60);
  if (pe_offset < kMinPeOffset || pe_offset > kMaxPeOffset) return std::unexpected(std::string(kInvalidExeFormat));
  std::array<char, 6> pe{};
  if (!read_exactly(read_at, pe_offset, pe)) return std::unexpected(std::string(kInvalidExeFormat));
  // The four signature bytes are followed by the two-byte machine field at offset 4; the bytes 64
  // 86 read as 0x8664.
  const std::uint16_t machine = le16(pe.data() + 4);
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0 || (machine != kMachineX86 && machine != kMachineX64)) {
    return std::unexpected(std::string(kUnsupportedExe));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_windows_installer(const std::filesystem::path& path) {
  // The downloaded part itself, never a link planted at its name; no descriptor leaks into a started program.
  auto file = open_for_reading(path, Links::NoFollow);
  if (!file) return std::unexpected(std::string(kInstallerUnreadable));
  const FileView view = file->view();
  // read_some may return fewer bytes than asked, so the loop keeps reading. A zero count ends
  // early with the short count, and a negative count becomes nullopt.
  return check_executable([&](std::uint64_t offset, std::span<char> buffer) -> std::optional<std::size_t> {
    const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    std::size_t done = 0;
    while (done < out.size()) {
      const long long n = view.read_some(offset + done, out.subspan(done));
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
}

std::expected<void, std::string> check_windows_installer(InstallerPackage& package) {
  return check_executable(
      [&](std::uint64_t offset, std::span<char> buffer) { return package.read_at(offset, buffer); });
}

std::expected<std::string, std::string> sha256_file_hex(InstallerPackage& package) {
  Sha256 digest;
  std::vector<char> buffer(kHashPiece);
  // The offset advances by each count, a failed read abandons the whole hash, and an empty package
  // yields the hash of no bytes.
  for (std::uint64_t offset = 0;;) {
    auto n = package.read_at(offset, buffer);
    if (!n) return std::unexpected(std::string(kInstallerReadFailed));
    if (*n == 0) break;
    digest.update(std::string_view(buffer.data(), *n));
    offset += *n;
  }
  std::string hex;
  append_hex_lower(digest.finish(), hex);
  return hex;
}

}  // namespace calvisk
