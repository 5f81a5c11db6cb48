/*
 * Turns a title datagram into a checked song and decides whether that song is a new choice. The
 * datagram holds three OSC strings: an address, the type tags and one JSON text, which must fill
 * it exactly. The JSON must have the six expected fields and nothing else, and its values must lie
 * within fixed limits. The gate then compares the song with the previous one it accepted, so the
 * order in which songs reach it matters.
 */
#include "vostel_recorder_core/song.hpp"

#include "vostel/utf8.hpp"

namespace vostel_recorder_core {
namespace {

namespace json = vostel::json;
using vostel::fail;

constexpr std::size_t max_datagram = 2048;
constexpr auto recent_window = std::chrono::seconds(4);

// Sizes are in bytes, not characters. A duration of 0 passes, and the event number has no limit
// here.
bool within_limits(const Song& song) {
  return song.protocol == song_protocol && !song.session.empty() && song.session.size() <= 100 &&
         !song.title.empty() && song.title.size() <= 320 &&
         vostel::utf8::valid_without_controls(song.title) && song.index >= 1 && song.index <= 9999 &&
         song.duration_s <= 10800;
}

}  // namespace

Result<std::string> Song::decode::string(std::string_view datagram, std::size_t& position) {
  const std::size_t zero =
      position < datagram.size() ? datagram.find('\0', position) : std::string_view::npos;
  if (zero == std::string_view::npos) return fail("Ongeldig OSC-bericht");
  // An OSC string ends with at least one zero and is padded to a multiple of four. The 16-byte
  // address has its zero at 16, so end is (16 / 4 + 1) * 4 = 20, where the tags begin.
  const std::size_t end = (zero / 4 + 1) * 4;
  if (datagram.size() < end ||
      datagram.substr(zero, end - zero).find_first_not_of('\0') != std::string_view::npos) {
    return fail("Ongeldige OSC-padding");
  }
  std::string_view text = datagram.substr(position, zero - position);
  if (!vostel::utf8::valid(text)) return fail("Ongeldige tekst");
  position = end;
  return std::string(text);
}

Result<Song> Song::decode(std::string_view datagram) {
  if (datagram.size() > max_datagram) return fail("Titelbericht te groot");
  std::size_t position = 0;
  auto address = decode::string(datagram, position);
  if (!address) return std::unexpected(address.error());
  if (*address != "/vostel/recorder") return fail("Onbekend titelprotocol");
  auto tags = decode::string(datagram, position);
  if (!tags) return std::unexpected(tags.error());
  if (*tags != ",s") return fail("Onbekend titelprotocol");
  auto argument = decode::string(datagram, position);
  if (!argument) return std::unexpected(argument.error());
  if (position != datagram.size()) return fail("Extra OSC-gegevens");
  return from_json_text(*argument);
}

Result<Song> Song::from_json_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail("Ongeldige Divodovo-titel");
  auto fields = json::record_fields(*value, {"protocol", "session", "event", "title", "index", "duration_s"},
                                    json::Extra::refuse, json::ArrayForm::allowed);
  if (!fields) return fail("Ongeldige Divodovo-titel");
  const std::string* protocol = json::as_text(*(*fields)[0]);
  const std::string* session = json::as_text(*(*fields)[1]);
  auto event = json::as_u64(*(*fields)[2]);
  const std::string* title = json::as_text(*(*fields)[3]);
  auto index = json::as_u32(*(*fields)[4]);
  auto duration_s = json::as_u32(*(*fields)[5]);
  if (!protocol || !session || !event || !title || !index || !duration_s)
    return fail("Ongeldige Divodovo-titel");
  Song song{*protocol, *session, *event, *title, *index, *duration_s};
  if (!within_limits(song)) return fail("Ongeldige nummergegevens");
  return song;
}

json::Json Song::to_json() const {
  // In key order: it is part of every state answer.
  json::Json::object_t object;
  json::append(object, "duration_s", duration_s);
  json::append(object, "event", event);
  json::append(object, "index", index);
  json::append(object, "protocol", protocol);
  json::append(object, "session", session);
  json::append(object, "title", title);
  return json::Json(std::move(object));
}

bool Gate::receive(const Song& song, Clock::time_point now) {
  // Recent means less than four seconds after the last accepted message; the very first message is
  // never recent. With event 7 at 0 s, event 8 at 3 s can count, but at 5 s it is only recorded.
  const bool recent = arrived && (now <= *arrived || now - *arrived < recent_window);
  bool counts = false;
  if (this->session && *this->session == song.session) {
    if (song.event < event) return false;  // an older choice of this session changes nothing
    counts = recent && follow && song.event > event;
  }
  // Reached even when the song does not count, so a new session, a repeat or a choice made while
  // not following becomes the baseline. Repeats therefore keep the window open, while older
  // events, returned above, do not.
  this->session = song.session;
  event = song.event;
  arrived = now;
  return counts;
}

}  // namespace vostel_recorder_core
