/*
 * Routes USB playback through aux 7/8 into the in-ear mixes and starts a file, with each stage
 * confirmed by reading back. play_groups() derives the wanted settings from the current stereo
 * links and has group() add the old values. start_play_kind() journals and applies them, then
 * selects the file and waits until the mixer reports it. These settings are written only after the
 * journal is saved, and a failed apply() is followed by restore(). From the start command on,
 * owned_ and listening_ stay set even if a later check fails.
 */
#include <array>
#include <cstdio>
#include <thread>

#include "mixer_terms.hpp"
#include "vostel/lock.hpp"
#include "vostel_recorder_core/usb/worker.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace terms;

using namespace std::chrono_literals;
using usb_osc::Arg;
using vostel::fail;
using vostel::lock;
using Pairs = std::vector<std::pair<std::string, Arg>>;

// The first bus of each stereo pair. in_ear() spells out the same pairs with both members, so the
// two must change together.
constexpr std::array<int, 5> in_ear_buses = {1, 3, 5, 9, 11};

std::string two_digits(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", number);
  return text;
}

std::string aux(int input, const std::string& relative) {
  return "/auxin/" + two_digits(input) + "/" + relative;
}
std::string send(int bus, const char* setting) {
  return "mix/" + two_digits(bus) + "/" + setting;
}

// An in-ear bus or its partner: the sends the musicians hear.
bool in_ear(int bus) {
  return bus == 1 || bus == 2 || bus == 3 || bus == 4 || bus == 5 || bus == 6 || bus == 9 || bus == 10 ||
         bus == 11 || bus == 12;
}

// "/auxin/NN/mix/BB/on" or ".../level" into an in-ear bus.
bool in_ear_send(const std::string& address) {
  // The leading slash yields an empty first part. /auxin/07/mix/01/on gives six parts;
  // /auxin/07/mix/on gives five and is therefore no bus send.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = address.find('/', start);
    // For the last part slash is npos, and substr() cuts the oversized length to what remains.
    parts.push_back(address.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "auxin" || parts[3] != "mix") return false;
  if (parts[5] != "on" && parts[5] != "level") return false;
  // stoi() throws on text without digits, so such a part is refused first.
  if (parts[4].empty() || parts[4].find_first_not_of("0123456789") != std::string::npos) return false;
  return in_ear(std::stoi(parts[4]));
}

}  // namespace

Result<std::vector<Group>> Worker::play_groups() {
  auto aux_link = read_int("/config/auxlink/7-8");
  if (!aux_link) return std::unexpected(aux_link.error());
  const bool aux_linked = *aux_link == 1;
  // Each in-ear pair must be linked before anything is planned, since the pans below spread aux 7
  // and aux 8 over the two buses.
  for (int bus : in_ear_buses) {
    auto linked = read_int(bus_link(bus));
    if (!linked) return std::unexpected(linked.error());
    if (*linked != 1) {
      return fail("IEM-bus " + std::to_string(bus) + "/" + std::to_string(bus + 1) +
                  " is niet stereo gekoppeld; niets gewijzigd");
    }
  }
  // Indexed by the odd bus number, 1 to 15; the other slots stay false.
  std::array<bool, 17> bus_linked{};
  for (int bus = 1; bus <= 15; bus += 2) {
    auto linked = read_int(bus_link(bus));
    if (!linked) return std::unexpected(linked.error());
    bus_linked[static_cast<std::size_t>(bus)] = *linked == 1;
  }

  // The settings the mixer keeps equal with one input's setting: aux 8 when aux linked, the partner bus
  // of a linked pair for a send's on and level.
  const auto send_group = [&](int input, const std::string& relative, const Arg& value) {
    // With aux 7/8 and bus 1/2 linked, input 7 and mix/01/on give four settings: aux 7 and aux 8,
    // each on bus 1 and bus 2. mix/st gives only the two aux inputs.
    Pairs pairs{{aux(input, relative), value}};
    if (aux_linked) pairs.emplace_back(aux(8, relative), value);
    for (int bus = 1; bus <= 15; bus += 2) {
      if (!bus_linked[static_cast<std::size_t>(bus)]) continue;
      for (const char* setting : {"on", "level"}) {
        if (relative != send(bus, setting)) continue;
        pairs.emplace_back(aux(input, send(bus + 1, setting)), value);
        if (aux_linked) pairs.emplace_back(aux(8, send(bus + 1, setting)), value);
      }
    }
    return pairs;
  };

  std::vector<Pairs> planned;
  std::vector<int> inputs{7};
  // With linked inputs, 7 stands for both and send_group adds 8. Planning 8 as well would list the
  // same settings twice.
  if (!aux_linked) inputs.push_back(8);
  for (int input : inputs) {
    // The order carries over to apply(): outputs, fader and sends are set first, and mix/on comes
    // last for each input, so it is switched on only when its routing is ready.
    planned.push_back(send_group(input, "mix/st", Arg::Int(0)));
    planned.push_back(send_group(input, "mix/mono", Arg::Int(0)));
    planned.push_back(send_group(input, "mix/fader", Arg::Float(0.37438905f)));
    for (int bus = 1; bus <= 15; bus += 2) {
      planned.push_back(send_group(input, send(bus, "on"), Arg::Int(0)));
      // send_group adds the partner bus only for a linked pair; an unlinked one needs a group of
      // its own. If 13/14 is not linked, bus 14 is planned here.
      if (!bus_linked[static_cast<std::size_t>(bus)])
        planned.push_back(send_group(input, send(bus + 1, "on"), Arg::Int(0)));
    }
    for (int bus : in_ear_buses) {
      planned.push_back(send_group(input, send(bus, "type"), Arg::Int(4)));
      planned.push_back(send_group(input, send(bus, "panFollow"), Arg::Int(0)));
      // Pan bypasses send_group because aux 7 gets 0.0 and aux 8 gets 1.0, while that helper gives
      // its members one common value. With linked inputs this single pass handles both.
      for (int panned : aux_linked ? std::vector<int>{7, 8} : std::vector<int>{input}) {
        planned.push_back({{aux(panned, send(bus, "pan")), Arg::Float(panned == 7 ? 0.0f : 1.0f)}});
      }
      planned.push_back(send_group(input, send(bus, "level"), Arg::Float(0.75f)));
    }
    planned.push_back(send_group(input, "mix/on", Arg::Int(1)));
  }
  // The sends into the in-ear mixes go on; every other bus send of aux 7/8 goes off.
  for (Pairs& pairs : planned) {
    for (auto& [address, value] : pairs) {
      // The plan above has 0 for these sends. Here /auxin/07/mix/01/on becomes 1 and
      // /auxin/07/mix/07/on stays 0. The bus number in the suffix keeps /auxin/07/mix/on out of
      // this.
      for (int bus = 1; bus <= 16; ++bus) {
        if (in_ear(bus) && address.ends_with("/mix/" + two_digits(bus) + "/on")) value = Arg::Int(1);
      }
    }
  }
  planned.push_back({{"/config/tape/autoplay", Arg::Int(0)}});

  std::vector<Group> groups;
  // Still only reading: coupled settings with unequal old values end the plan before any of it is
  // written. With the inputs and all eight bus pairs linked there are 38 groups, 37 for input 7
  // and one for autoplay.
  for (const Pairs& pairs : planned) {
    auto built = group(pairs);
    if (!built) return std::unexpected(built.error());
    groups.push_back(std::move(*built));
  }
  return groups;
}

Result<void> Worker::start_play_kind(bool by_index, std::int32_t index, const std::string& name,
                                     bool for_sample) {
  if (auto stick = mounted(); !stick) return stick;
  if (auto stopped = ensure_stopped(); !stopped) return stopped;
  if (args_.journal) return fail("Herstel eerst de vorige USB-sessie");
  if (by_index) {
    auto rows = files();
    if (!rows) return std::unexpected(rows.error());
    // Index and name must match in the same row, so a file that moved to another position is
    // refused.
    const bool listed =
        std::ranges::any_of(*rows, [&](const Entry& row) { return row.index == index && row.name == name; });
    if (!listed) return fail("USB-map is gewijzigd; kies het bestand opnieuw");
  } else {
    if (!wav_path(name)) return fail("Laatste USB-opname is niet meer geselecteerd; niet afgespeeld");
    auto current = read_text("/-stat/tape/file");
    if (!current) return std::unexpected(current.error());
    if (*current != name) return fail("Laatste USB-opname is niet meer geselecteerd; niet afgespeeld");
  }
  // Read before and after planning, to notice a link that changes while play_groups() is busy
  // reading.
  auto before = read_guards();
  if (!before) return std::unexpected(before.error());
  auto groups = play_groups();
  if (!groups) return std::unexpected(groups.error());
  if (for_sample) {
    // The musicians' own sample sends stay as they are; the faders go to 0 dB.
    std::erase_if(*groups, [](const Group& g) {
      return std::ranges::any_of(g.values, [](const Parameter& p) { return in_ear_send(p.path); });
    });
    // Each member gets the new value, not just the one that is written, because apply() also
    // expects a linked aux 8 to read it.
    for (Group& g : *groups) {
      for (Parameter& p : g.values) {
        if (p.path.ends_with("/mix/fader")) p.after = Arg::Float(0.7497556f);
      }
    }
  }
  auto again = read_guards();
  if (!again) return std::unexpected(again.error());
  // The groups were built from these links, so a difference makes them unusable. The two lists are
  // compared position by position.
  for (std::size_t i = 0; i < before->size(); ++i) {
    if (!Arg::matches((*again)[i].value, (*before)[i].value)) {
      return fail("Stereo-koppeling gewijzigd tijdens voorbereiden; niets gewijzigd");
    }
  }
  if (auto begun = begin(for_sample ? "sample" : "play", std::move(*groups)); !begun) return begun;
  // begin() has read the guards anew. They are replaced by the values the groups were planned
  // with, so apply() also notices a link that changed in between.
  args_.journal->guards = std::move(*before);
  if (auto saved = journal_save(); !saved) return saved;
  if (auto applied = apply(); !applied) {
    // After a successful restore the caller gets the original error. If that fails too, both
    // errors are reported and the journal stays for usb_recover.
    auto restored = restore();
    if (restored) return applied;
    return fail(applied.error() + ". USB-instellingen nog niet volledig hersteld: " + restored.error() +
                ". Kies Herstel USB-instellingen zodra de mixer gestopt is");
  }
  // For a choice by index this is the bare file name; the path reported by the mixer replaces it
  // below.
  args_.journal->file = name;
  if (auto saved = journal_save(); !saved) return saved;
  // Applying takes many exchanges with the mixer, so stick and transport are checked again right
  // before the start.
  if (auto stick = mounted(); !stick) return stick;
  if (auto stopped = ensure_stopped(); !stopped) return stopped;

  if (by_index) {
    auto listed = read_text(name_address(index));
    if (!listed) return std::unexpected(listed.error());
    if (*listed != name) return fail("USB-map is gewijzigd; niet afgespeeld");
    // Set before the write, so a start whose write fails or stays unconfirmed still counts as our
    // session.
    owned_ = true;
    listening_ = true;
    // No tape state is written in this branch; confirm_transport() below expects the same state 2
    // that the other branch writes.
    if (auto written = write("/-action/recselect", Arg::Int(index)); !written) return written;
  } else {
    auto current = read_text("/-stat/tape/file");
    if (!current) return std::unexpected(current.error());
    if (*current != name) return fail("Laatste USB-opname is extern gewisseld; niet afgespeeld");
    owned_ = true;
    listening_ = true;
    if (auto written = write("/-stat/tape/state", Arg::Int(2)); !written) return written;
  }
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  std::string selected;
  for (;;) {
    auto current = read_text("/-stat/tape/file");
    if (!current) return std::unexpected(current.error());
    // A listing holds bare names, so a reported /a/take.wav matches take.wav. A start by path
    // needs the full text to be equal.
    if (by_index ? last_component(*current) == name : *current == name) {
      selected = *current;
      break;
    }
    // Only the reading repeats, with 60 ms between tries; the start command is not sent again.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("USB-bestandskeuze niet bevestigd; opdracht niet herhaald. Controleer de X32");
    }
    std::this_thread::sleep_for(60ms);
  }
  args_.journal->file = selected;
  if (auto saved = journal_save(); !saved) return saved;
  if (auto playing = confirm_transport(2); !playing) return playing;
  auto held = lock(shared_.view_mutex);
  shared_.view.notice =
      for_sample ? "USB-sample speelt via Aux7/8; ieder regelt USB samples onder FX in zijn eigen mix."
                 : "USB naar alle vijf IEM-mixen via Aux 7/8 · startniveau −20 dB. Jullie eigen "
                   "mastervolumes blijven "
                   "gelijk.";
  return {};
}

}  // namespace vostel_recorder_core::usb
