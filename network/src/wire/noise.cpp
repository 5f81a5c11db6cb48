/*
 * Runs the two-message Noise handshake with a pre-shared key and turns its outcome into two
 * one-way ciphers, with OpenSSL supplying the primitives. A Handshake keeps a hash of everything
 * exchanged and a chaining key fed by the secrets; that hash is also the associated data of each
 * handshake payload, so both ends must mix the same bytes in the same order. Call start, then one
 * write_message and one read_message in the order the role sets, then split. A failure inside a
 * message leaves the handshake unusable.
 */
#include "noise.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

namespace vostel_network::wire::noise {
namespace {

using vostel::fail;

// Enters the first hash, so both ends must have it byte for byte. NN means that neither side has a
// static key, and psk0 that the pre-shared key is mixed in before the first message.
constexpr std::string_view protocol_name = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
constexpr std::size_t nonce_size = 12;

// These deleters let each early return below release the OpenSSL objects made so far.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyFree>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// A plain memset on memory that is not read again may be optimised away; OPENSSL_cleanse is not.
template <class T>
void wipe(T& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
}

// OpenSSL wants a real pointer even for zero bytes.
const unsigned char* bytes_of(std::span<const std::uint8_t> data) {
  static const unsigned char none = 0;
  return data.empty() ? &none : data.data();
}

// Fetched once for the process: OpenSSL 3 otherwise looks the algorithm up by name on every use, which
// costs more than the hashing itself and made the handshake take milliseconds.
const EVP_MD* sha256_method() {
  // Set up once even when threads race for it, and kept until the process ends. A failed fetch is
  // remembered too, and then each sha256 call fails.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// Gives the hash of both parts joined, without copying them into one buffer.
Result<Hash> sha256(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {}) {
  DigestContext context(EVP_MD_CTX_new());
  Hash out{};
  unsigned int length = 0;
  if (!context || sha256_method() == nullptr ||
      EVP_DigestInit_ex(context.get(), sha256_method(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes_of(first), first.size()) != 1 ||
      EVP_DigestUpdate(context.get(), bytes_of(second), second.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1 || length != out.size()) {
    return fail("SHA-256 mislukt");
  }
  return out;
}

// An HMAC-SHA-256 context set up once and copied for each use, for the same reason.
const EVP_MAC_CTX* hmac_template() {
  // Never given a key itself: hmac sets the key on its own copy, so uses do not affect one
  // another. A failed setup stays null for the life of the process.
  static const EVP_MAC_CTX* const context = []() -> EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    MacContext made(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!made || EVP_MAC_CTX_set_params(made.get(), params) != 1) return nullptr;
    return made.release();
  }();
  return context;
}

Result<Hash> hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  MacContext context(hmac_template() != nullptr ? EVP_MAC_CTX_dup(hmac_template()) : nullptr);
  Hash out{};
  std::size_t length = 0;
  if (!context || EVP_MAC_init(context.get(), bytes_of(key), key.size(), nullptr) != 1 ||
      EVP_MAC_update(context.get(), bytes_of(data), data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    return fail("HMAC mislukt");
  }
  return out;
}

// HKDF as the Noise framework defines it: the chaining key is the HMAC key of the extract step.
Result<std::array<Hash, 3>> hkdf(const Hash& chaining_key, std::span<const std::uint8_t> input,
                                 std::size_t outputs) {
  // Room for three outputs, so outputs must not be larger than 3. Those not asked for stay zero.
  std::array<Hash, 3> out{};
  auto temporary = hmac(chaining_key, input);
  if (!temporary) return std::unexpected(temporary.error());
  std::array<std::uint8_t, 33> block{};
  std::size_t block_length = 0;
  // Each output depends on the one before. The first round hashes the single byte 1; the second
  // hashes the 32 bytes of output one followed by the byte 2, 33 bytes in all.
  for (std::size_t i = 0; i < outputs; ++i) {
    if (i > 0) {
      std::copy(out[i - 1].begin(), out[i - 1].end(), block.begin());
      block_length = 32;
    }
    block[block_length] = static_cast<std::uint8_t>(i + 1);
    auto next = hmac(*temporary, std::span(block.data(), block_length + 1));
    if (!next) {
      // The outputs made so far are key material as well, so they are wiped along with the scratch
      // space.
      wipe(*temporary);
      wipe(block);
      wipe(out);
      return std::unexpected(next.error());
    }
    out[i] = *next;
    wipe(*next);
  }
  wipe(*temporary);
  wipe(block);
  return out;
}

Result<KeyHandle> x25519_private(const Key& secret) {
  KeyHandle key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return fail("X25519-sleutel ongeldig");
  return key;
}

// OpenSSL refuses a peer key whose shared value is all zeros, which keeps a low-order key out.
Result<Key> x25519(EVP_PKEY* own, const Key& peer_public) {
  KeyHandle peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  KeyContext context(EVP_PKEY_CTX_new(own, nullptr));
  Key out{};
  // Goes in as the room available and comes back as the number of bytes written, which must fill
  // the key exactly.
  std::size_t length = out.size();
  if (!peer || !context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != out.size()) {
    wipe(out);
    return fail("X25519 mislukt");
  }
  return out;
}

// Four zero bytes, then the counter with its low byte first, as Noise lays it out for ChaChaPoly.
// Counter 258 gives 00 00 00 00 02 01 and six more zeros.
std::array<std::uint8_t, nonce_size> nonce_bytes(std::uint64_t counter) {
  std::array<std::uint8_t, nonce_size> nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

// The source loses its key, so two objects never encrypt with the same key and nonce, which would
// break ChaCha20-Poly1305.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_) {
  wipe(other.key_);
  other.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // Without this test a move onto itself would wipe the key it should keep.
  if (this != &other) {
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    wipe(other.key_);
    other.has_key_ = false;
  }
  return *this;
}

CipherState::~CipherState() {
  wipe(key_);
}

Result<Bytes> CipherState::encrypt(std::span<const std::uint8_t> associated,
                                   std::span<const std::uint8_t> plaintext) {
  // The last nonce is reserved by the framework; a conversation never gets near it.
  if (!has_key_ || nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail("Versleutelen mislukt");
  // Counted up before the attempt, so a nonce is not used again even when the encryption fails.
  const auto nonce = nonce_bytes(nonce_++);
  CipherContext context(EVP_CIPHER_CTX_new());
  // The tag follows the ciphertext, so the result is tag_size bytes longer than the plaintext;
  // decrypt relies on that layout.
  Bytes out(plaintext.size() + tag_size);
  int length = 0;
  int final_length = 0;
  // The order matters: associated data first, with a null output to mark it as such, then the
  // plaintext, and the tag only after the final call.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &length, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + length, &final_length) != 1 ||
      static_cast<std::size_t>(length + final_length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size),
                          out.data() + plaintext.size()) != 1) {
    return fail("Versleutelen mislukt");
  }
  return out;
}

Result<Bytes> CipherState::decrypt(std::span<const std::uint8_t> associated,
                                   std::span<const std::uint8_t> ciphertext) {
  // Input shorter than a tag must be refused here, or the subtraction for body would wrap round to
  // a huge size.
  if (!has_key_ || nonce_ == std::numeric_limits<std::uint64_t>::max() || ciphertext.size() < tag_size) {
    return fail("Ontsleutelen mislukt");
  }
  const auto nonce = nonce_bytes(nonce_);
  const std::size_t body = ciphertext.size() - tag_size;
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end());
  CipherContext context(EVP_CIPHER_CTX_new());
  Bytes out(body);
  int length = 0;
  int final_length = 0;
  // The expected tag has to be set before the final call, since that call does the comparison.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), out.data(), &length, bytes_of(ciphertext.first(body)),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(context.get(), out.data() + length, &final_length) != 1 ||
      static_cast<std::size_t>(length + final_length) != body) {
    // These bytes were decrypted before the tag was checked, so they must not be left behind as if
    // they were authentic.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("Ontsleutelen mislukt");
  }
  ++nonce_;  // as the framework says: a message that fails to open does not use up its nonce
  return out;
}

// Both ends must give the same prologue, even though it is never sent: it enters the hash, and a
// difference makes the first tag check fail. With a given ephemeral key the messages are the same
// for the same inputs; otherwise a random one is drawn.
Result<Handshake> Handshake::start(Role role, std::span<const std::uint8_t> prologue, const Key& psk,
                                   std::optional<Key> ephemeral_private) {
  Handshake state;
  state.role_ = role;
  state.psk_ = psk;
  // The protocol name is longer than a hash, so it enters hashed.
  auto named =
      sha256(std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size()));
  if (!named) return std::unexpected(named.error());
  // Both values start out equal and then go their own way: hash_ follows what is exchanged,
  // chaining_key_ follows the key inputs.
  state.hash_ = *named;
  state.chaining_key_ = *named;
  if (auto mixed = state.mix_hash(prologue); !mixed) return std::unexpected(mixed.error());

  if (ephemeral_private) {
    state.ephemeral_private_ = *ephemeral_private;
    // Clears only the copy this parameter holds; the caller's own key is untouched.
    wipe(*ephemeral_private);
  } else if (RAND_priv_bytes(state.ephemeral_private_.data(),
                             static_cast<int>(state.ephemeral_private_.size())) != 1) {
    return fail("Geen willekeurige sleutel");
  }
  // Imported once: an import works out the public key, which is a whole scalar multiplication.
  auto key = x25519_private(state.ephemeral_private_);
  if (!key) return std::unexpected(key.error());
  std::size_t length = state.ephemeral_public_.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), state.ephemeral_public_.data(), &length) != 1 ||
      length != state.ephemeral_public_.size()) {
    return fail("X25519-sleutel ongeldig");
  }
  // shared_ptr<void> remembers its deleter, so the member needs no OpenSSL type;
  // mix_ephemeral_shared casts it back.
  state.ephemeral_key_ =
      std::shared_ptr<void>(key->release(), [](void* own) { EVP_PKEY_free(static_cast<EVP_PKEY*>(own)); });
  return state;
}

Handshake::~Handshake() {
  wipe(chaining_key_);
  wipe(hash_);
  wipe(psk_);
  wipe(ephemeral_private_);
}

// The new hash covers the old hash followed by data, so it stands for all earlier input and its
// order.
Result<void> Handshake::mix_hash(std::span<const std::uint8_t> data) {
  auto next = sha256(hash_, data);
  if (!next) return std::unexpected(next.error());
  hash_ = *next;
  return {};
}

// The first output becomes the next chaining key and the second the new cipher key, so each call
// replaces cipher_.
Result<void> Handshake::mix_key(std::span<const std::uint8_t> input) {
  auto keys = hkdf(chaining_key_, input, 2);
  if (!keys) return std::unexpected(keys.error());
  chaining_key_ = (*keys)[0];
  cipher_ = CipherState((*keys)[1]);
  wipe(*keys);
  return {};
}

Result<void> Handshake::mix_key_and_hash(std::span<const std::uint8_t> input) {
  auto keys = hkdf(chaining_key_, input, 3);
  if (!keys) return std::unexpected(keys.error());
  chaining_key_ = (*keys)[0];
  // Kept instead of returned at once, so that the keys are wiped after a failure too.
  auto mixed = mix_hash((*keys)[1]);
  cipher_ = CipherState((*keys)[2]);
  wipe(*keys);
  return mixed;
}

// The hash as it was before this payload is the associated data. Then the ciphertext is mixed in,
// not the plaintext, because that is what both ends have seen.
Result<Bytes> Handshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
  Bytes out;
  if (cipher_.has_key()) {
    auto sealed = cipher_.encrypt(hash_, plaintext);
    if (!sealed) return sealed;
    out = std::move(*sealed);
  } else {
    out.assign(plaintext.begin(), plaintext.end());
  }
  if (auto mixed = mix_hash(out); !mixed) return std::unexpected(mixed.error());
  return out;
}

// The mirror of encrypt_and_hash: decrypt against the old hash first, then mix in the ciphertext
// as received. Mixing earlier would make the tag check fail.
Result<Bytes> Handshake::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  Bytes out;
  if (cipher_.has_key()) {
    auto opened = cipher_.decrypt(hash_, ciphertext);
    if (!opened) return opened;
    out = std::move(*opened);
  } else {
    out.assign(ciphertext.begin(), ciphertext.end());
  }
  if (auto mixed = mix_hash(ciphertext); !mixed) return std::unexpected(mixed.error());
  return out;
}

// Needs the peer's public key in remote_ephemeral_, so it runs only in the second message. Each
// side combines its own private key with the other's public key and gets the same value.
Result<void> Handshake::mix_ephemeral_shared() {
  auto shared = x25519(static_cast<EVP_PKEY*>(ephemeral_key_.get()), remote_ephemeral_);
  if (!shared) return std::unexpected(shared.error());
  auto mixed = mix_key(*shared);
  wipe(*shared);
  return mixed;
}

// Produces the ephemeral public key followed by the sealed payload. An empty payload still adds a
// tag, and the handshake relies on that tag.
Result<Bytes> Handshake::write_message(std::span<const std::uint8_t> payload) {
  // Step 0 is the initiator's to write and step 1 the responder's. For the responder at step 1
  // both comparisons are false, so they are equal and it is its turn.
  const bool my_turn = (step_ == 0) == (role_ == Role::initiator);
  if (step_ < 0 || finished() || !my_turn) return fail("Handdruk niet aan de beurt");
  const int step = step_;
  step_ = -1;  // stays failed unless the message is complete

  Bytes out;
  // Mixed in before anything else, so the tag of the very first message already depends on the
  // pre-shared key.
  if (step == 0) {
    if (auto mixed = mix_key_and_hash(psk_); !mixed) return std::unexpected(mixed.error());
  }
  out.assign(ephemeral_public_.begin(), ephemeral_public_.end());
  if (auto mixed = mix_hash(ephemeral_public_); !mixed) return std::unexpected(mixed.error());
  // With a pre-shared key the ephemeral key also enters the chaining key.
  if (auto mixed = mix_key(ephemeral_public_); !mixed) return std::unexpected(mixed.error());
  // At step 1 the writer has read the peer's ephemeral key; at step 0 there is none yet.
  if (step == 1) {
    if (auto mixed = mix_ephemeral_shared(); !mixed) return std::unexpected(mixed.error());
  }
  auto sealed = encrypt_and_hash(payload);
  if (!sealed) return sealed;
  out.insert(out.end(), sealed->begin(), sealed->end());
  step_ = step + 1;
  return out;
}

Result<Bytes> Handshake::read_message(std::span<const std::uint8_t> message) {
  // The reverse of the test in write_message: the responder reads step 0 and the initiator step 1.
  const bool my_turn = (step_ == 0) == (role_ == Role::responder);
  if (step_ < 0 || finished() || !my_turn) return fail("Handdruk niet aan de beurt");
  const int step = step_;
  // A message that is too short or fails its check leaves this at -1, so a new Handshake is needed
  // to try again.
  step_ = -1;
  // The shortest message is a public key plus the tag of an empty payload; the copy and the
  // subspan below rely on this length.
  if (message.size() < public_key_size + tag_size) return fail("Handdrukbericht te kort");

  if (step == 0) {
    if (auto mixed = mix_key_and_hash(psk_); !mixed) return std::unexpected(mixed.error());
  }
  // From here the steps must match write_message one for one, or the two hashes differ and the tag
  // check fails.
  std::copy_n(message.begin(), public_key_size, remote_ephemeral_.begin());
  if (auto mixed = mix_hash(remote_ephemeral_); !mixed) return std::unexpected(mixed.error());
  if (auto mixed = mix_key(remote_ephemeral_); !mixed) return std::unexpected(mixed.error());
  if (step == 1) {
    if (auto mixed = mix_ephemeral_shared(); !mixed) return std::unexpected(mixed.error());
  }
  // The tag is checked here; it matches only if the peer used the same pre-shared key and
  // prologue.
  auto payload = decrypt_and_hash(message.subspan(public_key_size));
  if (!payload) return payload;
  step_ = step + 1;
  return payload;
}

Result<Transport> Handshake::split() {
  if (!finished()) return fail("Handdruk niet af");
  auto keys = hkdf(chaining_key_, {}, 2);
  if (!keys) return std::unexpected(keys.error());
  CipherState first((*keys)[0]);
  CipherState second((*keys)[1]);
  wipe(*keys);
  Transport transport;
  // Both ends hold the same value after a completed handshake.
  transport.handshake_hash = hash_;
  // The first key serves initiator to responder, the second the way back. The responder swaps
  // them, so that its receive key is the initiator's send key.
  if (role_ == Role::initiator) {
    transport.send = std::move(first);
    transport.receive = std::move(second);
  } else {
    transport.send = std::move(second);
    transport.receive = std::move(first);
  }
  step_ = -1;  // the keys now live only in the transport
  return transport;
}

}  // namespace vostel_network::wire::noise
