/*
 * Lists the USB stick's current folder and moves between folders by entry index, guarding against
 * changes made on the mixer meanwhile. directory() takes the raw listing; files() filters it into
 * WAV rows, and select_directory() compares it before and after its single write.
 * sample_directory() repeats such moves until it reaches the top and then enters the sample
 * folder.
 */
#include <thread>

#include "mixer_terms.hpp"
#include "vostel/lock.hpp"
#include "vostel/utf8.hpp"
#include "vostel_recorder_core/sample_control.hpp"
#include "vostel_recorder_core/usb/worker.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace terms;

using namespace std::chrono_literals;
using vostel::fail;
using vostel::lock;

constexpr std::int32_t max_entries = 512;
using sample_control::sample_folder;
constexpr std::string_view parent = "[..]";
constexpr std::string_view changed_meanwhile = "USB-map is extern gewijzigd; sample niet gestart";
constexpr int max_moves_up = 8;
constexpr auto select_window = 1500ms;
constexpr auto select_pause = 50ms;

// No control characters and no backslash; "/" is checked by the caller.
bool plain_text(std::string_view text) {
  return vostel::utf8::valid_without_controls(text) && text.find('\\') == std::string_view::npos;
}

// Changes only A to Z; the bytes of other UTF-8 characters stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

// The limit is 255 bytes and the extension may have any case: Take.WAV passes, sub/take.wav does
// not.
bool wav_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && plain_text(name) &&
         name.find('/') == std::string_view::npos && lower_ascii(name).ends_with(".wav");
}

bool wav_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || !plain_text(path)) return false;
  // One leading slash is optional. /a/take.wav gives the parts a and take.wav, and only the last
  // must be a WAV name. //take.wav has an empty first part and a.wav/ an empty last one, so both
  // are refused.
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return wav_name(part);
    rest.remove_prefix(slash + 1);
  }
}

Result<Listing> Worker::directory() {
  if (auto stick = mounted(); !stick) return std::unexpected(stick.error());
  if (auto stopped = ensure_stopped(); !stopped) return std::unexpected(stopped.error());
  auto count = read_int("/-usb/dir/maxpos");
  if (!count) return std::unexpected(count.error());
  // Each entry costs a read of its own, so the count is bounded before the loop. Zero gives an
  // empty listing.
  if (*count < 0 || *count > max_entries) {
    return fail("USB-map te groot; kies op de X32 een map met maximaal 512 bestanden");
  }
  Listing listing;
  // Entries are numbered from 1; the same number later goes into the recselect write.
  for (std::int32_t index = 1; index <= *count; ++index) {
    auto name = read_text(name_address(index));
    if (!name) return std::unexpected(name.error());
    listing.emplace_back(index, std::move(*name));
  }
  return listing;
}

Result<std::vector<Entry>> Worker::files() {
  auto listing = directory();
  if (!listing) return std::unexpected(listing.error());
  std::vector<Entry> rows;
  for (const auto& [index, name] : *listing) {
    if (!wav_name(name)) continue;
    std::string title = name;
    // Searched from the end, so when two takes share a file name the later one in the list gives
    // the title. Without a match the file name serves as title.
    for (auto take = args_.settings.takes.rbegin(); take != args_.settings.takes.rend(); ++take) {
      if (last_component(take->file) == name) {
        title = take->title;
        break;
      }
    }
    // The index stays that of the full listing: with a folder at 1 and a WAV file at 2, the only
    // row has index 2.
    rows.push_back(Entry{index, name, std::move(title)});
  }
  auto held = lock(shared_.view_mutex);
  shared_.view.files = rows;
  return rows;
}

Result<void> Worker::select_directory(std::int32_t index, const std::string& name, const Listing& listing) {
  if (name != parent && name != "[" + std::string(sample_folder) + "]")
    return fail("Onbekende USB-map; niets gekozen");
  // The index has a meaning only while the caller's listing still holds. The full list is
  // therefore compared again, and then the entry itself is read once more shortly before the
  // write.
  auto fresh = directory();
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh != listing) return fail(std::string(changed_meanwhile));
  auto entry = read_text(name_address(index));
  if (!entry) return std::unexpected(entry.error());
  if (*entry != name) return fail(std::string(changed_meanwhile));
  if (auto stopped = ensure_stopped(); !stopped) return stopped;
  // Written once; only the reading below repeats. The move counts as done when the listing differs
  // from the old one.
  if (auto written = write("/-action/recselect", usb_osc::Arg::Int(index)); !written) return written;
  const auto deadline = std::chrono::steady_clock::now() + select_window;
  for (;;) {
    auto after = directory();
    if (!after) return std::unexpected(after.error());
    if (*after != listing) return {};
    // Tested after a read, so the result is looked at least once even if that read outlasts the
    // window.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("USB-mapwissel niet bevestigd; opdracht niet herhaald. Controleer de map op de X32");
    }
    std::this_thread::sleep_for(select_pause);
  }
}

Result<void> Worker::sample_directory(const std::string& folder) {
  if (folder != sample_folder) return fail("Ongeldige VOSTEL-samplemap");
  if (owned_ || args_.journal) return fail("Stop en herstel eerst de vorige USB-sessie");
  // At most eight listings: the walk ends after its eighth move up, so even from exactly eight levels
  // deep the top is not read.
  for (int moves = 0;; ++moves) {
    auto listing = directory();
    if (!listing) return std::unexpected(listing.error());
    std::vector<std::int32_t> up;
    std::vector<std::int32_t> samples;
    for (const auto& [index, name] : *listing) {
      if (name == parent) up.push_back(index);
      if (name == "[" + folder + "]") samples.push_back(index);
    }
    if (up.size() > 1) return fail("USB-mappenlijst is onduidelijk; niets gekozen");
    // No parent entry means the top is reached. Starting two levels down, passes 0 and 1 move up
    // and pass 2 ends here. A sample folder met on the way is ignored; the one at the top must
    // occur exactly once.
    if (up.empty()) {
      if (samples.size() != 1) {
        return fail("Map " + folder + " ontbreekt of is dubbel op de USB-stick; sample niet gestart");
      }
      return select_directory(samples.front(), "[" + folder + "]", *listing);
    }
    if (auto moved = select_directory(up.front(), std::string(parent), *listing); !moved) return moved;
    if (moves + 1 == max_moves_up) return fail("USB-map is te diep; sample niet gestart");
  }
}

}  // namespace vostel_recorder_core::usb
