// Hashing, MAC, signing, sealing and random bytes, checked against published test vectors.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/aes_gcm.hpp"
#include "core/ed25519.hpp"
#include "core/hmac.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace calvisk {
namespace {

// Reads lower-case hex only, since nibble handles '0'-'9' and 'a'-'f'. The loop needs two
// characters at a time, so an odd final digit is ignored.
std::string from_hex(std::string_view hex) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Lower-case, so results compare directly with the vectors' text.
std::string hex(ByteView bytes) {
  std::string out;
  append_hex_lower(bytes, out);
  return out;
}

TEST(Sha256, NistExamples) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // Each message is also fed one byte at a time, and the streaming digest must equal the one-shot
  // digest. The 56-byte message needs a second block for its padding (56 + 1 + 8 > 64), so that
  // path is covered too.
  for (const Case& c : cases) {
    EXPECT_EQ(hex(sha256(c.message)), c.digest) << c.message;
    Sha256 streaming;
    for (const char ch : c.message) {
      streaming.update(std::string_view(&ch, 1));
    }
    EXPECT_EQ(hex(streaming.finish()), c.digest) << c.message;
  }
}

TEST(Sha256, MillionAsInUnevenPieces) {
  // Source of the pieces. Each update takes bytes from its front, and all of them are 'a'.
  const std::string block(1000, 'a');
  Sha256 digest;
  std::size_t fed = 0;
  // Piece sizes that straddle the 64-byte block boundary in every way.
  for (std::size_t piece = 1; fed < 1000000; piece = piece % 997 + 13) {
    // Capping at the block length keeps each piece inside the source. Capping at what is left
    // makes the total exactly one million.
    const std::size_t n = std::min({piece, block.size(), 1000000 - fed});
    digest.update(std::string_view(block).substr(0, n));
    fed += n;
  }
  EXPECT_EQ(hex(digest.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish starts over, so the object can be used again.
  digest.update("abc");
  EXPECT_EQ(hex(digest.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;  // case 5 gives only the first 128 bits
  };
  // A 131-byte key is longer than the 64-byte block, so these cases cover a key that is hashed
  // first.
  const std::string aa131(131, '\xaa');
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int number = 1;
  for (const Case& c : cases) {
    // Cutting to the expected length lets the truncated case compare only its 32 hex digits (128
    // bits), while the full cases compare all 64.
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac) << "case " << number;
    ++number;
  }
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  // Zero-length key and message pin the result for the smallest input on both sides.
  EXPECT_EQ(hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// One signing case. Seed, public key, message and signature are all hex text, and the message may
// be empty.
struct Ed25519Vector {
  const char* name;
  std::string seed;
  std::string public_key;
  std::string message;
  std::string signature;
};

// Message lengths are 0, 1, 2 and 64 bytes, so empty, short and block-sized messages are all
// signed.
const Ed25519Vector ed25519_vectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"test SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

// Each vector checks that the seed reads back unchanged, that the derived public key matches, that
// the signature matches byte for byte, and that the key's own signature verifies.
TEST(Ed25519, Rfc8032Vectors) {
  for (const Ed25519Vector& v : ed25519_vectors) {
    // Adds the vector's name to any failure reported inside this loop.
    SCOPED_TRACE(v.name);
    const auto key = Ed25519Key::from_seed(from_hex(v.seed));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex(key->seed()), v.seed);
    EXPECT_EQ(hex(key->public_key()), v.public_key);
    const std::string message = from_hex(v.message);
    const Ed25519Signature signature = key->sign(message);
    EXPECT_EQ(hex(signature), v.signature);
    EXPECT_TRUE(ed25519_verify(key->public_key(), message, signature));
  }
}

TEST(Ed25519, VerifyRefusesAnyFlippedBit) {
  // The third vector has a two-byte message, so all 16 of its message bits can be flipped one by
  // one.
  const Ed25519Vector& v = ed25519_vectors[2];
  const std::string public_key = from_hex(v.public_key);
  const std::string message = from_hex(v.message);
  const std::string signature = from_hex(v.signature);
  ASSERT_TRUE(ed25519_verify(public_key, message, signature));
  const auto flipped = [](std::string bytes, std::size_t bit) {
    // Flips one bit in a copy: byte bit/8, mask 1 << bit%8. For example, bit 37 is byte 4 with
    // mask 0x20.
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    return bytes;
  };
  // Signature bits are sampled every 37th, 0 up to 481 of 512, which is 14 checks and keeps the
  // loop short.
  for (std::size_t bit = 0; bit < signature.size() * 8; bit += 37) {
    EXPECT_FALSE(ed25519_verify(public_key, message, flipped(signature, bit))) << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
    EXPECT_FALSE(ed25519_verify(public_key, flipped(message, bit), signature)) << "message bit " << bit;
  }
  // A changed public key and a message with one byte appended must also fail to verify.
  EXPECT_FALSE(ed25519_verify(flipped(public_key, 3), message, signature));
  EXPECT_FALSE(ed25519_verify(public_key, message + "x", signature));
}

TEST(Ed25519, MalformedInputsAreRefusedWithoutFailing) {
  // The seed must be exactly 32 bytes, so one byte short or one byte long is refused.
  EXPECT_FALSE(Ed25519Key::from_seed(std::string(31, 'x')).has_value());
  EXPECT_FALSE(Ed25519Key::from_seed(std::string(33, 'x')).has_value());
  const Ed25519Vector& v = ed25519_vectors[0];
  const std::string public_key = from_hex(v.public_key);
  const std::string signature = from_hex(v.signature);
  // A key or signature that is truncated or lengthened, and input that is all empty, must make
  // verify return false rather than report a match.
  EXPECT_FALSE(ed25519_verify(public_key.substr(1), "", signature));
  EXPECT_FALSE(ed25519_verify(public_key, "", signature.substr(1)));
  EXPECT_FALSE(ed25519_verify(public_key, "", signature + "x"));
  EXPECT_FALSE(ed25519_verify("", "", ""));
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  // Two keys drawn from the random source must differ.
  const auto a = Ed25519Key::generate();
  const auto b = Ed25519Key::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->public_key(), b->public_key());
  const Ed25519Key copy = *a;  // copies share the key
  EXPECT_TRUE(ed25519_verify(a->public_key(), "hello", copy.sign("hello")));
  EXPECT_FALSE(ed25519_verify(b->public_key(), "hello", a->sign("hello")));
  // The seed alone restores the key.
  const auto restored = Ed25519Key::from_seed(a->seed());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->public_key(), a->public_key());
}

TEST(AesGcm, SealsAndOpensRoundTrip) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  // The plaintexts are empty, one byte, a thousand zero bytes and multibyte UTF-8. In each case
  // the sealed size is the plaintext's size plus the tag size.
  for (const std::string& plaintext : {std::string(), std::string("x"), std::string(1000, '\0'), std::string("秘密")}) {
    // "v1" is associated data: it is authenticated but not encrypted, so open must be given the
    // same text.
    const auto sealed = aes_256_gcm_seal(key, nonce, plaintext, "v1");
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_EQ(sealed->size(), plaintext.size() + aes_256_gcm_tag_size);
    const auto opened = aes_256_gcm_open(key, nonce, *sealed, "v1");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(AesGcm, KnownAnswer) {
  // NIST GCM test case 13: zero key, zero nonce, empty text; tag only.
  const auto sealed = aes_256_gcm_seal(std::string(32, '\0'), std::string(12, '\0'), "");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hex(*sealed), "530f8afbc74536b9a963b4f1c4cb738b");
  // Test case 14: one zero block.
  const auto block = aes_256_gcm_seal(std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'));
  ASSERT_TRUE(block.has_value());
  // 16 bytes go in and 32 come out: one block of ciphertext plus the 16-byte tag.
  EXPECT_EQ(hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, OpenRefusesAnyTamper) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  const auto sealed = aes_256_gcm_seal(key, nonce, "the key file", "aad");
  ASSERT_TRUE(sealed.has_value());
  // Every byte of the sealed output is flipped in turn, ciphertext and tag alike, and any single
  // change must make open fail.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(aes_256_gcm_open(key, nonce, changed, "aad").has_value()) << "byte " << i;
  }
  std::string other_key = key;
  other_key[31] = 'K';
  std::string other_nonce = nonce;
  other_nonce[0] = 'N';
  // A different key, nonce or associated data, or no associated data at all, must be refused even
  // when the sealed bytes are intact.
  EXPECT_FALSE(aes_256_gcm_open(other_key, nonce, *sealed, "aad").has_value());
  EXPECT_FALSE(aes_256_gcm_open(key, other_nonce, *sealed, "aad").has_value());
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, *sealed, "aae").has_value());
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, *sealed).has_value());
  // Dropping the first byte, or keeping only 15 bytes (fewer than the 16-byte tag), must also be
  // refused.
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, sealed->substr(1), "aad").has_value());
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, sealed->substr(0, 15), "aad").has_value());
}

// The key must be 32 bytes and the nonce 12. Any other size, on either seal or open, gives an
// error.
TEST(AesGcm, WrongSizesAreErrors) {
  EXPECT_FALSE(aes_256_gcm_seal(std::string(16, 'k'), std::string(12, 'n'), "x").has_value());
  EXPECT_FALSE(aes_256_gcm_seal(std::string(32, 'k'), std::string(16, 'n'), "x").has_value());
  EXPECT_FALSE(aes_256_gcm_open(std::string(31, 'k'), std::string(12, 'n'), std::string(20, 'x')).has_value());
  EXPECT_FALSE(aes_256_gcm_open(std::string(32, 'k'), std::string(11, 'n'), std::string(20, 'x')).has_value());
}

TEST(RandomBytes, GivesTheCountAskedForAndDoesNotRepeat) {
  // Zero is a valid count and gives an empty result, while 100000 checks one large request.
  for (const std::size_t n : {0u, 1u, 32u, 100000u}) {
    const auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->size(), n);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen.insert(random_bytes(16).value());
  }
  // All 100 draws of 16 bytes must be distinct. At 128 bits each, a chance repeat is vanishingly
  // unlikely.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace calvisk
