/*
 * Downloads a confirmed release, verifies it and clears away old copies. download repeats the
 * check against the server, compares the result with what the user confirmed and settles the
 * target path. transfer then streams the body into a temporary file while hashing it, and renames
 * it only after size and checksum match. That file stays locked during the transfer, which keeps
 * the sweep of another download off it. Desktop files are tracked in a receipts file and removed
 * on that evidence, Android ones by the shape of their folders. Pruning runs only after a new
 * download has succeeded.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel/thread_name.hpp"
#include "vostel/utf8.hpp"
#include "vostel/uuid.hpp"
#include "vostel_network/gateway.hpp"
#include "vostel_network/http_client.hpp"
#include "vostel_network/updates.hpp"

namespace vostel_network::updates {
namespace {

namespace fs = std::filesystem;
namespace json = vostel::json;
using vostel::fail;
using vostel::FileDescriptor;
using namespace std::chrono_literals;

constexpr std::size_t block = 65536;
// 30 days of 86400 seconds.
constexpr auto keep_for = std::chrono::seconds(2'592'000);
constexpr std::string_view apps[] = {"zevu", "korvane", "dovedovo", "recorder"};
constexpr std::string_view foreign_file =
    "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of verplaats het zelf; het "
    "is "
    "niet overschreven.";

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// SHA-256 fed piece by piece.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(std::string_view piece) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) == 1;
  }
  // 64 lower-case hexadecimal digits; empty when the library failed, which matches nothing.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    // Finishing closes the context, so hex can be called once and nothing may be added after it.
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), bytes.data(), &length) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first: byte 0xaf becomes a and then f, and the 32 bytes of SHA-256 give 64
      // digits.
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 15];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> context_;
  bool ok_ = false;
};

// SHA-256 on a thread of its own, fed a copy of each piece as it arrives: hashing 100 MiB costs about as
// much as receiving it, and this way the two overlap. At most `max_queued` bytes wait.
class OverlappedDigest {
 public:
  OverlappedDigest() {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: the pieces are hashed as they come.
    }
  }
  // Needed for the early returns of transfer: destroying a std::thread that is still joinable ends
  // the program.
  ~OverlappedDigest() { finish(); }
  OverlappedDigest(const OverlappedDigest&) = delete;
  OverlappedDigest& operator=(const OverlappedDigest&) = delete;

  void add(std::string_view piece) {
    if (!worker_.joinable()) {
      digest_.add(piece);
      return;
    }
    std::unique_lock lock(mutex_);
    // The test looks at what waits before this piece is counted, so a piece larger than the limit
    // is still taken once there is room and cannot block for ever. The receiving thread is the one
    // held back, which slows the download to the speed of hashing.
    room_.wait(lock, [&] { return queued_ < max_queued; });
    queue_.emplace_back(piece);
    queued_ += piece.size();
    ready_.notify_one();
  }
  // Joins the worker before touching the digest, which has no lock of its own: until then only the
  // worker may use it. No piece may be added after this.
  std::string hex() {
    finish();
    return digest_.hex();
  }

 private:
  static constexpr std::size_t max_queued = 4 * 1024 * 1024;

  // Whatever is queued is still hashed; then the thread ends.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    // Reached twice in normal use, from hex and from the destructor; the second time the thread is
    // no longer joinable and nothing happens.
    if (worker_.joinable()) worker_.join();
  }
  void run() {
    vostel::set_thread_name("update-sha256");
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        // An empty queue here means closed, since the wait ends only on one or the other. A closed
        // queue with pieces left goes on until it is drained.
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      // Hashed outside the lock so that add can queue the next piece meanwhile. The piece stays
      // counted in queued_ until it is done, so the limit covers it too.
      digest_.add(piece);
      {
        std::lock_guard lock(mutex_);
        queued_ -= piece.size();
      }
      room_.notify_one();
    }
  }

  Digest digest_;
  // Guards queue_, queued_ and closed_. ready_ wakes the worker and room_ wakes add.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  std::thread worker_;
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

bool hexadecimal(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t start = position;
    if (vostel::utf8::next(bytes, position)) {
      text.append(bytes.substr(start, position - start));
    } else {
      text += "\xEF\xBF\xBD";
      // One byte on from the start, wherever next left the position, so a broken sequence is tried
      // again from its second byte and valid text after it survives.
      position = start + 1;
    }
  }
  return text;
}

std::string path_text(const fs::path& path) {
  // Path names are plain bytes on POSIX systems, whereas JSON text has to be UTF-8. For a name
  // with invalid bytes the result no longer leads back to the file.
  return lossy_text(path.native());
}

bool write_all(int fd, std::string_view bytes) {
  // A write can be cut short or interrupted, so the loop goes on with the remainder. A result of
  // zero counts as failure, or the loop could spin without progress.
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::uint64_t size_of(const Json& release) {
  return json::as_u64(json::member(release, "size")).value_or(0);
}

Json download_result(bool already, const fs::path& target, const Json& release) {
  return Json{{"alreadyDownloaded", already},
              {"path", path_text(target)},
              {"release", returned_release(release, target)},
              {"size", json::member(release, "size")},
              {"version", json::member(release, "version")}};
}

// The middle has to parse as a UUID, so that a file such as .vostel-update-notes.part is left
// alone by the sweep.
bool is_part_name(std::string_view name) {
  constexpr std::string_view prefix = ".vostel-update-";
  constexpr std::string_view suffix = ".part";
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
         vostel::uuid::parse(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))
             .has_value();
}

// A running download holds an exclusive lock on its temporary file for as long as it writes it; that lock
// is how a new download tells a living temporary file from one a killed download left behind.
FileDescriptor create_owned_part(const fs::path& part) {
  // O_EXCL refuses a name that is already there, links included. The lock belongs to this open
  // file, so it lasts until the descriptor closes, and the system drops it when the process dies.
  FileDescriptor file(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return {};
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  // Between creating and locking, a sweep may have taken the file for a stale one and removed it.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || info.st_nlink == 0) return {};
  return file;
}

// Removes the temporary files that no running download holds.
void remove_stale_parts(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    if (!is_part_name(path.filename().native())) continue;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a pipe with such a name from holding up the
    // sweep.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!file || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name: only then is it ours to remove.
    struct stat named {};
    // The removal happens with the lock held. A creator waiting for that lock in create_owned_part
    // then finds a link count of zero and gives up instead of writing to a file without a name.
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      ::unlink(path.c_str());
  }
}

// Streams the release into `part` and moves it to `target` once it is whole and verified.
Result<Json> transfer(std::string_view app, std::string_view platform, const Json& release,
                      const fs::path& folder, const fs::path& part, const fs::path& target,
                      const Site& site) {
  http::Config config;
  config.connect_timeout = 8s;
  config.total_timeout = 120s;
  config.ca_file = site.ca_file;
  auto client = http::Client::build(gateway::configure_kind(std::move(config), false, false));
  if (!client) return fail("Updateverbinding kon niet starten");

  const std::uint64_t size = size_of(release);
  // Both callbacks leave their reason here and stop the transfer by returning false; that reason
  // is reported ahead of the general outcome.
  std::optional<std::string> failure;
  FileDescriptor file;
  OverlappedDigest digest;
  std::uint64_t count = 0;
  const auto outcome = client->get(
      json::member(release, "url").get<std::string>(), {"Accept: application/octet-stream"},
      [&](const http::Head& head) {
        if (head.status < 200 || head.status > 299) {
          failure = "Downloadserver tijdelijk niet beschikbaar";
        } else if (head.content_length && *head.content_length != size) {
          failure = "De ontvangen bestandsgrootte wijkt af; update niet bewaard";
        } else {
          // Made only now, so that an answer without a body still reaches the check.
          file = create_owned_part(part);
          if (!file) failure = "Tijdelijk updatebestand kon niet worden gemaakt";
        }
        return !failure;
      },
      [&](std::string_view piece) {
        // Counted before hashing and writing, so the piece that takes the body past the expected
        // size is not stored. This also covers answers without a content length.
        count += piece.size();
        if (count > max_download_size || count > size) {
          failure = "Download groter dan verwacht; update niet bewaard";
          return false;
        }
        digest.add(piece);
        if (!write_all(file.get(), piece)) failure = "Updatebestand kon niet worden opgeslagen";
        return !failure;
      });
  if (failure) return fail(*failure);
  if (outcome == http::Outcome::no_answer)
    return fail("Update downloaden mislukt. Probeer het later opnieuw.");
  if (outcome != http::Outcome::complete) return fail("Download onderbroken");
  // Flushed before the rename, so that the final name is not given to data that has yet to reach
  // the disk.
  if (!vostel::files::full_flush(file.get()))
    return fail("Updatebestand kon niet volledig worden opgeslagen");
  // Kept open, with its lock, until the file has its final name: another download must not sweep it away.

  const std::string* expected = json::as_text(json::member(release, "sha256"));
  if (count != size || expected == nullptr || !same_ignoring_case(digest.hex(), *expected)) {
    return fail("Bestandscontrole mislukt; update niet bewaard");
  }
  // The parameter called platform does not hide the namespace here, since before :: only
  // namespaces, types and templates are looked up.
  switch (platform::rename_no_replace(part, target)) {
    case platform::Renamed::done:
      break;
    case platform::Renamed::target_exists:
      // Something appeared at the target during the transfer: it is somebody else's and stays.
      return fail(std::string(foreign_file));
    case platform::Renamed::failed:
      return fail("Updatebestand kon niet definitief worden opgeslagen");
  }
  // Android needs no receipt: prune_android_cache goes by folder names and contents.
  if (platform != "android") {
    if (auto recorded = record_owned_download(folder, app, target, release); !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  return download_result(false, target, release);
}

}  // namespace

// For zevu 1.2.3 on mac this gives VOSTEL_zevu_1.2.3.zip, a name managed_name recognises. App and
// version are checked before they are used, so neither can bring a path separator into the name.
// The fixed Android name is the one prune_android_cache looks for.
Result<std::string> expected_filename(std::string_view app, std::string_view version_text,
                                      std::string_view platform) {
  std::string_view extension;
  if (platform == "windows") {
    extension = "exe";
  } else if (platform == "android") {
    extension = "apk";
  } else if (platform == "mac") {
    extension = "zip";
  } else {
    return fail("Geen download voor dit apparaat");
  }
  if (std::ranges::find(apps, app) == std::end(apps) || !version(version_text))
    return fail("App-update niet herkend");
  if (platform == "android") return std::string("update.apk");
  return "VOSTEL_" + std::string(app) + "_" + std::string(version_text) + "." + std::string(extension);
}

// Each call for Android names a new random folder, so in practice the search for an earlier copy
// in download succeeds only on desktop.
Result<fs::path> download_folder(const fs::path& folder, std::string_view platform) {
  if (platform != "android") return folder;
  auto id = vostel::uuid::new_v4();
  if (!id) return std::unexpected(id.error());
  return folder / ("update-" + *id);
}

bool verified(const fs::path& file, const Json& release) {
  // Not blocking: a named pipe at the path must not hold the download up.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  // Only a regular file of the right size is read at all: a device or a pipe could be read for ever.
  const std::uint64_t size = size_of(release);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != size)
    return false;
  Digest digest;
  std::uint64_t count = 0;
  std::string buffer(block, '\0');
  for (;;) {
    const auto got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    count += static_cast<std::uint64_t>(got);
    // A file that grows while it is read is not the release.
    if (count > size) return false;
    digest.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  const std::string* expected = json::as_text(json::member(release, "sha256"));
  return count == size && same_ignoring_case(digest.hex(), expected != nullptr ? *expected : "");
}

Json returned_release(const Json& release, const fs::path& path) {
  Json copy = release;
  if (copy.is_object()) copy["path"] = path_text(path);
  return copy;
}

// Names from the receipts file pass through here before they are joined to the folder, so
// separators are refused to keep the result inside it. An .apk is never managed this way.
bool managed_name(std::string_view app, std::string_view name) {
  const std::string prefix = "VOSTEL_" + std::string(app) + "_";
  // A control character (a NUL above all, which cuts the path) never names a file of ours.
  return name.starts_with(prefix) && vostel::utf8::valid_without_controls(name) &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         (name.ends_with(".exe") || name.ends_with(".zip"));
}

// Entries that fail a check are dropped without notice, and an unreadable or unknown file counts
// as having no receipts. What is returned has a text name, so prune_old_desktop may read it
// without checking again.
std::vector<Json> receipt_entries(const fs::path& folder, std::string_view app) {
  auto content = vostel::files::read_whole(folder / receipts_file);
  if (!content) return {};
  auto document = json::parse_strict(*content);
  if (!document || json::as_u64(json::member(*document, "schema")) != 1u) return {};
  const Json& files = json::member(*document, "files");
  if (!files.is_array()) return {};
  std::vector<Json> kept;
  for (const Json& receipt : files) {
    if (!receipt.is_object()) continue;
    const std::string* name = json::as_text(json::member(receipt, "name"));
    const auto size = json::as_u64(json::member(receipt, "size"));
    const std::string* sha = json::as_text(json::member(receipt, "sha256"));
    if (name == nullptr || !managed_name(app, *name)) continue;
    if (!size || *size < 1 || *size > max_download_size) continue;
    if (sha == nullptr || sha->size() != 64 || !hexadecimal(*sha)) continue;
    kept.push_back(receipt);
  }
  return kept;
}

// Replaces the whole file with the given list, so callers must pass the receipts to be kept along
// with new ones. O_NONBLOCK makes the open fail instead of wait when a pipe without a reader
// stands there.
Result<void> save_receipt(const fs::path& folder, const std::vector<Json>& receipts) {
  std::string text;
  try {
    text = json::write_compact(Json{{"files", receipts}, {"schema", 1}});
  } catch (const std::exception&) {
    return fail("Downloadbewijs kon niet worden gemaakt");
  }
  const fs::path file = folder / receipts_file;
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd || !write_all(fd.get(), text)) return fail("Downloadbewijs kon niet worden opgeslagen");
  return {};
}

Result<void> record_owned_download(const fs::path& folder, std::string_view app, const fs::path& file,
                                   const Json& release) {
  const std::string name = file.filename().native();
  if (!vostel::utf8::valid(name)) return fail("Updatebestandsnaam ongeldig");
  if (!managed_name(app, name)) return fail("Updatebestand buiten de beheerde downloadmap");
  std::vector<Json> receipts = receipt_entries(folder, app);
  // One receipt per file name: the older one goes before the new one is added.
  std::erase_if(receipts, [&](const Json& receipt) { return json::member(receipt, "name") == name; });
  receipts.push_back(Json{{"name", name},
                          {"sha256", json::member(release, "sha256")},
                          {"size", json::member(release, "size")},
                          {"version", json::member(release, "version")}});
  return save_receipt(folder, receipts);
}

void prune_old_desktop(std::string_view app, const fs::path& folder) {
  const auto limit = std::chrono::system_clock::now() - keep_for;
  std::vector<Json> kept;
  for (const Json& receipt : receipt_entries(folder, app)) {
    const fs::path file = folder / receipt.at("name").get<std::string>();
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
      const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
      // Age alone is not enough: the file must still match its receipt, so one that was replaced
      // or edited is left in place. Age is tested first because verified reads the whole file.
      if (changed < limit && verified(file, receipt)) {
        std::error_code ignored;
        fs::remove(file, ignored);
        continue;
      }
    }
    kept.push_back(receipt);
  }
  (void)save_receipt(folder, kept);
}

void prune_android_cache(const fs::path& folder, const fs::path& downloaded) {
  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Candidate> candidates;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().native();
    // 7 is the length of the prefix; the rest must be a UUID, as download_folder makes it.
    if (!name.starts_with("update-") || !vostel::uuid::parse(std::string_view(name).substr(7))) continue;
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(it->path(), ignored))) continue;
    std::size_t entries = 0;
    bool only_apk = true;
    for (fs::directory_iterator inner(it->path(), ignored); !ignored && inner != fs::directory_iterator();
         inner.increment(ignored)) {
      ++entries;
      only_apk = only_apk && inner->path().filename() == "update.apk" &&
                 fs::is_regular_file(fs::symlink_status(inner->path(), ignored));
    }
    // Anything besides a single regular update.apk, or an error while listing, takes the folder
    // out of consideration.
    if (ignored || entries != 1 || !only_apk) continue;
    auto time = fs::last_write_time(it->path(), ignored);
    // An unreadable time counts as 1970, which puts the folder at the end of the order, among the
    // first to go.
    if (ignored) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(0));
    candidates.push_back({it->path(), time});
  }
  std::ranges::stable_sort(candidates, std::greater{}, &Candidate::time);
  std::size_t others = 0;
  for (const Candidate& candidate : candidates) {
    if (candidate.path == downloaded.parent_path()) continue;
    // The new download is skipped above without being counted. With five others, numbers 1 and 2
    // stay as the most recent, and 3 to 5 are removed.
    if (++others <= 2) continue;
    std::error_code ignored;
    // The file goes first because remove deletes a folder only when it is empty; one that has
    // gained something else stays.
    if (fs::remove(candidate.path / "update.apk", ignored)) fs::remove(candidate.path, ignored);
  }
}

Result<Json> download(std::string_view app, std::string_view platform, std::string_view running,
                      const Json& confirmed_release, const fs::path& folder, bool confirmed,
                      const Site& site) {
  if (!confirmed) return fail("Bevestig eerst de update-download");
  // Forced, so the comparison below is with what the server offers now and not with an answer from
  // the cache.
  auto checked = check(app, platform, running, true, site);
  if (!checked) return std::unexpected(checked.error());
  if (json::member(*checked, "status") != "available") return fail("Er is geen nieuwere update beschikbaar");
  const Json release = json::member(*checked, "release");
  if (!json::as_u64(json::member(release, "size"))) return fail("De downloadgrootte ontbreekt");
  if (!json::exact_equal(confirmed_release, release)) {
    return fail(
        "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele download.");
  }
  const std::string* url = json::as_text(json::member(release, "url"));
  if (url == nullptr || !safe_download(*url, site)) return fail("De downloadlink is ongeldig");
  const std::string* version_text = json::as_text(json::member(release, "version"));
  auto name = expected_filename(app, version_text != nullptr ? *version_text : "", platform);
  if (!name) return std::unexpected(name.error());

  auto target_folder = download_folder(folder, platform);
  std::error_code error;
  // The comma runs create_directories and then tests error alone, as its return value is false too
  // when the folder already exists.
  if (!target_folder || (fs::create_directories(*target_folder, error), error)) {
    return fail("Downloadmap kon niet worden aangemaakt");
  }
  const fs::path target = *target_folder / *name;
  if (verified(target, release)) return download_result(true, target, release);
  // Anything at all, a dangling link included, belongs to somebody else.
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 || errno != ENOENT) return fail(std::string(foreign_file));

  remove_stale_parts(folder);
  auto id = vostel::uuid::new_v4();
  if (!id) return fail("Tijdelijk updatebestand kon niet worden gemaakt");
  // The temporary file lies in the base folder, for Android as well, because that is where the
  // sweep looks.
  const fs::path part = folder / (".vostel-update-" + *id + ".part");
  auto result = transfer(app, platform, release, folder, part, target, site);
  if (!result) {
    ::unlink(part.c_str());
    return result;
  }
  if (platform == "android") {
    prune_android_cache(folder, target);
  } else {
    prune_old_desktop(app, folder);
  }
  return result;
}

}  // namespace vostel_network::updates
