/*
 * Plays an X32 mixer on loopback UDP, with faults a test can switch on. One thread polls the
 * sockets; drain decodes each datagram, and take, under the mutex, answers it from the settings
 * store, applies pending changes, logs it and returns the replies to send. Test threads steer the
 * same state through the public methods under that mutex. A recording's file appears late, so code
 * that looks at the store calls settle first. The encoder and decoder are static and need no peer.
 */
#include "vostel_testing/x32_peer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include "peer_io.hpp"
#include "peer_log.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel/lock.hpp"
#include "vostel/thread_name.hpp"

namespace vostel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Value = X32Peer::Value;
using Message = X32Peer::Message;

// UDP's own limit, so that no datagram arrives cut and the log holds what was sent.
constexpr std::size_t max_datagram = 65536;

// Without a leading slash, as a /node request names them in its argument; the text of the reply
// has the slash.
constexpr std::string_view routing_in_path = "config/routing/IN";
constexpr std::string_view routing_play_path = "config/routing/PLAY";

// Shared sockets are the broadcast listeners: every peer on the port must get its own copy.
FileDescriptor bind_udp(const net::Endpoint& local, bool shared) {
  // Nonblocking, because drain reads until the socket has nothing more; a blocking socket would
  // hold the thread there and the destructor with it.
  FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) io::throw_errno("socket");
  int on = 1;
  if (shared && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    io::throw_errno("SO_REUSEADDR");
  }
  if (::bind(fd.get(), local.address(), local.length()) != 0) {
    io::throw_errno("bind " + local.host() + ":" + std::to_string(local.port()));
  }
  return fd;
}

// Big-endian, as OSC wants: 5 becomes the bytes 0, 0, 0, 5.
void put_word(std::string& bytes, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
}

// Reads back what put_word wrote. The caller must have checked that four bytes remain. The cast to
// unsigned char keeps a byte such as 0xFF from being sign-extended over the bits already gathered.
std::uint32_t word_at(std::string_view bytes, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word = (word << 8) | static_cast<unsigned char>(bytes[at + i]);
  return word;
}

// Positions are always multiples of 4, so the padded end is the next multiple of 4 above the NUL.
std::optional<std::string> read_string(std::string_view bytes, std::size_t& position) {
  if (position >= bytes.size()) return std::nullopt;
  auto nul = bytes.find('\0', position);
  if (nul == std::string_view::npos) return std::nullopt;
  // For "/xinfo" at 0 the NUL is at 6 and the end at 8. For "node" the NUL is at 4 and the end
  // also 8, so a full group of four is followed by a whole group of NULs.
  auto end = nul / 4 * 4 + 4;
  if (end > bytes.size()) return std::nullopt;
  // Padding has to be zero; this is what refuses a datagram spoilt by bad_padding.
  if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(nul),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end), [](char c) { return c != '\0'; })) {
    return std::nullopt;
  }
  std::string text(bytes.substr(position, nul - position));
  // Moved only on success, so a refused string leaves the caller's position where it was.
  position = end;
  return text;
}

// Damages one encoded datagram in place. It relies on encode's layout, with a padded address and
// then padded type tags, so the searches for a NUL find one.
void malform(std::string& bytes, X32Peer::Malformation how) {
  using enum X32Peer::Malformation;
  switch (how) {
    case none:
      return;
    case bad_padding: {
      // An address of 4n+3 bytes has no padding; the type tags then have some.
      std::size_t position = 0;
      for (int strings = 0; strings < 2; ++strings) {
        auto nul = bytes.find('\0', position);
        auto end = nul / 4 * 4 + 4;
        // "node" has its NUL at 4 and its end at 8, so byte 5 is spoilt. "/ab" fills 4 bytes with
        // its NUL, so the loop goes on to the tags; there ",i" has its NUL at 6 and byte 7 is
        // spoilt.
        if (nul + 1 < end) {
          bytes[nul + 1] = 'x';
          return;
        }
        position = end;
      }
      return;
    }
    case wrong_tag: {
      auto tags = bytes.find('\0') / 4 * 4 + 4;
      // Spoils the first argument's tag, so ",s" becomes ",x". Without arguments the byte after
      // the comma is NUL, and the comma itself is replaced.
      bytes[bytes[tags + 1] == '\0' ? tags : tags + 1] = 'x';
      return;
    }
    case extra_bytes:
      // Four bytes keep the length a multiple of 4, so only the count of arguments shows that
      // something is left over.
      bytes.append(4, '\0');
      return;
  }
}

// Rounds to the nearest multiple of 1/steps: 0.6 with 4 steps is 2.4, rounds to 2 and gives 0.5.
// steps must not be zero, which quantise_floats sees to.
float quantised(float value, std::uint32_t steps) {
  return static_cast<float>(std::round(static_cast<double>(value) * steps) / steps);
}

constexpr std::string_view maxpos_address = "/-usb/dir/maxpos";
constexpr std::string_view recselect_address = "/-action/recselect";
constexpr std::string_view parent_entry = "[..]";

// The index of "/-usb/dir/NNN/name", when the address is one.
std::optional<std::size_t> name_index(std::string_view address) {
  constexpr std::string_view head = "/-usb/dir/";
  constexpr std::string_view tail = "/name";
  // The exact length, 10 + 3 + 5 characters, is what makes the three characters after the head the
  // whole number. "/-usb/dir/007/name" gives 7.
  if (address.size() != head.size() + 3 + tail.size() || !address.starts_with(head) ||
      !address.ends_with(tail)) {
    return std::nullopt;
  }
  std::size_t index = 0;
  for (char digit : address.substr(head.size(), 3)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(digit - '0');
  }
  return index;
}

// "[name]" gives name; a file gives nothing.
std::optional<std::string_view> folder_name(std::string_view entry) {
  if (entry.size() < 2 || !entry.starts_with('[') || !entry.ends_with(']')) return std::nullopt;
  return entry.substr(1, entry.size() - 2);
}

// The root folder is the empty string, so a name in it gets no leading slash: "" and "a" give "a",
// "a" and "b" give "a/b".
std::string joined(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// Undoes joined: "a/b" gives "a", and "a" gives the root.
std::string parent_of(std::string_view folder) {
  auto slash = folder.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(folder.substr(0, slash));
}

// Appends and leaves the existing order alone, because a client addresses entries by their
// position in the listing.
void add_entry(std::vector<std::string>& listing, std::string entry) {
  if (std::ranges::find(listing, entry) == listing.end()) listing.push_back(std::move(entry));
}

constexpr std::string_view tape_state_address = "/-stat/tape/state";
constexpr std::string_view tape_file_address = "/-stat/tape/file";

namespace tape {
constexpr std::int32_t stop = 0;
constexpr std::int32_t play = 2;
constexpr std::int32_t record_pause = 3;
constexpr std::int32_t record = 4;
// The highest command transport accepts. 1, 5 and 6 have no rule of their own there and are simply
// stored as the state.
constexpr std::int32_t last = 6;
}  // namespace tape

std::string two_digits(int number) {
  return (number < 10 ? "0" : "") + std::to_string(number);
}

// "07" gives 7; anything but two digits gives nothing.
std::optional<int> two_digit_number(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
    return std::nullopt;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// The leading slash makes the first part empty: "/auxin/07/mix" gives "", "auxin", "07" and "mix".
// The parts are views into the address, which must outlive them.
std::vector<std::string_view> split(std::string_view address) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = address.find('/');
    parts.push_back(address.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    address.remove_prefix(slash + 1);
  }
}

// The link switch of the odd/even pair that number belongs to: "/config/buslink/" and 4 give
// "/config/buslink/3-4"; with the other member of the pair.
std::pair<std::string, int> link_of(std::string_view switches, int number) {
  int first = number % 2 == 1 ? number : number - 1;
  return {std::string(switches) + std::to_string(first) + "-" + std::to_string(first + 1),
          number == first ? first + 1 : first};
}

// Keeps the logged datagrams whose decoded OSC address is this one.
auto addressed_to(std::string_view address) {
  // A datagram that could not be decoded matches no address. The predicate holds only a view, so
  // the address must live as long as it is used.
  return [address](const X32Peer::Received& datagram) {
    return datagram.message && datagram.message->address == address;
  };
}

using Store = std::map<std::string, Value, std::less<>>;

// What a band's mixer holds for the settings a USB session reads and changes.
Store starting_store() {
  // The addresses here are also the limit of what a client can write: answer ignores a write to an
  // address the store lacks.
  Store store = {
      {"/config/routing/routswitch", std::int32_t{0}},
      {"/-stat/usbmounted", std::int32_t{1}},
      {std::string(tape_state_address), std::int32_t{0}},
      {std::string(tape_file_address), std::string()},
      {"/-stat/tape/etime", std::int32_t{0}},
      {"/-stat/tape/rtime", std::int32_t{7200}},
      {"/config/auxlink/7-8", std::int32_t{1}},
      {"/config/tape/autoplay", std::int32_t{1}},
  };
  for (int bus = 1; bus < 16; bus += 2) {
    // Pairs 1-2, 3-4, 5-6, 9-10 and 11-12 start linked; 7-8, 13-14 and 15-16 do not.
    bool in_ear = bus != 7 && bus != 13 && bus != 15;
    store.emplace(link_of("/config/buslink/", bus).first, std::int32_t{in_ear ? 1 : 0});
  }
  for (const char* channel : {"/outputs/rec/01/", "/outputs/rec/02/"}) {
    store.emplace(std::string(channel) + "src", std::int32_t{0});
    store.emplace(std::string(channel) + "pos", std::int32_t{0});
  }
  for (const char* mix : {"/auxin/07/mix/", "/auxin/08/mix/"}) {
    const std::string head = mix;
    store.emplace(head + "on", std::int32_t{1});
    store.emplace(head + "fader", 0.0f);
    store.emplace(head + "st", std::int32_t{1});
    store.emplace(head + "mono", std::int32_t{0});
    for (int bus = 1; bus <= 16; ++bus) {
      const std::string send = head + two_digits(bus) + "/";
      store.emplace(send + "on", std::int32_t{0});
      store.emplace(send + "level", 0.0f);
      // Pan, type and panFollow exist only on the odd bus of a pair.
      if (bus % 2 == 0) continue;
      store.emplace(send + "pan", 0.5f);
      store.emplace(send + "type", std::int32_t{0});
      store.emplace(send + "panFollow", std::int32_t{0});
    }
  }
  return store;
}

}  // namespace

// The log, its mutex and the waiting come from PeerLog. Addresses, ports and sockets are set
// before the thread starts and stay as they are, so they are read without the lock; the settings,
// faults and pending changes below them need it.
struct X32Peer::Impl : PeerLog<X32Peer::Received> {
  std::string address;
  std::uint16_t port = 0;
  std::uint16_t other_port = 0;
  FileDescriptor socket;                  // the peer's own address and port
  FileDescriptor other;                   // same address, another port: only sends
  std::vector<FileDescriptor> broadcast;  // hears discoveries, never sends
  FileDescriptor wake_read;
  FileDescriptor wake_write;

  // What /xinfo reports. It starts as the bound address, but a test may make it differ.
  std::string ip_text;
  std::string network_name = "Podium";
  std::string model = "X32RACK";
  std::string firmware = "4.06";
  std::string routing_in = routing_text(Node::in, "AN");
  std::string routing_play = routing_text(Node::play, "AN");
  std::string node_reply_address = "node";
  // When set, these arguments replace the routing text in the node reply, whatever their number or
  // type.
  std::optional<std::vector<Value>> routing_in_args;
  std::optional<std::vector<Value>> routing_play_args;
  Store store = starting_store();

  bool silent = false;
  // Counts down only for replies that would otherwise have gone out.
  std::size_t drops = 0;
  bool from_other = false;
  std::optional<Message> stale;
  Malformation malformation = Malformation::none;
  bool ignore = false;
  std::optional<Value> altered;
  std::optional<std::uint32_t> steps;

  // Maps a folder's path to its listing. The root has the empty path, and subfolders are written
  // without a leading slash, as joined builds them.
  X32Peer::Folders usb = {{"", {}}};
  std::string usb_folder;
  bool recselect_ignored = false;
  struct ListingChange {
    std::size_t remaining = 0;
    std::vector<std::string> listing;
    std::string address;  // empty: every datagram counts
  };
  std::optional<ListingChange> listing_change;

  // A take whose file the mixer has not reported yet.
  struct PendingTake {
    // The folder that was current when the take started; browsing elsewhere meanwhile does not
    // move the file.
    std::string folder;
    std::string name;
    Clock::time_point started;
  };
  std::optional<PendingTake> pending_take;
  // Used up by the next take.
  std::optional<std::string> next_record_name;
  std::chrono::milliseconds record_delay{0};
  // Only goes up, so a number is not offered twice even when its file is gone from the listing.
  unsigned automatic_takes = 0;

  // Faults in the middle of a session: settings changed after a number of datagrams, links that fail.
  struct TimedChange {
    // Only decoded datagrams to this address count down.
    std::string trigger;
    std::size_t remaining = 0;
    std::string address;
    Value value;
  };
  std::vector<TimedChange> timed_changes;
  bool links_ignored = false;

  // Armed by the test; the round tells a capture of an earlier arming from the current one.
  std::optional<std::filesystem::path> capture_file;
  std::uint64_t capture_round = 0;
  std::optional<X32Peer::Captured> captured;

  // Last, so that it stops before the state it reads goes away.
  std::thread thread;

  // The faults rank in this order: an ignored write changes nothing, an altered one stores the
  // test's value as it is, and only otherwise are floats quantised. The stored value takes the
  // type of what was written.
  void store_write(Value& stored, const Value& written) const {
    if (ignore) return;
    if (altered) {
      stored = *altered;
      return;
    }
    const float* number = std::get_if<float>(&written);
    stored = number != nullptr && steps ? Value(quantised(*number, *steps)) : written;
  }

  bool mounted() const {
    // Read from the store, so a test unmounts the stick by setting this address. Anything but the
    // integer 1 counts as no stick.
    auto flag = store.find("/-stat/usbmounted");
    return flag != store.end() && flag->second == Value(std::int32_t{1});
  }

  // Empty without a stick, and for a current folder the stick does not hold.
  const std::vector<std::string>& listing() const {
    static const std::vector<std::string> nothing;
    if (!mounted()) return nothing;
    auto folder = usb.find(usb_folder);
    return folder == usb.end() ? nothing : folder->second;
  }

  std::optional<Message> usb_read(const Message& request) const {
    if (request.address == maxpos_address) {
      return Message{request.address, {static_cast<std::int32_t>(listing().size())}};
    }
    auto index = name_index(request.address);
    // Entries count from 1: with "[..]" and "a.wav" maxpos is 2 and 002 gives "a.wav". Number 0
    // and numbers past the end get no reply at all.
    if (!index || *index == 0 || *index > listing().size()) return std::nullopt;
    return Message{request.address, {listing()[*index - 1]}};
  }

  bool linked(std::string_view link) const {
    auto found = store.find(link);
    return found != store.end() && found->second == Value(std::int32_t{1});
  }

  // The same setting of the other input of a linked aux pair; pan stays each input's own.
  std::optional<std::string> aux_partner(std::string_view address) const {
    auto parts = split(address);
    if (parts.size() < 5 || !parts[0].empty() || parts[1] != "auxin" || parts[3] != "mix" ||
        parts.back() == "pan") {
      return std::nullopt;
    }
    auto input = two_digit_number(parts[2]);
    if (!input || *input < 1 || *input > 8) return std::nullopt;
    auto [link, other] = link_of("/config/auxlink/", *input);
    if (!linked(link)) return std::nullopt;
    // Only the number changes: with 7-8 linked, "/auxin/07/mix/fader" gives "/auxin/08/mix/fader".
    // The checks above make the cut prefix as long as "/auxin/07".
    return "/auxin/" + two_digits(other) + std::string(address.substr(std::string_view("/auxin/07").size()));
  }

  // The same send of an input into the other bus of a linked bus pair.
  std::optional<std::string> bus_partner(std::string_view address) const {
    auto parts = split(address);
    if (parts.size() != 6 || !parts[0].empty() ||
        (parts[1] != "ch" && parts[1] != "auxin" && parts[1] != "fxrtn") || parts[3] != "mix" ||
        (parts[5] != "on" && parts[5] != "level")) {
      return std::nullopt;
    }
    auto bus = two_digit_number(parts[4]);
    if (!bus || *bus < 1 || *bus > 16) return std::nullopt;
    auto [link, other] = link_of("/config/buslink/", *bus);
    if (!linked(link)) return std::nullopt;
    // With 3-4 linked, "/auxin/07/mix/03/level" gives "/auxin/07/mix/04/level".
    return "/" + std::string(parts[1]) + "/" + std::string(parts[2]) + "/mix/" + two_digits(other) + "/" +
           std::string(parts[5]);
  }

  // The mixer keeps linked settings equal, so whatever one of them took, the others take too.
  void carry(std::string_view address) {
    if (links_ignored) return;
    auto source = store.find(address);
    if (source == store.end()) return;
    std::vector<std::string> partners;
    if (auto aux = aux_partner(address)) partners.push_back(std::move(*aux));
    if (auto bus = bus_partner(address)) {
      // With both links on, a write to input 07, bus 03 reaches 08/03, 08/04 and 07/04. All
      // partners are worked out from the written address before any is stored, so links cannot
      // chase each other in a circle.
      if (auto both = aux_partner(*bus)) partners.push_back(std::move(*both));
      partners.push_back(std::move(*bus));
    }
    for (const auto& partner : partners) {
      auto target = store.find(partner);
      // Copies the stored value, not the written one, so a quantised or altered value is what the
      // partners get. Partners the store lacks are not created.
      if (target != store.end()) target->second = source->second;
    }
  }

  std::int32_t tape_state() const {
    auto found = store.find(tape_state_address);
    const auto* state = found == store.end() ? nullptr : std::get_if<std::int32_t>(&found->second);
    // A test may store any type here; one that is not an integer reads as stopped.
    return state == nullptr ? tape::stop : *state;
  }

  bool file_selected() const {
    auto found = store.find(tape_file_address);
    const auto* file = found == store.end() ? nullptr : std::get_if<std::string>(&found->second);
    return file != nullptr && !file->empty();
  }

  void show_pending_take() {
    if (!pending_take) return;
    // Before the name is moved into the listing below, since this still needs it.
    store.insert_or_assign(std::string(tape_file_address), joined(pending_take->folder, pending_take->name));
    auto folder = usb.find(pending_take->folder);
    // If the folder is gone by now, only the tape's file address is updated.
    if (folder != usb.end()) add_entry(folder->second, std::move(pending_take->name));
    pending_take.reset();
  }

  // Called before anything looks at the store: a take's file shows once its delay has passed.
  void settle() {
    // With the default delay of 0 the file is due at once, but it shows at the next call: the
    // datagram that starts a take was settled before its command ran.
    if (pending_take && Clock::now() - pending_take->started >= record_delay) show_pending_take();
  }

  std::string automatic_record_name() {
    auto folder = usb.find(usb_folder);
    for (;;) {
      std::array<char, 32> name{};
      // Counts R_001.wav, R_002.wav and so on, passing over names the current folder already
      // lists.
      std::snprintf(name.data(), name.size(), "R_%03u.wav", ++automatic_takes);
      if (folder == usb.end() || std::ranges::find(folder->second, name.data()) == folder->second.end()) {
        return name.data();
      }
    }
  }

  void start_take() {
    // There is one slot for a pending take, so an earlier one must show before it is overwritten.
    show_pending_take();
    std::string name = next_record_name ? std::move(*next_record_name) : automatic_record_name();
    // Moving the text out leaves the optional filled, so it is cleared to keep the name from
    // serving twice.
    next_record_name.reset();
    pending_take = PendingTake{usb_folder, std::move(name), Clock::now()};
  }

  void transport(const Value& written) {
    if (ignore) return;
    // An altered write acts as the altered command, not just as its stored value. Other types and
    // numbers outside 0 to 6 do nothing.
    const auto* command = std::get_if<std::int32_t>(altered ? &*altered : &written);
    if (command == nullptr || *command < tape::stop || *command > tape::last) return;
    auto current = tape_state();
    if (*command == tape::record) {
      // Refused without a stick and pointless while recording; the state stays as it was.
      if (!mounted() || current == tape::record) return;
      // Going from record pause to record starts no new take.
      if (current != tape::record_pause) start_take();
    }
    // Play needs a stick and a chosen file; otherwise the old state stays.
    if (*command == tape::play && (!mounted() || !file_selected())) return;
    store.insert_or_assign(std::string(tape_state_address), *command);
  }

  // The mixer's file browser plays what is chosen; no play command follows a selection.
  void select_file(std::string path) {
    // First, or the pending take would later put its own name over the file chosen here.
    show_pending_take();
    store.insert_or_assign(std::string(tape_file_address), std::move(path));
    store.insert_or_assign(std::string(tape_state_address), tape::play);
  }

  void recselect(const Value& argument) {
    // Takes the position in the current folder's listing, counted from 1 as in usb_read. Depending
    // on the entry it goes up, goes into a folder or plays a file; a bad position is ignored.
    const auto* index = std::get_if<std::int32_t>(&argument);
    if (recselect_ignored || index == nullptr || *index < 1 ||
        static_cast<std::size_t>(*index) > listing().size()) {
      return;
    }
    const std::string& entry = listing()[static_cast<std::size_t>(*index) - 1];
    // Before the folder test, because "[..]" also has the brackets of a folder and would give the
    // name "..".
    if (entry == parent_entry) {
      usb_folder = parent_of(usb_folder);
      return;
    }
    if (auto name = folder_name(entry)) {
      auto inner = joined(usb_folder, *name);
      // In folder "a" the entry "[b]" leads to "a/b". A folder listed but not held by the tree
      // leaves the current one in place.
      if (usb.contains(inner)) usb_folder = std::move(inner);
      return;
    }
    select_file(joined(usb_folder, entry));
  }

  // After the datagram is answered, so that the one completing the count still sees the old listing.
  void count_towards_listing_change(const std::optional<Message>& message) {
    if (!listing_change) return;
    // With an address set, only decoded datagrams to it count; without one, undecodable ones count
    // as well.
    if (!listing_change->address.empty() && (!message || message->address != listing_change->address)) return;
    // remaining is at least 1 here, as change_usb_listing_after carries out a count of 0 itself; a
    // 0 would wrap around.
    if (--listing_change->remaining > 0) return;
    // Replaces the listing of the folder current now, which may differ from the one at arming.
    usb.insert_or_assign(usb_folder, std::move(listing_change->listing));
    listing_change.reset();
  }

  Message node_reply(const std::string& routing, const std::optional<std::vector<Value>>& args) const {
    return Message{node_reply_address, args ? *args : std::vector<Value>{routing}};
  }

  // As change_on_mixer: stored and carried by the links.
  void change_here(std::string address, Value value) {
    auto [changed, inserted] = store.insert_or_assign(std::move(address), std::move(value));
    // The address was moved into the map, so the key is read back from there.
    carry(changed->first);
  }

  // After the datagram is answered, like a listing change.
  void count_towards_timed_changes(const std::optional<Message>& message) {
    if (!message) return;
    for (auto change = timed_changes.begin(); change != timed_changes.end();) {
      // The address is compared first, so other datagrams leave the count alone. A count of 2 goes
      // to 1 at the first match and fires at the second.
      if (change->trigger != message->address || --change->remaining > 0) {
        ++change;
        continue;
      }
      change_here(std::move(change->address), std::move(change->value));
      // erase gives the next element, so the loop steps forward only in the other branch.
      change = timed_changes.erase(change);
    }
  }

  // Under the lock. Writes take effect here, also while silent: silence is about the wire back.
  std::optional<Message> answer(const Message& request) {
    if (request.address == "/xinfo" && request.args.empty()) {
      return Message{"/xinfo", {ip_text, network_name, model, firmware}};
    }
    if (request.address == "/node" && request.args.size() == 1) {
      const auto* path = std::get_if<std::string>(&request.args[0]);
      if (path != nullptr && *path == routing_in_path) return node_reply(routing_in, routing_in_args);
      if (path != nullptr && *path == routing_play_path) return node_reply(routing_play, routing_play_args);
      // Other node paths get no reply, so the client runs into its own timeout.
      return std::nullopt;
    }
    if (request.address == recselect_address && request.args.size() == 1) {
      recselect(request.args[0]);
      return std::nullopt;
    }
    // Has to come before the general store lookup: the tape state is held there too, and a command
    // would then be stored without transport's rules.
    if (request.address == tape_state_address && request.args.size() == 1) {
      transport(request.args[0]);
      return std::nullopt;
    }
    auto held = store.find(request.address);
    // Only a read without arguments can ask for a USB entry; a write to an unknown address is
    // dropped.
    if (held == store.end()) return request.args.empty() ? usb_read(request) : std::nullopt;
    if (request.args.empty()) return Message{request.address, {held->second}};
    // A write gets no reply; a client has to read the address back. More than one argument changes
    // nothing.
    if (request.args.size() == 1 && !ignore) {
      store_write(held->second, request.args[0]);
      carry(request.address);
    }
    return std::nullopt;
  }

  bool setting_write(const Message& message) const {
    // Addresses under "/-" do not count, so a tape command or a folder selection leaves the
    // capture armed for the first real setting.
    return message.args.size() == 1 && !message.address.starts_with("/-") && store.contains(message.address);
  }

  struct CaptureDue {
    std::filesystem::path file;
    std::uint64_t round = 0;
  };
  // Disarms on the first setting write, so that only one datagram reads the file.
  std::optional<CaptureDue> capture_due(const std::optional<Message>& message) {
    auto held = lock(mutex);
    if (!capture_file || !message || !setting_write(*message)) return std::nullopt;
    // The round is copied under the lock along with the file, so that take can tell whether the
    // test has armed again while the file was being read.
    CaptureDue due{std::move(*capture_file), capture_round};
    capture_file.reset();
    return due;
  }

  // Logs one datagram and returns the datagrams that answer it, in sending order.
  std::vector<std::string> take(std::string bytes, std::optional<Message> message,
                                const net::Endpoint& sender, bool via_broadcast, Clock::time_point arrival,
                                std::optional<std::pair<std::uint64_t, X32Peer::Captured>> capture,
                                bool& reply_from_other) {
    auto held = lock(mutex);
    // Before the write lands, and published with it, so that a test that sees it logged sees the capture.
    if (capture && capture->first == capture_round) captured = std::move(capture->second);
    // The order matters: due takes show first, the request is answered from that state, and only
    // then do counted changes land. The log entry comes last because it moves the message the
    // steps before it read.
    settle();
    std::optional<Message> reply = message ? answer(*message) : std::nullopt;
    count_towards_listing_change(message);
    count_towards_timed_changes(message);
    append({sender, std::move(bytes), std::move(message), via_broadcast, arrival});

    std::vector<std::string> out;
    if (!reply || silent) return out;
    // Not used up by datagrams without a reply, nor while silent.
    if (drops > 0) {
      --drops;
      return out;
    }
    // The stale message goes ahead of the reply and stays well-formed, as malform touches only the
    // last datagram. Both leave from the same port.
    if (stale) out.push_back(encode(*stale));
    out.push_back(encode(*reply));
    malform(out.back(), malformation);
    reply_from_other = from_other;
    return out;
  }

  // Reads until the socket has nothing more waiting.
  void drain(const FileDescriptor& fd, bool via_broadcast, std::string& buffer) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      auto got =
          ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0 && errno == EINTR) continue;
      // Normally the socket is just empty; any other error also ends this round, and poll reports
      // the socket again if there is more.
      if (got < 0) return;
      // Taken before decoding and the file read, so the time they need does not shift the arrival.
      auto arrival = Clock::now();
      auto sender = net::Endpoint::from(reinterpret_cast<const sockaddr*>(&from), length);
      std::string bytes(buffer.data(), static_cast<std::size_t>(got));
      auto message = decode(bytes);
      // The file is read outside the lock, which is never held across disk I/O.
      std::optional<std::pair<std::uint64_t, X32Peer::Captured>> capture;
      if (auto due = capture_due(message)) {
        auto content = files::read_whole(due->file);
        // Copies the message, since take needs the original. A file that cannot be read still
        // gives a capture, with no content.
        capture.emplace(due->round, X32Peer::Captured{*message, content ? std::optional(std::move(*content))
                                                                        : std::nullopt});
      }
      bool reply_from_other = false;
      auto replies = take(std::move(bytes), std::move(message), sender, via_broadcast, arrival,
                          std::move(capture), reply_from_other);
      // Tests never reach beyond the machine, whoever asks.
      if (!sender.is_loopback()) continue;
      const FileDescriptor& out = reply_from_other ? other : socket;
      for (const auto& reply : replies) {
        ::sendto(out.get(), reply.data(), reply.size(), MSG_NOSIGNAL, sender.address(), sender.length());
      }
    }
  }

  void run() {
    set_thread_name("x32-peer");
    std::vector<pollfd> fds;
    fds.push_back({socket.get(), POLLIN, 0});
    for (const auto& fd : broadcast) fds.push_back({fd.get(), POLLIN, 0});
    // Stays last, as the loop below finds the wake pipe by fds.back().
    fds.push_back({wake_read.get(), POLLIN, 0});
    std::string buffer(max_datagram, '\0');
    for (;;) {
      for (auto& fd : fds) fd.revents = 0;
      int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      // The wake pipe is looked at before the sockets, so stopping does not wait for queued
      // datagrams.
      if (ready < 0 || fds.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Slot 0 is the peer's own socket and slot i the listener i - 1, so the broadcast list
        // must not change while the thread runs.
        drain(i == 0 ? socket : broadcast[i - 1], i > 0, buffer);
      }
    }
  }
};

X32Peer::X32Peer(std::string_view address, std::uint16_t port, Broadcasts broadcasts)
    : impl_(std::make_unique<Impl>()) {
  auto local = io::loopback(address, port);
  impl_->address = std::string(address);
  impl_->ip_text = impl_->address;
  impl_->socket = bind_udp(local, false);
  // Read back because a port of 0 lets the system choose; the broadcast listeners below need the
  // real number.
  impl_->port = io::local_port(impl_->socket);
  impl_->other = bind_udp(io::ipv4(address, 0), false);
  impl_->other_port = io::local_port(impl_->other);
  if (broadcasts == Broadcasts::heard) {
    for (std::string_view everyone : {"127.255.255.255", "255.255.255.255"}) {
      impl_->broadcast.push_back(bind_udp(io::ipv4(everyone, impl_->port), true));
    }
  }
  // The pipe must exist before the thread starts, since run puts it among the polled descriptors.
  std::tie(impl_->wake_read, impl_->wake_write) = io::make_pipe();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

X32Peer::~X32Peer() {
  impl_->stop();
  // poll waits without a timeout, so without this byte the join would not return.
  io::poke(impl_->wake_write);
  impl_->thread.join();
}

const std::string& X32Peer::address() const {
  return impl_->address;
}
std::uint16_t X32Peer::port() const {
  return impl_->port;
}
std::uint16_t X32Peer::other_port() const {
  return impl_->other_port;
}

void X32Peer::set_ip_text(std::string text) {
  auto held = lock(impl_->mutex);
  impl_->ip_text = std::move(text);
}

void X32Peer::set_network_name(std::string name) {
  auto held = lock(impl_->mutex);
  impl_->network_name = std::move(name);
}

void X32Peer::set_model(std::string model) {
  auto held = lock(impl_->mutex);
  impl_->model = std::move(model);
}

void X32Peer::set_firmware(std::string firmware) {
  auto held = lock(impl_->mutex);
  impl_->firmware = std::move(firmware);
}

void X32Peer::set_routing(Node node, std::string text) {
  auto held = lock(impl_->mutex);
  (node == Node::in ? impl_->routing_in : impl_->routing_play) = std::move(text);
}

void X32Peer::set_node_reply_address(std::string address) {
  auto held = lock(impl_->mutex);
  impl_->node_reply_address = std::move(address);
}

// Arguments win over the text from set_routing; passing nothing brings the text back.
void X32Peer::set_routing_args(Node node, std::optional<std::vector<Value>> args) {
  auto held = lock(impl_->mutex);
  (node == Node::in ? impl_->routing_in_args : impl_->routing_play_args) = std::move(args);
}

std::string X32Peer::routing_text(Node node, std::string_view source) {
  std::string text = node == Node::in ? "/config/routing/IN" : "/config/routing/PLAY";
  // With source "AN" the input line reads "/config/routing/IN AN1-8 AN9-16 AN17-24 AN25-32
  // AUX1-4".
  for (int first : {1, 9, 17, 25}) {
    text += " " + std::string(source) + std::to_string(first) + "-" + std::to_string(first + 7);
  }
  return text + " AUX1-4";
}

// Stores as given, creating the address if need be, and does not carry the value over links;
// change_on_mixer does.
void X32Peer::set_value(std::string address, Value value) {
  auto held = lock(impl_->mutex);
  impl_->settle();
  // A file set by the test would otherwise be overwritten once the pending take shows. Checked
  // before the address is moved away.
  if (address == tape_file_address) impl_->pending_take.reset();
  impl_->store.insert_or_assign(std::move(address), std::move(value));
}

std::optional<X32Peer::Value> X32Peer::value(std::string_view address) const {
  auto held = lock(impl_->mutex);
  // Looking is what makes a due take appear, so even this reader may change the store.
  impl_->settle();
  auto found = impl_->store.find(address);
  if (found == impl_->store.end()) return std::nullopt;
  return found->second;
}

void X32Peer::set_next_record_name(std::string name) {
  auto held = lock(impl_->mutex);
  impl_->next_record_name = std::move(name);
}

void X32Peer::set_record_delay(std::chrono::milliseconds delay) {
  auto held = lock(impl_->mutex);
  // A take already due under the old delay shows first; one still pending is then measured against
  // the new delay.
  impl_->settle();
  impl_->record_delay = delay;
}

// A change by hand at the desk: it follows the links, but the faults for client writes do not
// touch it.
void X32Peer::change_on_mixer(std::string address, Value value) {
  auto held = lock(impl_->mutex);
  impl_->settle();
  auto [changed, inserted] = impl_->store.insert_or_assign(std::move(address), std::move(value));
  impl_->carry(changed->first);
}

// Bypasses transport, so it works even while writes are ignored. A pending take stays pending and
// its file still shows after the delay.
void X32Peer::stop_on_mixer() {
  auto held = lock(impl_->mutex);
  impl_->settle();
  impl_->store.insert_or_assign(std::string(tape_state_address), tape::stop);
}

void X32Peer::capture_at_first_setting_write(std::filesystem::path file) {
  auto held = lock(impl_->mutex);
  impl_->capture_file = std::move(file);
  // A new round makes take discard a capture whose file was still being read for the earlier
  // arming.
  ++impl_->capture_round;
  impl_->captured.reset();
}

std::optional<X32Peer::Captured> X32Peer::captured() const {
  auto held = lock(impl_->mutex);
  return impl_->captured;
}

// Builds the listings from file paths: "a/b.wav" gives the root "[a]" and folder "a" the entries
// "[..]" and "b.wav". A path with a trailing slash, such as "a/", makes an empty folder, and
// doubled slashes are skipped.
X32Peer::Folders X32Peer::usb_tree(const std::vector<std::string>& paths) {
  Folders folders = {{"", {}}};
  for (std::string_view path : paths) {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string folder;
    while (!path.empty()) {
      auto slash = path.find('/');
      auto part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (part.empty()) continue;
      // Nothing follows the last part, so it is a file; parts with a slash behind them are
      // folders.
      if (slash == std::string_view::npos) {
        add_entry(folders[folder], std::string(part));
        break;
      }
      add_entry(folders[folder], "[" + std::string(part) + "]");
      folder = joined(folder, part);
      // Only for a new folder, so that entries from earlier paths stay. The parent entry comes
      // first and takes position 1.
      if (!folders.contains(folder)) folders[folder] = {std::string(parent_entry)};
    }
  }
  return folders;
}

// A current folder that is no key of the tree shows an empty listing.
void X32Peer::set_usb(Folders folders, std::string current_folder) {
  auto held = lock(impl_->mutex);
  impl_->usb = std::move(folders);
  impl_->usb_folder = std::move(current_folder);
}

std::string X32Peer::usb_folder() const {
  auto held = lock(impl_->mutex);
  return impl_->usb_folder;
}

void X32Peer::ignore_recselect(bool on) {
  auto held = lock(impl_->mutex);
  impl_->recselect_ignored = on;
}

void X32Peer::change_usb_listing_after(std::size_t count, std::vector<std::string> listing,
                                       std::string address) {
  auto held = lock(impl_->mutex);
  // At most one listing change waits; a new call drops the earlier one, also when it acts at once.
  impl_->listing_change.reset();
  if (count == 0) {
    impl_->usb.insert_or_assign(impl_->usb_folder, std::move(listing));
    return;
  }
  impl_->listing_change = Impl::ListingChange{count, std::move(listing), std::move(address)};
}

void X32Peer::set_silent(bool on) {
  auto held = lock(impl_->mutex);
  impl_->silent = on;
}

void X32Peer::drop_replies(std::size_t count) {
  auto held = lock(impl_->mutex);
  // Sets the number still to drop; it does not add to what was left.
  impl_->drops = count;
}

void X32Peer::reply_from_other_port(bool on) {
  auto held = lock(impl_->mutex);
  impl_->from_other = on;
}

void X32Peer::precede_replies_with(std::optional<Message> stale) {
  auto held = lock(impl_->mutex);
  impl_->stale = std::move(stale);
}

void X32Peer::malform_replies(Malformation malformation) {
  auto held = lock(impl_->mutex);
  impl_->malformation = malformation;
}

void X32Peer::ignore_writes(bool on) {
  auto held = lock(impl_->mutex);
  impl_->ignore = on;
}

void X32Peer::alter_writes(std::optional<Value> stored) {
  auto held = lock(impl_->mutex);
  impl_->altered = std::move(stored);
}

void X32Peer::quantise_floats(std::optional<std::uint32_t> steps) {
  auto held = lock(impl_->mutex);
  // Zero means no quantising, which keeps quantised from dividing by zero.
  impl_->steps = steps == 0u ? std::nullopt : steps;
}

void X32Peer::change_on_mixer_after(std::string trigger, std::size_t count, std::string address,
                                    Value value) {
  auto held = lock(impl_->mutex);
  impl_->settle();
  if (count == 0) {
    impl_->change_here(std::move(address), std::move(value));
    return;
  }
  // Changes add up here, unlike the single listing change, and those due at the same datagram land
  // in the order they were added.
  impl_->timed_changes.push_back({std::move(trigger), count, std::move(address), std::move(value)});
}

void X32Peer::ignore_links(bool on) {
  auto held = lock(impl_->mutex);
  impl_->links_ignored = on;
}

std::vector<X32Peer::Received> X32Peer::received() const {
  return impl_->entries();
}

std::vector<X32Peer::Received> X32Peer::received(std::string_view address) const {
  return impl_->entries(addressed_to(address));
}

bool X32Peer::wait_for(const std::function<bool(const std::vector<Received>&)>& predicate,
                       std::chrono::milliseconds timeout) const {
  return impl_->wait_for(predicate, timeout);
}

bool X32Peer::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  // Counts whatever arrived, including datagrams that did not decode.
  return impl_->wait_for_count([](const Received&) { return true; }, count, timeout);
}

bool X32Peer::wait_for_count(std::string_view address, std::size_t count,
                             std::chrono::milliseconds timeout) const {
  return impl_->wait_for_count(addressed_to(address), count, timeout);
}

// The terminating NUL is always there, and more follow up to a multiple of 4: "abc" takes 4 bytes,
// "node" 8.
std::string X32Peer::osc_string(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  while (bytes.size() % 4 != 0) bytes.push_back('\0');
  return bytes;
}

std::string X32Peer::encode(const Message& message) {
  std::string tags = ",";
  // Picks the tag by the variant's index, so Value has to list the integer, the float and the
  // string in this order.
  for (const auto& arg : message.args) tags.push_back("ifs"[arg.index()]);
  std::string bytes = osc_string(message.address) + osc_string(tags);
  for (const auto& arg : message.args) {
    if (const auto* number = std::get_if<std::int32_t>(&arg)) {
      put_word(bytes, static_cast<std::uint32_t>(*number));
    } else if (const auto* real = std::get_if<float>(&arg)) {
      // The float's bits are sent unchanged, so decode gives back exactly the same value.
      put_word(bytes, std::bit_cast<std::uint32_t>(*real));
    } else {
      bytes += osc_string(std::get<std::string>(arg));
    }
  }
  return bytes;
}

// Strict on purpose of the tests' log: an address, tags starting with a comma, known tags only and
// no bytes left over, or nothing at all. The input is read front to back with one position that
// read_string and the words move on.
std::optional<X32Peer::Message> X32Peer::decode(std::string_view bytes) {
  std::size_t position = 0;
  auto address = read_string(bytes, position);
  if (!address) return std::nullopt;
  auto tags = read_string(bytes, position);
  if (!tags || !tags->starts_with(',')) return std::nullopt;
  Message message{std::move(*address), {}};
  for (char tag : std::string_view(*tags).substr(1)) {
    if (tag == 's') {
      auto text = read_string(bytes, position);
      if (!text) return std::nullopt;
      message.args.emplace_back(std::move(*text));
      continue;
    }
    // position does not pass the size, so the subtraction cannot wrap.
    if ((tag != 'i' && tag != 'f') || bytes.size() - position < 4) return std::nullopt;
    auto word = word_at(bytes, position);
    position += 4;
    if (tag == 'i') {
      // Keeps the bits, so a word of all ones becomes -1.
      message.args.emplace_back(static_cast<std::int32_t>(word));
    } else {
      message.args.emplace_back(std::bit_cast<float>(word));
    }
  }
  // Refuses bytes that no tag accounts for, such as those extra_bytes appends.
  if (position != bytes.size()) return std::nullopt;
  return message;
}

}  // namespace vostel::testing
