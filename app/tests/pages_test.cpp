/*
 * Checks how a requested path becomes a response: resolve() picks a key, the embedded table
 * supplies the bytes, and the page's policy gets the hashes of the scripts. The first tests try
 * resolve() and served_policy() on small made-up inputs, the later ones compare the real table
 * with the files in the web folder, and the last runs the whole path through serve(). lf_hash()
 * works the script hashes out from those files, so a table built from other scripts does not pass.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "description/description.hpp"
#include "pages/page_table.hpp"
#include "pages/serve.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace {

using namespace vostel_recorder_app_lib;
namespace fs = std::filesystem;

const std::vector<std::string> page_keys = {"/index.html",
                                            "/app.js",
                                            "/usb.js",
                                            "/connection-state.js",
                                            "/details-accordion.js",
                                            "/support-ui.js",
                                            "/app-updates.js",
                                            "/native-compat.js",
                                            "/style.css",
                                            "/native-compat.css",
                                            "/app-updates.css",
                                            "/support-ui.css"};

// Drops a CR only when an LF follows, so a CR LF pair is hashed as one LF and a lone CR stays. The
// result is a quoted hash as script-src takes it.
std::string lf_hash(std::string text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf.push_back(text[i]);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
  // A digest of 32 bytes becomes 44 base64 characters, and EVP_EncodeBlock adds a zero byte, so 64
  // is room enough and the buffer reads as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string web_file(std::string_view key) {
  // The leading slash has to go: joining a folder with an absolute path would drop the folder and
  // leave only the key.
  return vostel::testing::read_file(fs::path(VOSTEL_WEB_DIR) / std::string(key.substr(1)));
}

TEST(PageResolver, TurnsRequestPathsIntoKeysWithItsFallbacks) {
  const std::set<std::string> keys = {"/index.html", "/app.js", "/about.html", "/docs/index.html",
                                      "/\xEF\xBF\xBD"};
  const auto exists = [&](std::string_view key) { return keys.contains(std::string(key)); };
  struct Case {
    std::string path;
    std::string key;
  };
  // A path is decoded, gets a leading slash if it has none and loses one trailing slash. The key
  // itself, the key with .html and the key with /index.html are tried, and the page at /index.html
  // is the last resort: /docs/ becomes /docs and finds /docs/index.html.
  const std::vector<Case> cases = {
      {"/", "/index.html"},           {"", "/index.html"},         {"/index", "/index.html"},
      {"/app.js", "/app.js"},         {"/app.js/", "/app.js"},     {"/%61pp.js", "/app.js"},
      {"/%61PP.js", "/index.html"},  // lookup is exact: no case folding
      {"app.js", "/app.js"},          {"/about", "/about.html"},   {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"}, {"/nothing", "/index.html"}, {"/img/logo.png", "/index.html"},
      {"/%FF", "/\xEF\xBF\xBD"},     // an invalid byte becomes U+FFFD
      {"/app.js//", "/index.html"},  // only one trailing slash goes
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages::resolve(c.path, exists), c.key) << c.path;
  }
  // Only when /index.html is missing as well is there no answer.
  EXPECT_EQ(pages::resolve("/x", [](std::string_view) { return false; }), std::nullopt);
}

TEST(PagePolicy, AppendsTheHashesToScriptSrcAfterSelf) {
  const std::vector<std::string> hashes = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string policy;
    std::string served;
  };
  // The hashes go straight after 'self'. A script-src without 'self' gets it in front of its other
  // sources, and a policy without script-src gets the whole directive at its end. Extra spaces in
  // script-src collapse to one.
  const std::vector<Case> cases = {
      {"default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'"},
      {"script-src  https://x   'self' ;img-src data:",
       "script-src https://x 'self' 'sha256-a' 'sha256-b'; img-src data:"},
      {"script-src https://x", "script-src 'self' 'sha256-a' 'sha256-b' https://x"},
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::served_policy(c.policy, hashes), c.served) << c.policy;
}

TEST(EmbeddedPages, HoldsTheTwelvePageFilesExactly) {
  const auto& table = pages::embedded_pages();
  std::vector<std::string> listed;
  for (const auto& entry : table.list()) listed.emplace_back(entry.key);
  std::vector<std::string> expected = page_keys;
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const auto& key : page_keys) {
    const auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, web_file(key)) << key;
  }
  // The table itself is exact in case and slash; the fallbacks belong to resolve().
  EXPECT_EQ(table.get("/INDEX.HTML"), std::nullopt);
  EXPECT_EQ(table.get("index.html"), std::nullopt);
}

TEST(EmbeddedPages, ScriptHashesAreOverTheLfFormAndSorted) {
  const auto hashes = pages::embedded_pages().hashes("/index.html");
  std::vector<std::string> expected;
  for (const auto& key : page_keys) {
    if (key.ends_with(".js")) expected.push_back(lf_hash(web_file(key)));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);
  // That is 8 characters before the base64 text, 44 of the text and the closing quote.
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 53u);
  // usb.js is stored with CR LF and hashed as LF.
  const std::string usb = web_file("/usb.js");
  ASSERT_NE(usb.find("\r\n"), std::string::npos);
  std::string lf = usb;
  // Takes out every CR, which agrees with the table's hash only while usb.js has no CR outside a
  // CR LF pair.
  std::erase(lf, '\r');
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), lf_hash(lf)), hashes.end());
  EXPECT_EQ(pages::embedded_pages().hashes("/app.js"), hashes);
}

TEST(EmbeddedPages, ABrokenStreamCountsAsMissing) {
  const auto& entry = pages::embedded_pages().list().front();
  // One byte too few or one too many is refused, so the stream has to end exactly where the input
  // does.
  std::vector<unsigned char> cut(entry.compressed.begin(), entry.compressed.end() - 1);
  EXPECT_EQ(pages::decompress(cut), std::nullopt);
  std::vector<unsigned char> longer(entry.compressed.begin(), entry.compressed.end());
  longer.push_back(0);
  EXPECT_EQ(pages::decompress(longer), std::nullopt);
  EXPECT_EQ(pages::decompress(std::vector<unsigned char>{0xFF, 0xFF, 0xFF}), std::nullopt);
}

TEST(ServedPages, AnswersEachRequestWithItsTypeAndPolicy) {
  const auto description = run::inner(pages::embedded_pages());
  ASSERT_TRUE(description);
  const std::string policy =
      pages::served_policy(description->policy, pages::embedded_pages().hashes("/index.html"));
  struct Case {
    std::string path;
    std::string body_of;
    std::string type;
    bool policy;
  };
  // Type and policy follow the key that was found, not the path that was asked: /nothing.js falls
  // back to the page and is served as text/html with the policy.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/nothing", "/index.html", "text/html", true},
      {"/img/logo.png", "/index.html", "text/html", true},
      {"/nothing.js", "/index.html", "text/html", true},
      {"/app.js/", "/app.js", "text/javascript", false},
      {"/%61pp.js", "/app.js", "text/javascript", false},
      {"/usb.js", "/usb.js", "text/javascript", false},
      {"/style.css", "/style.css", "text/css", false},
  };
  for (const auto& c : cases) {
    const auto served = pages::serve(pages::embedded_pages(), description->policy, c.path);
    EXPECT_EQ(served.status, 200) << c.path;
    EXPECT_EQ(served.body, web_file(c.body_of)) << c.path;
    EXPECT_EQ(served.content_type, c.type) << c.path;
    EXPECT_EQ(served.policy.has_value(), c.policy) << c.path;
    if (c.policy) {
      EXPECT_EQ(*served.policy, policy);
    }
  }
  EXPECT_EQ(policy.find("nonce"), std::string::npos);
  // Both searches give the same position when script-src is followed at once by 'self' and the
  // first hash.
  EXPECT_EQ(policy.find("script-src 'self' 'sha256-"), policy.find("script-src"));
}

}  // namespace
