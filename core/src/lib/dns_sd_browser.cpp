#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vostel_recorder_core/mdns_browser.hpp"

// The DNS-SD client API is the same on macOS (the system's own) and on Linux (Avahi's compatibility
// library), so there is one browser for both. Avahi's library has no DNSServiceGetAddrInfo; a query for
// the host's A records goes through the same daemon and exists on both, so addresses come from that.
namespace vostel_recorder_core::launcher {
namespace {

using vostel::fail;

struct RefDeleter {
  void operator()(DNSServiceRef ref) const { DNSServiceRefDeallocate(ref); }
};
using ServiceRef = std::unique_ptr<std::remove_pointer_t<DNSServiceRef>, RefDeleter>;

// "_x._tcp.local." → "_x._tcp" and "local.": the browse call takes the domain apart from the type.
std::pair<std::string, std::string> split_service_type(std::string_view service_type) {
  const std::size_t first = service_type.find('.');
  const std::size_t second = first == std::string_view::npos ? first : service_type.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(service_type), {}};
  return {std::string(service_type.substr(0, second)), std::string(service_type.substr(second + 1))};
}

struct Found {
  std::uint32_t interface_index = 0;
  std::string name, type, domain;
};

struct Target {
  std::uint32_t interface_index = 0;
  std::string host;
  std::uint16_t port = 0;
};

class DnsSdBrowser;

// One resolve or address query in flight. Callbacks only record what they are told: new operations are
// started, and finished ones released, after DNSServiceProcessResult has returned.
struct Operation {
  DnsSdBrowser* owner = nullptr;
  ServiceRef ref;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // A records of a batch that has more coming
  bool finished = false;
};

class DnsSdBrowser final : public Browser {
 public:
  static vostel::Result<std::unique_ptr<Browser>> start(std::string_view service_type) {
    auto browser = std::make_unique<DnsSdBrowser>();
    const auto [type, domain] = split_service_type(service_type);
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error =
        DNSServiceBrowse(&ref, 0, kDNSServiceInterfaceIndexAny, type.c_str(),
                         domain.empty() ? nullptr : domain.c_str(), &DnsSdBrowser::on_browse, browser.get());
    if (error != kDNSServiceErr_NoError) {
      return fail("Zoeken naar de startdienst kon niet starten (DNS-SD " + std::to_string(error) + ")");
    }
    browser->browse_.reset(ref);
    return std::unique_ptr<Browser>(std::move(browser));
  }

  std::optional<ResolvedService> next(std::chrono::milliseconds wait) override {
    if (ready_.empty()) {
      wait_and_process(wait);
      start_pending();
    }
    if (ready_.empty()) return std::nullopt;
    ResolvedService service = std::move(ready_.front());
    ready_.pop_front();
    return service;
  }

 private:
  void wait_and_process(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    std::vector<DNSServiceRef> refs;
    const auto watch = [&](DNSServiceRef ref) {
      const int fd = DNSServiceRefSockFD(ref);
      if (fd < 0) return;
      fds.push_back({fd, POLLIN, 0});
      refs.push_back(ref);
    };
    if (browse_) watch(browse_.get());
    for (const auto& operation : operations_) watch(operation->ref.get());

    // With nothing left to watch this still waits, so that a caller's loop does not spin.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int ready = 0;
    do {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return;

    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const DNSServiceErrorType error = DNSServiceProcessResult(refs[i]);
      if (error == kDNSServiceErr_NoError) continue;
      // A broken connection would stay readable forever; stop listening to it.
      if (browse_ && refs[i] == browse_.get()) {
        browse_.reset();
      } else {
        for (auto& operation : operations_) {
          if (operation->ref.get() == refs[i]) operation->finished = true;
        }
      }
    }
  }

  void start_pending() {
    std::erase_if(operations_, [](const auto& operation) { return operation->finished; });
    for (const Found& found : found_) {
      begin(0, [&](DNSServiceRef* ref, Operation* operation) {
        return DNSServiceResolve(ref, 0, found.interface_index, found.name.c_str(), found.type.c_str(),
                                 found.domain.c_str(), &DnsSdBrowser::on_resolve, operation);
      });
    }
    found_.clear();
    for (const Target& target : targets_) {
      begin(target.port, [&](DNSServiceRef* ref, Operation* operation) {
        return DNSServiceQueryRecord(ref, 0, target.interface_index, target.host.c_str(), kDNSServiceType_A,
                                     kDNSServiceClass_IN, &DnsSdBrowser::on_address, operation);
      });
    }
    targets_.clear();
  }

  // Keeps an operation that the system accepted; one it refused is forgotten.
  template <class Call>
  void begin(std::uint16_t port, Call call) {
    auto operation = std::make_unique<Operation>();
    operation->owner = this;
    operation->port = port;
    DNSServiceRef ref = nullptr;
    if (call(&ref, operation.get()) != kDNSServiceErr_NoError) return;
    operation->ref.reset(ref);
    operations_.push_back(std::move(operation));
  }

  static void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index,
                                  DNSServiceErrorType error, const char* name, const char* type,
                                  const char* domain, void* context) {
    if (error != kDNSServiceErr_NoError || (flags & kDNSServiceFlagsAdd) == 0) return;
    static_cast<DnsSdBrowser*>(context)->found_.push_back({interface_index, name, type, domain});
  }

  static void DNSSD_API on_resolve(DNSServiceRef, DNSServiceFlags, std::uint32_t interface_index,
                                   DNSServiceErrorType error, const char*, const char* host,
                                   std::uint16_t port_network_order, std::uint16_t, const unsigned char*,
                                   void* context) {
    auto* operation = static_cast<Operation*>(context);
    // The system's resolve would go on answering; one answer is all a search needs.
    operation->finished = true;
    if (error != kDNSServiceErr_NoError) return;
    operation->owner->targets_.push_back({interface_index, host, ntohs(port_network_order)});
  }

  static void DNSSD_API on_address(DNSServiceRef, DNSServiceFlags flags, std::uint32_t,
                                   DNSServiceErrorType error, const char*, std::uint16_t type, std::uint16_t,
                                   std::uint16_t length, const void* data, std::uint32_t, void* context) {
    auto* operation = static_cast<Operation*>(context);
    if (error != kDNSServiceErr_NoError) {
      operation->finished = true;
      return;
    }
    if ((flags & kDNSServiceFlagsAdd) != 0 && type == kDNSServiceType_A && length == 4) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, data, text, sizeof text) != nullptr) operation->addresses.emplace_back(text);
    }
    if ((flags & kDNSServiceFlagsMoreComing) != 0 || operation->addresses.empty()) return;
    operation->owner->ready_.push_back({operation->port, std::exchange(operation->addresses, {})});
  }

  ServiceRef browse_;
  std::vector<std::unique_ptr<Operation>> operations_;
  std::vector<Found> found_;
  std::vector<Target> targets_;
  std::deque<ResolvedService> ready_;
};

}  // namespace

vostel::Result<std::unique_ptr<Browser>> dns_sd_browse(std::string_view service_type) {
  return DnsSdBrowser::start(service_type);
}

}  // namespace vostel_recorder_core::launcher
