/*
 * Plays the reference tone from the USB stick, once the caller has confirmed it and named the same
 * mixer this worker is connected to. reference_play looks for exactly one row with the tone's file
 * name, records the session in the journal, selects that row and reads back both the file and the
 * playing state. It changes no mixer parameters, so the journal is begun without groups. The
 * owned_ and listening_ flags it sets let stop_owned end the session later.
 */
#include "mixer_terms.hpp"
#include "vostel/lock.hpp"
#include "vostel_network/mixer_model.hpp"
#include "vostel_recorder_core/sample_control.hpp"
#include "vostel_recorder_core/usb/worker.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace terms;

namespace json = vostel::json;
namespace mixer_model = vostel_network::mixer_model;
using usb_osc::Arg;
using vostel::fail;
using vostel::lock;

constexpr std::string_view tone_file = sample_control::reference_file;
constexpr std::string_view samples_folder = sample_control::sample_folder;

using json::member;

// The display name; a model that is no text counts as empty.
std::string model_name(const json::Json& model) {
  // Without the fallback a null pointer would be read for a model that is not text.
  const std::string* text = json::as_text(model);
  return mixer_model::name(text != nullptr ? *text : std::string_view());
}

}  // namespace

Result<void> Worker::reference_play(const json::Json& payload) {
  // Only a JSON true passes; a missing value or the text "true" is refused.
  if (member(payload, "confirm") != true) {
    return fail("Bevestig de USB-referentietoon; je bestaande USB-luisterniveaus blijven staan");
  }
  if (!connection_) return fail(std::string(no_mixer));
  const json::Json& expected = member(payload, "expected_mixer");
  const json::Json& description = connection_->description();
  // The model must be text because model_name treats other types as empty, which could equal a
  // mixer that reports no model. Firmware has to match here as well, unlike in
  // ObservedMixer::matches.
  const bool same_mixer = expected.is_object() && member(expected, "host").is_string() &&
                          member(expected, "host") == args_.settings.host &&
                          member(expected, "name") == member(description, "name") &&
                          member(expected, "firmware") == member(description, "firmware") &&
                          member(expected, "model").is_string() &&
                          model_name(member(expected, "model")) == model_name(member(description, "model"));
  if (!same_mixer) return fail("Divodovo en Korvane gebruiken niet dezelfde bevestigde mixer");
  if (auto stage = connection_->require_stage(); !stage) return stage;
  if (auto stick = mounted(); !stick) return stick;
  if (auto stopped = ensure_stopped(); !stopped) return stopped;
  // A journal that is still present belongs to an earlier session whose settings may not be
  // restored yet.
  if (owned_ || args_.journal) return fail("Stop de vorige USB-sessie en herstel de USB-instellingen");

  // Collects every matching index instead of the first, so that a double can be told from a single
  // match.
  const auto tone_rows = [](const std::vector<Entry>& rows) {
    std::vector<std::int32_t> found;
    for (const Entry& row : rows) {
      if (row.name == tone_file) found.push_back(row.index);
    }
    return found;
  };
  auto rows = files();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int32_t> found = tone_rows(*rows);
  // The sample folder is opened only when the current listing has no match; two matches in the
  // current listing go directly to the error below.
  if (found.empty()) {
    if (auto entered = sample_directory(std::string(samples_folder)); !entered) return entered;
    rows = files();
    if (!rows) return std::unexpected(rows.error());
    found = tone_rows(*rows);
  }
  if (found.size() != 1) {
    return fail("Zet " + std::string(tone_file) + " in de map " + std::string(samples_folder) +
                " op de USB-stick; er is geen andere opname gekozen");
  }
  const std::int32_t index = found.front();
  // The index is only a position in the listing, so the name at that position is read again before
  // it is used.
  auto listed_name = read_text(name_address(index));
  if (!listed_name) return std::unexpected(listed_name.error());
  if (*listed_name != tone_file) return fail("Referentiebestand veranderde; niet gestart");

  if (auto begun = begin("reference", {}); !begun) return begun;
  // The bare name is saved before the row is selected, so the journal already names the file if a
  // later step fails. stop_owned accepts this form by its last path component.
  args_.journal->file = tone_file;
  if (auto saved = journal_save(); !saved) return saved;
  if (auto stopped = ensure_stopped(); !stopped) return stopped;
  // Set before the command, because playback may have begun even when the write or a check after
  // it reports an error.
  owned_ = true;
  listening_ = true;
  // The only command sent to start the tone; confirm_transport(2) below just waits for the state
  // to follow.
  if (auto written = write("/-action/recselect", Arg::Int(index)); !written) return written;
  auto current_file = read_text("/-stat/tape/file");
  if (!current_file) return std::unexpected(current_file.error());
  if (last_component(*current_file) != tone_file)
    return fail("USB-referentiebestand niet bevestigd; geen tweede PLAY verstuurd");
  // Replaces the bare name with the path the mixer reports, which stop_owned can then compare in
  // full.
  args_.journal->file = *current_file;
  if (auto saved = journal_save(); !saved) return saved;
  if (auto playing = confirm_transport(2); !playing) return playing;
  auto held = lock(shared_.view_mutex);
  shared_.view.notice = "USB-referentietoon speelt. Geen mixerinstellingen of IEM-niveaus aangepast.";
  return {};
}

}  // namespace vostel_recorder_core::usb
