/*
 * Answers a page request from the table. serve() lets resolve() pick the key while the lookup
 * itself fetches the body, then adds a policy for HTML keys and chooses a content type. The two
 * choices are separate: the policy depends on the key found, the type on the body first and on the
 * extension asked for second. Decoded paths and HTML bodies are made valid UTF-8 on the way.
 */
#include "pages/serve.hpp"

#include <algorithm>
#include <cctype>

#include "vostel/utf8.hpp"

namespace vostel_recorder_app_lib::pages {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t start = position;
    if (vostel::utf8::next(bytes, position)) {
      out.append(bytes.substr(start, position - start));
    } else {
      out.append("\xEF\xBF\xBD");
      // Goes on one byte after the failed start, wherever next() left the position, so the loop
      // always advances and no valid character after a bad byte is lost.
      position = start + 1;
    }
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

bool ends_with_html(std::string_view key) {
  return key.size() > 4 && key.ends_with(".html");
}

bool looks_like_html(std::string_view body) {
  std::size_t i = 0;
  // A UTF-8 byte order mark may precede the markup; it is skipped so that the prefix test still
  // matches.
  if (body.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  std::string head;
  // 14 characters are the length of "<!doctype html", the longer of the two prefixes; lower-casing
  // makes the test ignore case.
  for (std::size_t j = i; j < body.size() && head.size() < 14; ++j) {
    head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(body[j]))));
  }
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

std::string type_of_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot);
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".html") return "text/html";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::string percent_decode(std::string_view path) {
  std::string bytes;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must be there: "%20" gives 2 * 16 + 0 = 32, a space, while "%2" at the end and
    // "%zz" stay as written. Decoded bytes are not decoded again, so "%2541" becomes "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  // Checked only after all escapes are decoded, since one character can span several: "%C3%A9" is
  // a single letter.
  return replace_invalid_utf8(bytes);
}

std::optional<std::string> resolve(std::string_view request_path,
                                   const std::function<bool(std::string_view key)>& exists) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // The order decides: "/about/" tries "/about", "/about.html", "/about/index.html" and last
  // "/index.html". The first hit wins.
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string served_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
  std::vector<std::vector<std::string>> directives;
  std::size_t start = 0;
  // The last directive has no ";" after it, so end is policy.size() and start moves past it, which
  // ends the loop. Empty pieces, as after a trailing ";", are dropped.
  while (start <= policy.size()) {
    const auto end = std::min(policy.find(';', start), policy.size());
    auto words = split_words(policy.substr(start, end - start));
    if (!words.empty()) directives.push_back(std::move(words));
    start = end + 1;
  }
  auto script_src = std::find_if(directives.begin(), directives.end(),
                                 [](const auto& d) { return d.front() == "script-src"; });
  // A policy without script-src gets one at the end: "default-src 'self'" with hash H becomes
  // "default-src 'self'; script-src 'self' H".
  if (script_src == directives.end()) {
    directives.push_back({"script-src"});
    script_src = directives.end() - 1;
  }
  auto self = std::find(script_src->begin() + 1, script_src->end(), "'self'");
  // insert() may move the words in memory, so self must take the iterator it returns before the
  // hashes go in behind it.
  if (self == script_src->end()) self = script_src->insert(script_src->begin() + 1, "'self'");
  script_src->insert(self + 1, script_hashes.begin(), script_hashes.end());
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < directive.size(); ++i) out += (i ? " " : "") + directive[i];
  }
  return out;
}

Served serve(const PageTable& table, std::string_view policy, std::string_view request_path) {
  std::optional<std::string> body;
  // The existence test keeps what it decoded, so the chosen page is decompressed once. resolve()
  // stops at the first hit, which leaves body belonging to the key. An entry that does not decode
  // counts as absent and the next candidate is tried.
  const auto key = resolve(request_path, [&](std::string_view candidate) {
    body = table.get(candidate);
    return body.has_value();
  });
  if (!key) return {404, "text/plain; charset=utf-8", "Paginabestand niet gevonden", std::nullopt};
  Served served;
  if (ends_with_html(*key)) {
    *body = replace_invalid_utf8(*body);
    served.policy = served_policy(policy, table.hashes(*key));
  }
  // The type follows the path as asked, after its trailing "/" is gone and its escapes are decoded.
  std::string_view asked = request_path;
  if (asked.ends_with('/')) asked.remove_suffix(1);
  // The body goes first because the path can mislead: "/about" has no extension, and an unknown
  // "/x.js" may have fallen back to the index page.
  served.content_type = looks_like_html(*body) ? "text/html" : type_of_extension(percent_decode(asked));
  served.body = std::move(*body);
  return served;
}

}  // namespace vostel_recorder_app_lib::pages
