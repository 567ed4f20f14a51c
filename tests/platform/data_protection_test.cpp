/*
 * Exercises sealing secrets with a key file, and the fake that stands in for it. Each test makes a
 * TempHome, so KeyFileProtection starts with an empty key folder. Seal creates the key on first
 * use and open only reads it. A sealed blob is one version byte, a nonce, the ciphertext and a
 * tag, so it is always the plain size plus kOverhead. The tests damage blobs, key files and
 * folders and check which error string open returns; the last test checks the fake's counters and
 * injected failure.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// lstat reports a symlink's own mode rather than its target's. The mask keeps the setuid, setgid
// and sticky bits as well as the permissions, so a mode of 0700 means exactly that and no extra
// bit. A failed lstat is recorded as a test failure but still returns a value.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Fixed bytes added by sealing: the version byte, the nonce and the tag. For example, the one-byte
// payload "t" seals to 1 + kOverhead bytes, whatever sizes the nonce and tag have.
constexpr std::size_t kOverhead = 1 + KeyFileProtection::kNonceSize + KeyFileProtection::kTagSize;

TEST(KeyFileProtection, RoundTripsAnyPayload) {
  TempHome home;
  KeyFileProtection protection(home.folders().key_folder());
  Bytes binary(256);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
  // The payloads cover the empty secret, one byte, multibyte UTF-8 text, every byte value from 0
  // to 255 and a 1 MiB block. The size rule and the round trip must hold for each.
  const std::vector<Bytes> payloads = {{}, bytes("t"), bytes("refresh-token-\xE4\xBC\x9A\xE8\xAF\x9D"), binary,
                                       Bytes(1 << 20, 0xAB)};
  for (const auto& plain : payloads) {
    const auto sealed = protection.seal(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_EQ(sealed->size(), plain.size() + kOverhead);
    EXPECT_EQ((*sealed)[0], KeyFileProtection::kVersion);
    const auto opened = protection.open(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time: the same secret never seals to the same blob.
  EXPECT_NE(protection.seal(bytes("same")), protection.seal(bytes("same")));
}

TEST(KeyFileProtection, AnyChangeToTheBlobFails) {
  TempHome home;
  KeyFileProtection protection(home.folders().key_folder());
  const Bytes plain = bytes("a secret of some length");
  const auto sealed = protection.seal(plain);
  ASSERT_TRUE(sealed.has_value());
  // Offsets into the blob: body is where the ciphertext begins, after the version byte and nonce.
  // tag is where the tag begins, body plus the 23 plaintext bytes.
  const std::size_t body = 1 + KeyFileProtection::kNonceSize;
  const std::size_t tag = body + plain.size();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string_view error;
  };
  // A changed version byte, whether higher or zero, reports kProtectedDataVersion. Any other
  // flipped bit or wrong length reports only kProtectedDataInvalid, so the caller cannot tell
  // which part was hit.
  const std::vector<Case> cases = {
      {"version byte", [](Bytes& b) { b[0] = 2; }, kProtectedDataVersion},
      {"version zero", [](Bytes& b) { b[0] = 0; }, kProtectedDataVersion},
      {"nonce first byte", [](Bytes& b) { b[1] ^= 1; }, kProtectedDataInvalid},
      {"nonce last byte", [&](Bytes& b) { b[body - 1] ^= 0x80; }, kProtectedDataInvalid},
      {"ciphertext", [&](Bytes& b) { b[body + 3] ^= 1; }, kProtectedDataInvalid},
      {"tag first byte", [&](Bytes& b) { b[tag] ^= 1; }, kProtectedDataInvalid},
      {"tag last byte", [](Bytes& b) { b.back() ^= 1; }, kProtectedDataInvalid},
      {"one byte cut", [](Bytes& b) { b.pop_back(); }, kProtectedDataInvalid},
      {"tag cut off", [&](Bytes& b) { b.resize(tag); }, kProtectedDataInvalid},
      {"shorter than any blob", [](Bytes& b) { b.resize(kOverhead - 1); }, kProtectedDataInvalid},
      {"only the version", [](Bytes& b) { b.resize(1); }, kProtectedDataInvalid},
      {"empty", [](Bytes& b) { b.clear(); }, kProtectedDataInvalid},
      {"byte appended", [](Bytes& b) { b.push_back(0); }, kProtectedDataInvalid},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so the damage from one case never carries into the next.
    Bytes damaged = *sealed;
    c.damage(damaged);
    const auto opened = protection.open(damaged);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

TEST(KeyFileProtection, KeyFileIsPrivateAndMadeOnlyBySeal) {
  TempHome home;
  const XdgFolders folders = home.folders();
  KeyFileProtection protection(folders.key_folder());
  // This blob has a plausible size but there is no key yet. Open must report the missing key and
  // must not create the folder.
  const auto before = protection.open(Bytes(kOverhead + 4, 1));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), kProtectionKeyMissing);
  EXPECT_FALSE(fs::exists(folders.key_folder())) << "open must never make a key";

  // The first seal creates the folder with mode 0700 and the key file with mode 0600, holding
  // exactly kKeySize bytes.
  ASSERT_TRUE(protection.seal(bytes("x")).has_value());
  EXPECT_EQ(protection.key_file(), folders.key_folder() / "master.key");
  EXPECT_EQ(mode_of(folders.key_folder()), 0700u);
  EXPECT_EQ(mode_of(protection.key_file()), 0600u);
  EXPECT_EQ(fs::file_size(protection.key_file()), KeyFileProtection::kKeySize);
  // Only the key is left behind, no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(folders.key_folder()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(folders.roaming_data())) << "the key folder is beside the roaming folder";
}

TEST(KeyFileProtection, InstancesShareTheKeyEvenWhenRacingToMakeIt) {
  TempHome home;
  const fs::path folder = home.folders().key_folder();
  constexpr int kRacers = 8;
  std::vector<std::expected<Bytes, std::string>> sealed(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // Eight instances seal at the same time into a folder with no key. Each thread writes only its
    // own slot of sealed. A later instance can open every blob only if all racers ended up with
    // the same key.
    racers.emplace_back([&, i] { sealed[i] = KeyFileProtection(folder).seal(bytes("racer " + std::to_string(i))); });
  }
  for (auto& t : racers) t.join();
  KeyFileProtection later(folder);
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_TRUE(sealed[i].has_value()) << sealed[i].error();
    EXPECT_EQ(later.open(*sealed[i]), bytes("racer " + std::to_string(i)));
  }
}

TEST(KeyFileProtection, AnotherKeyCannotOpen) {
  TempHome first;
  TempHome second;
  KeyFileProtection a(first.folders().key_folder());
  KeyFileProtection b(second.folders().key_folder());
  const auto sealed = a.seal(bytes("mine"));
  // b seals once so that its own key exists. Without that key, open would report
  // kProtectionKeyMissing instead of the invalid-blob error checked below.
  ASSERT_TRUE(sealed && b.seal(bytes("make b's key")));
  const auto opened = b.open(*sealed);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kProtectedDataInvalid);
}

TEST(KeyFileProtection, RefusesAKeyOthersCouldReadOrSwap) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& folder, const fs::path& key);
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"key readable by others", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0644); },
       kProtectionKeyUnsafe},
      {"key is a symlink",
       [](const fs::path& folder, const fs::path& key) {
         // Moves the real key aside and points a symlink at it. The key bytes are unchanged, so
         // the refusal comes from the link alone.
         fs::rename(key, folder / "real.key");
         fs::create_symlink(folder / "real.key", key);
       },
       kProtectionKeyUnsafe},
      {"key cut short", [](const fs::path&, const fs::path& key) { fs::resize_file(key, 16); },
       kProtectionKeyUnreadable},
      {"key removed", [](const fs::path&, const fs::path& key) { fs::remove(key); }, kProtectionKeyMissing},
  };
  // Each case gets a fresh home and seals first, so a valid key exists before it is spoiled. The
  // sealed blob itself is never altered.
  for (const auto& c : cases) {
    TempHome home;
    const fs::path folder = home.folders().key_folder();
    const auto sealed = KeyFileProtection(folder).seal(bytes("s"));
    ASSERT_TRUE(sealed.has_value());
    c.spoil(folder, folder / KeyFileProtection::kKeyFileName);
    const auto opened = KeyFileProtection(folder).open(*sealed);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  // A key folder open to others is refused too.
  TempHome home;
  const fs::path folder = home.folders().key_folder();
  const auto sealed = KeyFileProtection(folder).seal(bytes("s"));
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(KeyFileProtection(folder).open(*sealed).has_value());
}

// The fake's sealed form differs from the plain bytes and opens back to them, while the plain
// bytes themselves do not open. After fail_with, seal returns that message. Both counters include
// calls that failed: two seals and two opens.
TEST(FakeDataProtection, RoundTripsAndFailsOnRequest) {
  FakeDataProtection fake;
  const auto sealed = fake.seal(bytes("abc"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_NE(*sealed, bytes("abc"));
  EXPECT_EQ(fake.open(*sealed), bytes("abc"));
  EXPECT_FALSE(fake.open(bytes("abc")).has_value());
  fake.fail_with("E9: sealed store unavailable");
  EXPECT_EQ(fake.seal(bytes("abc")).error(), "E9: sealed store unavailable");
  EXPECT_EQ(fake.seal_calls(), 2);
  EXPECT_EQ(fake.open_calls(), 2);
}

}  // namespace
}  // namespace calvisk
