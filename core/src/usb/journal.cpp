/*
 * Records the mixer settings a session changes, so they can be put back even after an
 * interruption. group() reads the old values, begin() stores them on disk, apply() writes the new
 * ones group by group, and restore() walks the groups in reverse. A group holds settings the mixer
 * keeps equal, so only its first member is written and the others are read as confirmation. The
 * stereo links are rechecked along the way, because the groups are right only while those links
 * hold.
 */
#include "mixer_terms.hpp"
#include "vostel/lock.hpp"
#include "vostel_recorder_core/usb/worker.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace terms;

using usb_osc::Arg;
using vostel::fail;
using vostel::lock;

constexpr std::string_view interrupted_prefix = "Een eerdere USB-sessie is onderbroken.";
constexpr std::string_view other_mixer = "USB-herstel hoort bij een andere mixer; niets teruggezet";

}  // namespace

Result<Group> Worker::group(const std::vector<std::pair<std::string, Arg>>& targets) {
  Group built;
  for (const auto& [address, after] : targets) {
    auto before = read(address);
    if (!before) return std::unexpected(before.error());
    built.values.push_back(Parameter{address, std::move(*before), after});
  }
  // One write must be able to bring back the group, so the old values have to be equal. Aux 7 at
  // 0.5 with aux 8 at 0.6 is refused: writing 0.5 to the first could not return 0.6 to the second.
  for (const Parameter& parameter : built.values) {
    if (!Arg::matches(parameter.before, built.values.front().before)) {
      return fail(
          "Gekoppelde USB-parameters zijn ongelijk; niets gewijzigd. Controleer Aux 7/8 en de "
          "stereo-buslinks");
    }
  }
  return built;
}

Result<void> Worker::begin(const std::string& kind, std::vector<Group> groups) {
  if (args_.journal) return fail("Herstel eerst de vorige USB-sessie");
  if (!connection_) return fail(std::string(no_mixer));
  Journal journal;
  journal.identity = connection_->identity_key();
  journal.kind = kind;
  journal.groups = std::move(groups);
  // Other kinds get no guards here, so guards() then has nothing to compare and succeeds.
  if (kind == "play" || kind == "sample") {
    auto guards = read_guards();
    if (!guards) return std::unexpected(guards.error());
    journal.guards = std::move(*guards);
  }
  args_.journal = std::move(journal);
  // On disk before apply() writes anything, so an interruption halfway still leaves the old values
  // to return to.
  if (auto saved = journal_save(); !saved) return saved;
  auto held = lock(shared_.view_mutex);
  shared_.view.recovery = true;
  return {};
}

// Compares the links with the values in the journal. With a changed link, a write to a first
// member could reach other settings than its group lists.
Result<void> Worker::guards() {
  if (!args_.journal) return {};
  for (const Guard& guard : args_.journal->guards) {
    auto value = read(guard.path);
    if (!value) return std::unexpected(value.error());
    if (!Arg::matches(*value, guard.value)) {
      return fail(
          "Stereo-koppeling extern gewijzigd; herstel niet toegepast. Controleer Aux 7/8 en buslinks");
    }
  }
  return {};
}

Result<void> Worker::apply() {
  if (!args_.journal) return fail("USB-herstelbestand ontbreekt");
  for (const Group& current : args_.journal->groups) {
    if (auto held = guards(); !held) return held;
    if (shared_.closing.load()) return fail("Divodovo sluit af; herstel blijft bewaard");
    // The old values are checked again just before the write. Otherwise a change made on the mixer
    // since group() would be overwritten, and the journal would not know it.
    if (auto untouched =
            reads_as(current, &Parameter::before, "{} is extern gewijzigd; USB-start afgebroken");
        !untouched) {
      return untouched;
    }
    if (current.values.empty()) continue;
    const Parameter& first = current.values.front();
    // Equal values need no write, but the confirmation still follows. With before 0 and after 1,
    // the first member is set to 1 and then each member must read 1.
    if (!Arg::matches(first.before, first.after)) {
      if (!connection_) return fail(std::string(no_mixer));
      if (auto set = connection_->set(first.path, first.after); !set) return set;
    }
    if (auto confirmed = reads_as(current, &Parameter::after, "USB-instelling {} niet bevestigd");
        !confirmed) {
      return confirmed;
    }
  }
  return {};
}

// `side` selects whether the readings are compared with `before` or with `after`. The message must
// contain {}, which filled() replaces with the path of the first mismatch.
Result<void> Worker::reads_as(const Group& group, Arg Parameter::*side, std::string_view message) {
  for (const Parameter& parameter : group.values) {
    auto value = read(parameter.path);
    if (!value) return std::unexpected(value.error());
    if (!Arg::matches(*value, parameter.*side)) return fail(filled(message, parameter.path));
  }
  return {};
}

Result<void> Worker::journal_save() {
  if (!args_.journal) return {};
  return save(args_.data_folder / journal_file, args_.journal);
}

Result<void> Worker::clear_journal() {
  // Disk first: if this save fails, the journal stays in memory and recovery remains pending.
  // journal_save() would not do here, since it writes nothing when there is no journal.
  if (auto saved = save(args_.data_folder / journal_file, std::optional<Journal>()); !saved) return saved;
  args_.journal.reset();
  auto held = lock(shared_.view_mutex);
  shared_.view.recovery = false;
  // Only the notice about an interrupted session has lost its meaning; other notices stay.
  if (shared_.view.notice.starts_with(interrupted_prefix)) shared_.view.notice.clear();
  return {};
}

Result<void> Worker::restore() {
  if (auto stopped = ensure_stopped(); !stopped) return stopped;
  if (!args_.journal) return {};
  if (args_.journal->version != 1) return fail(std::string(other_mixer));
  if (!connection_) return fail(std::string(no_mixer));
  // The identity is read from the mixer again, because the old values belong to the mixer they
  // were read from.
  auto identity = connection_->read_identity();
  if (!identity) return std::unexpected(identity.error());
  if (identity->key != args_.journal->identity) return fail(std::string(other_mixer));
  if (auto held = guards(); !held) return held;

  std::vector<std::string> kept;
  // What was applied last is undone first. Playback switches an aux input on after setting its
  // sends, so here that switch goes back before the sends do.
  for (auto current = args_.journal->groups.rbegin(); current != args_.journal->groups.rend(); ++current) {
    if (auto held = guards(); !held) return held;
    // Finished in an earlier attempt that broke off later.
    if (current->done) continue;
    bool all_before = true;
    // Only the first member is ever written. The session's own change: the first holds its `after`, and
    // each partner its `after` or, when the mixer did not carry the write, still its `before`.
    bool ours = true;
    for (const Parameter& parameter : current->values) {
      auto value = read(parameter.path);
      if (!value) return std::unexpected(value.error());
      const bool before = Arg::matches(*value, parameter.before);
      const bool after = Arg::matches(*value, parameter.after);
      all_before = all_before && before;
      // With before 0 and after 1, readings of 1 and 1, or 1 and 0, for first and partner count as
      // ours. 0 and 1 do not: the first member no longer holds what was written.
      ours = ours && (after || (before && &parameter != &current->values.front()));
    }
    // An empty group leaves all_before true, so front() is not reached for it.
    if (!all_before && !ours) {
      // Somebody changed it on the mixer: theirs stays.
      kept.push_back(current->values.front().path);
    } else if (!all_before) {
      if (!connection_) return fail(std::string(no_mixer));
      const Parameter& first = current->values.front();
      if (auto set = connection_->set(first.path, first.before); !set) return set;
      if (auto back = reads_as(*current, &Parameter::before, "USB-herstel van {} niet bevestigd"); !back) {
        return back;
      }
    }
    // Saved per group, so a later attempt continues after the last finished one.
    current->done = true;
    if (auto saved = journal_save(); !saved) return saved;
  }
  if (auto cleared = clear_journal(); !cleared) return cleared;
  if (!kept.empty()) {
    std::string list;
    for (const std::string& address : kept) list += (list.empty() ? "" : ", ") + address;
    auto held = lock(shared_.view_mutex);
    shared_.view.notice = filled("USB hersteld. Extern gewijzigde instellingen behouden: {}", list);
  }
  return {};
}

}  // namespace vostel_recorder_core::usb
