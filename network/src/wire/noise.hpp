#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vostel/result.hpp"

// The handshake Noise_NNpsk0_25519_ChaChaPoly_SHA256 and its transport ciphers, on OpenSSL.
//   -> psk, e
//   <- e, ee
// Key material is wiped when the objects holding it go away.
namespace vostel_network::wire::noise {

using vostel::Result;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t public_key_size = 32;

// One direction of a conversation: a key and the counter that is its nonce.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& key) : key_(key), has_key_(true) {}
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  ~CipherState();

  bool has_key() const { return has_key_; }
  // Each message takes the next nonce; a message that fails to open leaves the counter where it was.
  Result<Bytes> encrypt(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext);
  Result<Bytes> decrypt(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> ciphertext);

 private:
  Key key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

struct Transport {
  CipherState send;
  CipherState receive;
  Hash handshake_hash{};
};

enum class Role { initiator, responder };

class Handshake {
 public:
  // A fresh random ephemeral key unless the caller fixes one (for published test vectors).
  static Result<Handshake> start(Role role, std::span<const std::uint8_t> prologue, const Key& psk,
                                 std::optional<Key> ephemeral_private = std::nullopt);

  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;
  ~Handshake();

  // The next message of this side, carrying `payload`.
  Result<Bytes> write_message(std::span<const std::uint8_t> payload);
  // The other side's next message; returns its payload.
  Result<Bytes> read_message(std::span<const std::uint8_t> message);
  bool finished() const { return step_ == 2; }
  // Only once both messages went through; the initiator's sending cipher is the responder's receiving one.
  Result<Transport> split();

 private:
  Handshake() = default;
  Result<void> mix_hash(std::span<const std::uint8_t> data);
  Result<void> mix_key(std::span<const std::uint8_t> input);
  Result<void> mix_key_and_hash(std::span<const std::uint8_t> input);
  Result<Bytes> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  Result<Bytes> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  Result<void> mix_ephemeral_shared();

  Role role_ = Role::initiator;
  int step_ = 0;  // messages done
  Hash chaining_key_{};
  Hash hash_{};
  CipherState cipher_;
  Key psk_{};
  Key ephemeral_private_{};
  Key ephemeral_public_{};
  std::shared_ptr<void> ephemeral_key_;  // the library's form of the ephemeral private key
  Key remote_ephemeral_{};
};

}  // namespace vostel_network::wire::noise
