#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vostel/udp_socket.hpp"

namespace vostel::testing {

// Plays an X32/M32 mixer over OSC on UDP, on loopback: identity ("/xinfo"), input routing ("/node"),
// a parameter store with the USB status reads, a log of every datagram, and switches for every fault the
// recorder must survive. It carries its own small OSC codec, so that the recorder's codec is checked
// against a second implementation. Every member function is safe to call from any thread while the peer
// runs; each setting holds for the datagrams that arrive after it.
class X32Peer {
 public:
  // One OSC argument: Int (tag i), Float (tag f) or Text (tag s).
  using Value = std::variant<std::int32_t, float, std::string>;

  struct Message {
    std::string address;
    std::vector<Value> args;
    bool operator==(const Message&) const = default;
  };

  struct Received {
    net::Endpoint sender;
    std::string bytes;               // the datagram as it arrived
    std::optional<Message> message;  // empty when the bytes are no well-formed OSC message
    bool broadcast = false;          // it came in on a broadcast address, not the peer's own
    std::chrono::steady_clock::time_point arrival;
  };

  enum class Node { in, play };
  enum class Broadcasts { ignored, heard };
  // What is done to each reply (never to a stale one) before it is sent.
  enum class Malformation {
    none,
    bad_padding,  // the first padding byte of the address (else of the type tags) is 'x', not zero
    wrong_tag,    // the first type tag is 'x'
    extra_bytes,  // four zero bytes after the last argument
  };

  // Listens on the loopback address; port 0 takes an ephemeral one, and a port another peer holds on
  // another loopback address can be shared. With broadcasts heard it also takes what is sent to
  // 127.255.255.255 and 255.255.255.255 on its port, as mixers on one network all hear a discovery, and
  // answers from its own address. Throws std::runtime_error when it cannot listen, and for an address
  // outside loopback.
  explicit X32Peer(std::string_view address = "127.0.0.1", std::uint16_t port = 0,
                   Broadcasts broadcasts = Broadcasts::ignored);
  X32Peer(const X32Peer&) = delete;
  X32Peer& operator=(const X32Peer&) = delete;
  ~X32Peer();

  const std::string& address() const;
  std::uint16_t port() const;
  // The port replies come from while reply_from_other_port is on.
  std::uint16_t other_port() const;

  // The "/xinfo" answer: IP text (the peer's address until set), network name ("Podium"), model
  // ("X32RACK"; "X32P" is a Producer, "XR18" unsupported) and firmware ("4.06"; "1.13", "4", "abc" ...).
  void set_ip_text(std::string text);
  void set_network_name(std::string name);
  void set_model(std::string model);
  void set_firmware(std::string firmware);

  // The text "/node" answers for "config/routing/IN" or "config/routing/PLAY"; both start as
  // routing_text(node, "AN"). The reply's OSC address is "node", without a slash, as the mixer sends it,
  // until set otherwise.
  void set_routing(Node node, std::string text);
  void set_node_reply_address(std::string address);
  // The node path, the four blocks of eight from one source ("AN", "CARD", "A" or "B" for AES50), then
  // AUX1-4: routing_text(Node::in, "A") is "/config/routing/IN A1-8 A9-16 A17-24 A25-32 AUX1-4".
  static std::string routing_text(Node node, std::string_view source);
  // The "/node" reply for that node carries these arguments instead of its routing text (an Int, two
  // texts, none), until reset with std::nullopt.
  void set_routing_args(Node node, std::optional<std::vector<Value>> args);

  // The parameter store. A datagram with an address and no argument reads: a held address is answered
  // with its value, any other gets no answer. One argument writes: a held address takes the value (as
  // the switches below allow) and nothing is answered; an address the store does not hold is left alone,
  // as a mixer ignores parameters it does not have. It starts with "/config/routing/routswitch" Int 0,
  // "/-stat/usbmounted" Int 1, "/-stat/tape/state" Int 0, "/-stat/tape/file" Text "",
  // "/-stat/tape/etime" Int 0 and "/-stat/tape/rtime" Int 7200. The tape status is set here, any 32-bit
  // value: "/-stat/tape/state" 0 stop, 1 pause, 2 play, 3 record pause, 4 record, 5 fast forward,
  // 6 rewind; "/-stat/tape/file" the selected file's path on the stick, without a leading "/".
  // A write to "/-stat/tape/state" is a transport command (below).
  //
  // It also starts with the settings a USB session touches, as a band's mixer has them:
  //   "/config/auxlink/7-8" Int 1, and "/config/buslink/B-B+1" for B = 1, 3, ..., 15: Int 1 for the
  //   in-ear pairs 1-2, 3-4, 5-6, 9-10 and 11-12, Int 0 for 7-8, 13-14 and 15-16;
  //   "/config/tape/autoplay" Int 1; "/outputs/rec/01/src", "/outputs/rec/01/pos", "/outputs/rec/02/src"
  //   and "/outputs/rec/02/pos" Int 0;
  //   for aux inputs 7 and 8 ("/auxin/07/", "/auxin/08/"): "mix/on" Int 1, "mix/fader" Float 0,
  //   "mix/st" Int 1, "mix/mono" Int 0, for each bus NN from 01 to 16 "mix/NN/on" Int 0 and
  //   "mix/NN/level" Float 0, and for each odd bus "mix/NN/pan" Float 0.5, "mix/NN/type" Int 0 and
  //   "mix/NN/panFollow" Int 0.
  void set_value(std::string address, Value value);
  std::optional<Value> value(std::string_view address) const;

  // The USB stick, shown one folder at a time as the mixer does. Each folder is keyed by its path on the
  // stick ("" the top folder, "VOSTEL-Samples", "REC/2024/live") and holds its entries exactly as listed,
  // in that order: files by name, sub-folders as "[name]", and "[..]" for the parent. Reads, unless the
  // store holds the address (set_value takes over):
  //   "/-usb/dir/maxpos"    Int, the number of entries of the current folder;
  //   "/-usb/dir/NNN/name"  Text, entry NNN (three digits, 1-based) of the current folder; an index
  //                         outside the listing gets no answer.
  // A write of Int index to "/-action/recselect" (never answered, never stored) selects that entry:
  // "[..]" goes to the parent, "[name]" enters that folder when the stick holds it, and a file becomes
  // the tape's file ("/-stat/tape/file" is its path, "VOSTEL-Samples/BRQ_ABC123.wav") and plays.
  // Any other index or argument changes nothing. While "/-stat/usbmounted" is not Int 1 there is no
  // stick to list: maxpos is 0, no name read is answered and a selection changes nothing; the tree
  // comes back with the stick.
  // The peer starts with an empty top folder.
  using Folders = std::map<std::string, std::vector<std::string>, std::less<>>;
  // Builds a stick from paths: "VOSTEL-Samples/BRQ_ABC123.wav" is a file, "EMPTY/" a folder. Every
  // folder on the way exists; entries come in order of first appearance, each folder but the top
  // starting with "[..]". Edit the result for listings a builder would not make (two "[..]", 513 files).
  static Folders usb_tree(const std::vector<std::string>& paths);
  // Puts in a stick with these folders and makes current_folder the mixer's current one; a folder the
  // stick does not hold lists nothing.
  void set_usb(Folders folders, std::string current_folder = "");
  std::string usb_folder() const;

  // Links. A write that the store takes is carried, with the value stored, to the settings the mixer
  // keeps equal with it, where the store holds them:
  //   while "/config/auxlink/A-A+1" holds Int 1 (A odd), every "/auxin/0A/mix/..." setting to the same
  //   setting of the other input of the pair, and back, except a pan ("mix/pan", "mix/NN/pan");
  //   while "/config/buslink/B-B+1" holds Int 1 (B odd), the send "on" and "level" of an input
  //   ("/ch/", "/auxin/", "/fxrtn/") into bus B to the same send into bus B+1, and back;
  // both together, so one write to "/auxin/07/mix/01/level" sets four sends. set_value is not carried.

  // The transport, driven by writes to "/-stat/tape/state" (through ignore_writes and alter_writes, as
  // any write): Int 4 records, 2 plays, 0 stops; 1, 3, 5 and 6 are taken as written; anything else
  // changes nothing. Record starts a new file in the current folder: the state is 4 at once, and the
  // file's path shows in "/-stat/tape/file" and its name at the end of the folder's listing once the
  // record delay has passed; until then the former file stays, as on a mixer slow to report. During a
  // record pause record goes on in the same file; during a recording it changes nothing. Play needs a
  // selected file. Without a stick neither record nor play moves the transport. A file selected with
  // "/-action/recselect" plays at once, whatever the transport did: the mixer's file browser starts
  // what is chosen, and no play command follows. A name still pending shows at once when a file is
  // selected or another take starts, and is dropped when "/-stat/tape/file" is set with set_value.
  //
  // The next take's file name, once; then "R_001.wav", "R_002.wav" ..., counting on and skipping the
  // names the current folder lists.
  void set_next_record_name(std::string name);
  // How long after a record command the new file shows; 0 until set. Hours stand for never.
  void set_record_delay(std::chrono::milliseconds delay);

  // Somebody at the mixer. A change is stored as set_value does and carried by the links as a write
  // is. A stop is the stop key, or a played file reaching its end: the transport goes to 0. Neither is
  // a datagram, so neither is logged.
  void change_on_mixer(std::string address, Value value);
  void stop_on_mixer();

  // Reads the file once, when the first setting write arrives after this call, before the peer handles
  // that write: what was on disk when the mixer was first changed. A setting write is one argument to
  // an address the store holds, other than a status, action or listing ("/-..."); reads, transport
  // commands and selections do not count. A later call starts over.
  struct Captured {
    Message write;                       // the first setting write
    std::optional<std::string> content;  // the file's bytes then; empty when it could not be read
    bool operator==(const Captured&) const = default;
  };
  void capture_at_first_setting_write(std::filesystem::path file);
  std::optional<Captured> captured() const;

  // Switches, all off until set.
  void set_silent(bool on);              // log everything, answer nothing; writes still land
  void drop_replies(std::size_t count);  // the next count replies are not sent
  void reply_from_other_port(bool on);   // replies come from other_port()
  // Every reply is preceded by this message, as a late answer to an earlier request would be.
  void precede_replies_with(std::optional<Message> stale);
  void malform_replies(Malformation malformation);
  void ignore_writes(bool on);                     // the store keeps the old value
  void alter_writes(std::optional<Value> stored);  // the store takes this instead of what was written
  void ignore_recselect(bool on);                  // selections are logged and change nothing
  // Once the next count datagrams (only those to address, when it is not empty) are handled, the listing
  // of the folder that is current then becomes this one, as when somebody works the stick on the mixer
  // between two reads: with address "/-usb/dir/003/name" and count 1, a listing of three is read in full
  // and the next read sees the change. Count 0 changes it at once; a later call replaces a pending one.
  void change_usb_listing_after(std::size_t count, std::vector<std::string> listing,
                                std::string address = "");
  // Written floats are stored rounded to whole steps of 1/steps, as the mixer quantises its faders:
  // with 1023 steps 0.75 is stored as 0.7497556.
  void quantise_floats(std::optional<std::uint32_t> steps);

  // Faults in the middle of a USB session, for the recorder's safety checks.
  // Somebody at the mixer at a chosen moment: once the next count datagrams to trigger are handled (the
  // one completing the count still sees the old value), address takes value as change_on_mixer gives it.
  // Count 0 changes it at once. Each call adds one change; each fires once, independently of the others.
  void change_on_mixer_after(std::string trigger, std::size_t count, std::string address, Value value);
  // While on, linked settings follow neither writes nor changes on the mixer: a partner that does not
  // follow its linked setting.
  void ignore_links(bool on);

  // Every datagram so far, in arrival order, or those whose decoded OSC address is this one.
  std::vector<Received> received() const;
  std::vector<Received> received(std::string_view address) const;

  // Waits until the predicate holds for the log or the time-out passes; returns the predicate's last answer.
  // The predicate runs under the peer's lock and must not call the peer.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& predicate,
                std::chrono::milliseconds timeout) const;
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_count(std::string_view address, std::size_t count, std::chrono::milliseconds timeout) const;

  // The peer's own OSC 1.0 codec, for tests that build or read datagrams by hand. decode is strict:
  // padding, type tags i f s only, nothing after the last argument.
  static std::string osc_string(std::string_view text);
  static std::string encode(const Message& message);
  static std::optional<Message> decode(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostel::testing
