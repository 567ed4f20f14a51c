/*
 * Wraps Ed25519 signing keys and verification around OpenSSL's EVP_PKEY. from_seed copies a
 * 32-byte seed into a State, builds the private key and reads back the public key. generate does
 * the same from fresh random bytes. sign and ed25519_verify run one-shot EVP_DigestSign and
 * EVP_DigestVerify.
 */
#include "core/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

#include "core/random.hpp"

namespace calvisk {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

constexpr std::string_view bad_seed_text = "Ed25519 seed must be 32 bytes";

}  // namespace

// Holds the seed, the derived public key and the OpenSSL key together. Its destructor wipes the
// seed.
struct Ed25519Key::State {
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
  PkeyPtr pkey;
  ~State() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

std::expected<Ed25519Key, std::string> Ed25519Key::from_seed(ByteView seed) {
  if (seed.size() != 32) {
    return std::unexpected(std::string(bad_seed_text));
  }
  auto state = std::make_shared<State>();
  std::copy(seed.data(), seed.data() + 32, state->seed.begin());
  // OpenSSL derives the public key from the seed here. It is read back once and then served from
  // State.
  state->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::size_t size = state->public_key.size();
  if (!state->pkey || EVP_PKEY_get_raw_public_key(state->pkey.get(), state->public_key.data(), &size) != 1) {
    // A failure of the OpenSSL calls is reported as an allocation failure, not as an error value.
    throw std::bad_alloc();
  }
  return Ed25519Key(std::move(state));
}

std::expected<Ed25519Key, std::string> Ed25519Key::generate() {
  auto seed = random_bytes(32);
  if (!seed) {
    return std::unexpected(seed.error());
  }
  auto key = from_seed(*seed);
  // from_seed has copied the seed into State, so the random buffer is wiped before it is freed.
  OPENSSL_cleanse(seed->data(), seed->size());
  return key;
}

const Ed25519Seed& Ed25519Key::seed() const noexcept { return state_->seed; }

const Ed25519PublicKey& Ed25519Key::public_key() const noexcept { return state_->public_key; }

Ed25519Signature Ed25519Key::sign(ByteView message) const {
  Ed25519Signature signature{};
  std::size_t size = signature.size();
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest arguments and the single one-shot
  // DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    throw std::bad_alloc();
  }
  return signature;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept {
  // Wrong sizes and any OpenSSL failure return false, the same answer as a bad signature.
  if (public_key.size() != 32 || signature.size() != 64) {
    return false;
  }
  const PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace calvisk
