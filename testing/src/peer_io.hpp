#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "vostel/file_descriptor.hpp"
#include "vostel/udp_socket.hpp"

// What the loopback peers share below their protocols. Failures throw std::runtime_error: a peer that
// cannot start fails its test at once.
namespace vostel::testing::io {

[[noreturn]] void throw_errno(std::string_view what);

// Throws for a text that is no IPv4 address.
net::Endpoint ipv4(std::string_view address, std::uint16_t port);
// As ipv4, and throws for an address outside loopback: tests never reach beyond the machine.
net::Endpoint loopback(std::string_view address, std::uint16_t port);

std::uint16_t local_port(const FileDescriptor& fd);

// A non-blocking pipe, read end first, through which one thread wakes another's poll.
std::pair<FileDescriptor, FileDescriptor> make_pipe();
void poke(const FileDescriptor& write_end);

// HTTP heads: a field's value without its surrounding blanks, and field names compared without case.
std::string_view trim(std::string_view text);
bool same_name(std::string_view a, std::string_view b);

}  // namespace vostel::testing::io
