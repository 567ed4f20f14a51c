#pragma once
// Byte checks of a downloaded installer: that it is a Windows executable for x86 or x64, and its SHA-256.
// Errors are reasons for update_failed_error.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/installer.hpp"

namespace calvisk {

// "MZ", a PE header offset from 64 to 1 MiB, "PE\0\0" there and machine type 0x014C or 0x8664.
std::expected<void, std::string> check_windows_installer(const std::filesystem::path& path);
std::expected<void, std::string> check_windows_installer(InstallerPackage& package);

// The package's SHA-256 as 64 lower-case hex digits, read in pieces of 64 KiB with one buffer.
std::expected<std::string, std::string> sha256_file_hex(InstallerPackage& package);

}  // namespace calvisk
