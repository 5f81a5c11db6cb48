/*
 * Turns a named request with a JSON body into mixer operations and returns the first failure as a
 * text for the user. Titles, indexes and file names are checked before the mixer is asked for
 * anything. usb_play, usb_last and usb_sample meet in start_play_kind(), which checks the choice
 * against the mixer once more. The view mutex is taken only for short updates after such calls,
 * because files() takes it itself.
 */
#include "mixer_terms.hpp"
#include "vostel/lock.hpp"
#include "vostel/utf8.hpp"
#include "vostel_recorder_core/sample_control.hpp"
#include "vostel_recorder_core/usb/worker.hpp"

namespace vostel_recorder_core::usb {
namespace {

namespace json = vostel::json;
using vostel::fail;
using vostel::lock;

using json::member;

// The result is null when there is no usable text; each caller tests for that before using it.
const std::string* text(const json::Json& body, const char* key) {
  return json::as_text(member(body, key));
}
bool is_true(const json::Json& body, const char* key) {
  return member(body, key) == true;
}

}  // namespace

Result<void> Worker::command(std::string_view name, const json::Json& body) {
  if (name == "usb_mode") {
    // The mode stays fixed while a session is owned or a journal still waits to be restored.
    if (owned_ || args_.journal) return fail("Stop en herstel USB voordat je de opnamekeuze wijzigt");
    const std::string* wanted = text(body, "mode");
    auto mode = wanted != nullptr ? mode_from_text(*wanted) : std::nullopt;
    if (!mode) return fail("Ongeldige opnamekeuze");
    const Mode old = args_.settings.mode;
    args_.settings.mode = *mode;
    // A failed save puts the old mode back. The view has not been touched yet, so it still agrees
    // with the settings.
    if (auto saved = persist(); !saved) {
      args_.settings.mode = old;
      return saved;
    }
    auto held = lock(shared_.view_mutex);
    shared_.view.mode = *mode;
    // Choosing the same mode again keeps the follow_ended text.
    if (*mode != old) shared_.view.follow_ended.clear();
    return {};
  }
  if (name == "usb_find") {
    auto found = discover();
    if (!found) return std::unexpected(found.error());
    const std::vector<std::string> hosts = hosts_of(*found);
    if (hosts.empty()) return fail("Geen X32 gevonden op wifi. Probeer opnieuw of vul het mixeradres in");
    // A single host leaves nothing to choose, so it goes through the usb_connect branch, without a
    // mixer_role. With two or more hosts the command succeeds without connecting.
    if (hosts.size() == 1) return command("usb_connect", json::Json{{"host", hosts.front()}});
    return {};
  }
  if (name == "usb_connect") {
    const std::string* host = text(body, "host");
    if (host == nullptr) return fail("Mixeradres ontbreekt");
    const std::string* role = text(body, "mixer_role");
    return connect(*host, true, role != nullptr ? std::optional<std::string>(*role) : std::nullopt);
  }
  if (name == "usb_confirm_producer") {
    if (!is_true(body, "confirm")) return fail("Bevestig dat dit de testmixer thuis is");
    auto mixer = x();
    if (!mixer) return std::unexpected(mixer.error());
    const std::string* context = text(body, "context");
    // A missing context is passed on as an empty text, which leaves the judgement to
    // confirm_producer().
    if (auto confirmed = (*mixer)->confirm_producer(context != nullptr ? *context : std::string());
        !confirmed) {
      return confirmed;
    }
    if (auto polled = sync(); !polled) return polled;
    auto held = lock(shared_.view_mutex);
    shared_.view.notice =
        "Testmixer X32 Producer bevestigd voor deze verbinding. FOH-/AES50-ingangen blijven altijd "
        "geblokkeerd.";
    return {};
  }
  if (name == "usb_files") {
    auto rows = files();
    if (!rows) return std::unexpected(rows.error());
    return {};
  }
  if (name == "usb_record") {
    const std::string* title = text(body, "title");
    const std::string chosen = title != nullptr ? *title : "USB-opname";
    // The limit counts bytes, not characters: 160 times the letter é is 320 bytes in UTF-8 and
    // just fits.
    if (chosen.size() > 320 || !vostel::utf8::valid_without_controls(chosen)) return fail("Ongeldige titel");
    return start_record(chosen);
  }
  if (name == "usb_stop") return stop_owned();
  if (name == "usb_recover") {
    // Settings go back only once the transport is stopped, and sync() runs only after a successful
    // restore.
    if (auto stopped = ensure_stopped(); !stopped) return stopped;
    if (auto restored = restore(); !restored) return restored;
    return sync();
  }
  if (name == "usb_play") {
    auto index = json::as_i32(member(body, "index"));
    if (!index) return fail("Bestand ontbreekt");
    const std::string* file = text(body, "name");
    if (file == nullptr) return fail("Bestandsnaam ontbreekt");
    // An index alone could point at another file after a folder change. The name travels with it,
    // and start_play_kind() wants both to match one row of a fresh listing.
    return start_play_kind(true, *index, *file, false);
  }
  if (name == "usb_last") {
    if (!args_.settings.last) return fail("Nog geen eigen USB-opname");
    const std::string take = args_.settings.last->file;
    // If the mixer still has the take selected, it is played by its path and the index 0 is
    // ignored. Otherwise the current folder is searched for the bare name: a take /a/b.wav is
    // looked up as b.wav.
    if (wav_path(take)) {
      auto current_file = read_text("/-stat/tape/file");
      if (!current_file) return std::unexpected(current_file.error());
      if (*current_file == take) return start_play_kind(false, 0, take, false);
    }
    auto rows = files();
    if (!rows) return std::unexpected(rows.error());
    const std::string_view base = terms::last_component(take);
    for (const Entry& row : *rows) {
      if (row.name == base) return start_play_kind(true, row.index, row.name, false);
    }
    return fail(
        "De laatste opname is nu niet geselecteerd en staat niet in de X32-bestandenlijst. Open de juiste "
        "USB-map op "
        "de X32 en lees de lijst opnieuw");
  }
  if (name == "usb_sample") {
    const std::string* sample = text(body, "name");
    if (sample == nullptr || !sample_control::valid_file(*sample))
      return fail("Ongeldige samplebestandsnaam");
    if (auto stopped = ensure_stopped(); !stopped) return stopped;
    // A null folder means the search stays in the folder that is open now. A value of another type
    // than text is refused, not treated as absent.
    if (!member(body, "folder").is_null()) {
      const std::string* folder = text(body, "folder");
      if (folder == nullptr) return fail("Ongeldige samplemap");
      if (auto entered = sample_directory(*folder); !entered) return entered;
    }
    auto rows = files();
    if (!rows) return std::unexpected(rows.error());
    for (const Entry& row : *rows) {
      // The name must match exactly, including upper and lower case; there is no second choice.
      if (row.name == *sample) return start_play_kind(true, row.index, *sample, true);
    }
    return fail("Gekoppeld sample ontbreekt in de USB-samplemap; geen ander bestand gekozen");
  }
  if (name == "usb_sample_stop") {
    // Requires a session of this kind, so the command leaves a recording or another playback
    // running.
    if (!owns("sample")) return fail("Geen eigen sample actief; USB-opname of terugluisteren niet gestopt");
    return stop_owned();
  }
  if (name == "usb_reference") return reference_play(body);
  if (name == "usb_reference_stop") {
    if (!owns("reference")) return fail("Geen eigen referentiesample actief; andere USB-sessie behouden");
    return stop_owned();
  }
  return fail("Onbekende USB-opdracht");
}

}  // namespace vostel_recorder_core::usb
