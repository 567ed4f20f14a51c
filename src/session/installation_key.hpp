#pragma once
// The installation's Ed25519 key: made once per user account, kept sealed in the roaming data folder,
// loaded at every sign-in. Its public half is registered with the account service; its secret half
// signs the request proofs.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"

namespace calvisk {

class Folders;
class DataProtection;

inline constexpr std::string_view kInstallationKeyFileName = "installation-session-key.bin";

inline constexpr std::string_view kConfigFolderUnresolved = "获取应用配置目录失败: ";
inline constexpr std::string_view kConfigFolderCreateFailed = "创建应用配置目录失败: ";
inline constexpr std::string_view kInstallationKeyReadFailed = "读取安装密钥失败: ";
inline constexpr std::string_view kInstallationKeyMalformed = "安装密钥格式无效";
inline constexpr std::string_view kInstallationKeySaveFailed = "保存安装密钥失败: ";

// Where the key lives (the roaming data folder, already named for the application) and what seals it.
struct InstallationKeySource {
  const Folders* folders = nullptr;
  DataProtection* protection = nullptr;
};

// Reads the sealed key, or makes, seals and saves a new one when there is none. A file that is there
// but cannot be opened is reported, never replaced; anything else under its name (a link, a FIFO) is no
// key and is replaced. A new key is published by a rename under a process-wide lock, so a crash or two
// first sign-ins at once never leave a damaged or second key.
std::expected<Ed25519Key, std::string> load_or_create_installation_key(const InstallationKeySource& source);

// The SubjectPublicKeyInfo of the key as a PEM block, every line ending in a line feed.
std::string public_key_to_pem(const Ed25519PublicKey& public_key);

}  // namespace calvisk
