/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or streamed through a
 * context owned by Sha256::State. Both paths share one algorithm object that is fetched once.
 * Every OpenSSL failure, including a failed fetch or context allocation, surfaces as
 * std::bad_alloc through check().
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace calvisk {

namespace {

// Fetched once: an explicit fetch avoids looking the algorithm up again on every digest.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    throw std::bad_alloc();
  }
  return md;
}

// EVP calls return 1 on success, so any other value, including zero or a negative one, is turned
// into an exception.
void check(int ok) {
  if (ok != 1) {
    throw std::bad_alloc();
  }
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, sha256_md(), nullptr));
  return digest;
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr) {
    throw std::bad_alloc();
  }
  check(EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) { check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size())); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(state_->ctx, digest.data(), &size));
  // Reinitialising straight after the final call is what makes finish() start over empty, so one
  // object can hash several streams in turn.
  check(EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr));
  return digest;
}

}  // namespace calvisk
