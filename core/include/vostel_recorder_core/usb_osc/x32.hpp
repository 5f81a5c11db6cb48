#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel/udp_socket.hpp"
#include "vostel_recorder_core/usb_osc/codec.hpp"

namespace vostel_recorder_core::usb_osc {

inline constexpr std::uint16_t mixer_port = 10023;

// A UDP socket on 0.0.0.0, any port.
Result<vostel::net::UdpSocket> socket();

// One connection to one X32 or M32. It fails closed: before every write it re-reads the mixer's identity
// and confirms that the stage inputs are routed locally, and it never writes to an X32 Producer the user
// has not confirmed. A write is sent once; `set` confirms it by reading back.
class X32 {
 public:
  static constexpr auto reply_wait = std::chrono::milliseconds(350);

  static Result<X32> open(std::string_view ipv4, std::uint16_t port = mixer_port);

  Result<std::vector<Arg>> query_args(std::string_view address, const std::optional<Arg>& arg = std::nullopt);
  Result<Arg> read(std::string_view address);
  Result<void> write(std::string_view address, const Arg& value);
  Result<void> set(std::string_view address, const Arg& value);

  struct Identity {
    std::string key;  // "{address}:{port}|{name}|{model}|{firmware}"; stored in the session journal
    vostel::json::Json description;
  };
  Result<Identity> read_identity();
  Result<void> require_stage();
  bool producer_confirmation_required() const;
  Result<void> confirm_producer(std::string_view token);

  const std::string& identity_key() const { return identity_key_; }
  const std::string& token() const { return token_; }
  const vostel::json::Json& description() const { return description_; }
  const vostel::net::Endpoint& mixer_address() const { return mixer_address_; }

 private:
  X32(vostel::net::UdpSocket udp, vostel::net::Endpoint mixer, std::string token)
      : udp_(std::move(udp)), mixer_address_(std::move(mixer)), token_(std::move(token)) {}

  Result<void> check_routing(std::string_view node, std::string_view not_confirmed);
  Result<std::int32_t> read_switch();

  vostel::net::UdpSocket udp_;
  vostel::net::Endpoint mixer_address_;
  std::string token_;
  std::string identity_key_;
  vostel::json::Json description_;
  bool producer_confirmed_ = false;
};

// Asks every mixer at `target` (the limited broadcast on stage) and at `broadcasts` (the interfaces' own
// broadcast addresses: the limited broadcast leaves only by the default route, so a cable to the stage
// beside the venue's wifi is never asked) who it is, for 2 s or until `stop` is set; the supported ones'
// descriptions in order of arrival, one per address. An address the query cannot be sent to is passed
// over while another takes it.
Result<std::vector<vostel::json::Json>> discover_details(const vostel::net::Endpoint& target,
                                                         const std::vector<vostel::net::Endpoint>& broadcasts,
                                                         const std::atomic<bool>& stop);

}  // namespace vostel_recorder_core::usb_osc
