#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vostel/utf8.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {
namespace {

const std::string m(marker);

std::size_t characters(const std::string& value) {
  std::size_t position = 0;
  std::size_t count = 0;
  while (vostel::utf8::next(value, position)) ++count;
  return count;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DiagnosticsText, ReplacesEveryKindOfTheTable) {
  struct Case {
    const char* kind;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"key block", "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY----- klaar",
       m + " klaar"},
      {"key block, any case", "a -----begin openssh key 2-----x y-----end openssh key 2----- b",
       "a " + m + " b"},
      {"key blocks, shortest", "-----BEGIN A-----x-----END A----- tussen -----BEGIN B-----y-----END B-----",
       m + " tussen " + m},
      {"Dutch password", "wachtwoord: geheim", m},
      {"token keeps the comma", "token=abc,en verder", m + ",en verder"},
      {"api key with underscore", "API_KEY = xyz; ok", m + "; ok"},
      {"apikey joined", "apikey:abc", m},
      {"credential inside a word", "mijntoken=abc", "mijntoken=abc"},
      {"credential without separator", "Password ABC", "Password ABC"},
      {"pairing code", "koppelcode 123456", m},
      {"device code with hash", "Device-Code#AB12 ok", m + " ok"},
      {"pairing code with colon", "pairing code: XY-9", m},
      {"verification code", "verificatiecode=1a2b", m},
      {"chorus", "Fout bij refrein: Zoutelande, bij jou", "Fout bij " + m},
      {"song title", "Songtitel=Ik wil je", m},
      {"long number", "take 1234567 mislukt", "take " + m + " mislukt"},
      {"short number", "take 12345 mislukt", "take 12345 mislukt"},
      {"curly quotation", "Melding \u201cdit is een heel lang citaat uit een liedje\u201d klaar",
       "Melding " + m + " klaar"},
      {"straight quotation", "zegt \"dertig tekens of meer in dit citaatje\".", "zegt " + m + "."},
      {"short quotation", "zegt \"kort\" ja", "zegt \"kort\" ja"},
      {"suite token", "sleutel vostel-cloud-1abcDEF, daarna", "sleutel " + m + ", daarna"},
      {"suite token, upper case", "VOSTEL-SYNC-1x", m},
      {"peer token", "vostel-peer-1", m},
      {"vendor key", "sk-proj-abc def", m + " def"},
      {"vendor prefix inside a word", "task-list", "task-list"},
      {"link", "zie https://vostel.nl/a?b=c voor", "zie " + m + " voor"},
      {"file link in brackets", "<file:///etc/x>", "<" + m + ">"},
      {"user folder to the end", "bestand /Users/jan/Music/set lijst.txt kwijt", "bestand " + m},
      {"drive path up to a bracket", "C:\\Users\\jan <ok>", m + "<ok>"},
      {"tmp folder", "in /tmp/x", "in " + m},
      {"other folder", "in /opt/x", "in /opt/x"},
      {"IPv4 with port", "Mixer 192.168.1.20:8080 reageert niet", "Mixer " + m + " reageert niet"},
      {"IPv4 group above 255", "via 999.1.1.1.", "via " + m + "."},
      {"time with seconds", "om 12:30:45 klaar", "om " + m + " klaar"},
      {"time without seconds", "om 12:30 klaar", "om 12:30 klaar"},
      {"IPv6", "fe80:0:0:1::2 weg", m + " weg"},
      {"MAC with hyphens", "mac AA-BB-CC-DD-EE-0F.", "mac " + m + "."},
      {"MAC with colons", "mac aa:bb:cc:dd:ee:0f", "mac " + m},
      {"UUID", "id 0f8fad5b-d9cb-469f-a165-70867728950e.", "id " + m + "."},
      {"e-mail", "mail jan.jansen+band@voorbeeld.nl!", "mail " + m + "!"},
      {"e-mail with accents", "mail zoë@café.nl", "mail " + m},
      {"phone", "bel +31 (0)6 1234 5678 nu", "bel " + m + " nu"},
      {"phone with hyphen", "bel 06-1234 5678", "bel " + m},
      {"code-like run", "sleutel AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/= klaar", "sleutel " + m + " klaar"},
      {"31 characters", "AbCdEfGhIjKlMnOpQrStUvWxYzabcde", "AbCdEfGhIjKlMnOpQrStUvWxYzabcde"},
      {"plain text", "Mixer niet gevonden", "Mixer niet gevonden"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.input), c.expected) << c.kind;
}

// Long numbers are filtered after the patterns that contain them: filtered first, they would cut these into
// pieces that no later pattern recognises.
TEST(DiagnosticsText, LongDigitRunsDoNotBreakTheKindsAroundThem) {
  struct Case {
    const char* kind;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"UUID with a digit run", "id 550e8400-e29b-41d4-a716-446655440000 weg"},
      {"e-mail with a digit run", "mail piet123456@voorbeeld.nl weg"},
      {"key with a digit run", "sleutel AbCdEf123456GhIjKlMnOpQrStUvWxYz weg"},
      {"key with a phone-like run", "sleutel AbCdEf0612345678GhIjKlMnOpQrStUv weg"},
      {"IPv6 with a digit run", "adres 2001:db8::123456 weg"},
      {"phone with a digit run", "bel +31 6 12345678 weg"},
  };
  for (const auto& c : cases) {
    const auto words = c.input.substr(0, c.input.find(' '));
    EXPECT_EQ(text(c.input), words + " " + m + " weg") << c.kind;
  }
}

TEST(DiagnosticsText, RemovesControlCharactersBeforeMatching) {
  EXPECT_EQ(text("wacht\two\x7F"
                 "ord: geheim"),
            m);
  EXPECT_EQ(text("regel\r\neen"), "regeleen");
  EXPECT_EQ(text("a\u0085b\u009Fc"), "abc");
  EXPECT_EQ(text("\n\n\r\n"), "");
  EXPECT_EQ(text(""), "");
}

// Error texts are multi-line: a control character may part a secret from its text or sit inside it.
TEST(DiagnosticsText, ControlCharactersDoNotHideASecret) {
  struct Case {
    const char* kind;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"token after a line break", "Fout 401\ntoken=eyJhbGciOiJIUzI1NiJ9", "Fout 401" + m},
      {"address after a line break", "verbinding mislukt\n192.168.1.20:8080", "verbinding mislukt" + m},
      {"address after a tab", "adres:\t10.0.0.7 weg", "adres:" + m + " weg"},
      {"password after NUL", std::string("x\0password=geheim01", 19), "x" + m},
      {"e-mail after ESC", "mail\x1bjan@voorbeeld.nl", m},
      {"number after DEL",
       "take\x7F"
       "1234567",
       "take" + m},
      {"UUID after NEL", "id\u00850f8fad5b-d9cb-469f-a165-70867728950e", m},
      {"code after VT", "code\vkoppelcode 123456", "code" + m},
      {"address after CR LF", "fout\r\nfe80::1", "fout" + m},
      {"break inside the address", "via 192.168\n.1.20 weg", "via " + m + " weg"},
      {"tab inside the keyword, after a line break",
       "Fout\nwacht\two\x7F"
       "ord: geheim",
       "Fout" + m},
      {"line break inside the keyword, after a tab", "Fout:\tpass\nword=geheim", "Fout:" + m},
      {"ordinary lines stay", "regel een\nregel twee", "regel eenregel twee"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.input), c.expected) << c.kind;
}

// Each reading of the control characters sees a secret that none of the others sees.
TEST(DiagnosticsText, EachReadingOfTheControlCharactersFindsWhatOnlyItSees) {
  struct Case {
    const char* reading;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all left out", "Fout: wacht\two\nord=geheim42", "Fout: " + m},
      {"line breaks as spaces, the others left out", "Fout 401\ntok\ten=geheim42", "Fout 401" + m},
      {"the others as spaces, line breaks left out", "Fout 401\ttok\nen=geheim42", "Fout 401" + m},
      {"all as spaces", "1\t192.168.1.100\n5", "1" + m + "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.input), c.expected) << c.reading;
}

TEST(DiagnosticsText, CompressedIPv6Addresses) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"via fe80::1 weg", "via " + m + " weg"},
      {"via 2001:db8::5.", "via " + m + "."},
      {"via ::1 weg", "via " + m + " weg"},
      {"via fe80:: weg", "via " + m + " weg"},
      {"via ::ffff:192.0.2.1 weg", "via " + m + ":" + m + " weg"},
      {"via 64:ff9b::192.0.2.33 weg", "via " + m + m + " weg"},
      {"std::string en vostel::json", "std::string en vostel::json"},
      {"om 12:30 klaar", "om 12:30 klaar"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.input), c.expected) << c.input;
}

TEST(DiagnosticsText, ASecretSlicedByTheCutIsRedactedWhole) {
  EXPECT_EQ(text(repeat("A", 2040) + " 192.168.1.20"), m + " " + m);
  EXPECT_EQ(text(repeat("A", 2040) + " wachtwoord: geheim123"), m + " " + m);
  EXPECT_EQ(text(repeat("A", 2044) + " jan@voorbeeld.nl"), m + " " + m);
}

TEST(DiagnosticsText, ReadsInvalidBytesAsReplacementCharacters) {
  EXPECT_EQ(text("a\xff"
                 "b"),
            "a\uFFFD"
            "b");
}

TEST(DiagnosticsText, MatchesOnlyTheFirst2048Characters) {
  // The long run becomes one marker, so what follows it shows where the text was cut.
  EXPECT_EQ(text(repeat("a", 2040) + " abc defgh"), m + " abc def");
  EXPECT_EQ(text(repeat("\u00e9", 2040) + " abc defgh"), m + " abc def");
}

TEST(DiagnosticsText, KeepsAtMost300Characters) {
  EXPECT_EQ(text(repeat("\u00eb ", 200)), repeat("\u00eb ", 150));
  const auto long_text = text(repeat("mixer fout ", 455));
  EXPECT_EQ(characters(long_text), 300u);
}

TEST(DiagnosticsText, CutsAMarkerAtTheBoundary) {
  const std::string before = repeat("ab ", 98);  // 294 characters
  EXPECT_EQ(text(before + "1234567 en meer"), before + "[wegge");
}

// Random texts with one planted secret, set apart by white space or punctuation: nothing of the secret
// may come out.
struct Planted {
  std::string text;
  std::string core;  // the part that must not leave the device
};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::size_t number(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[number(0, items.size() - 1)];
  }
  std::string from(std::string_view alphabet, std::size_t low, std::size_t high) {
    std::string out;
    for (std::size_t i = number(low, high); i > 0; --i) out += alphabet[number(0, alphabet.size() - 1)];
    return out;
  }
  std::string mixed_case(std::string word) {
    for (auto& c : word)
      if (number(0, 1) == 1 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return word;
  }

  std::string filler(std::size_t most) {
    static const std::vector<std::string> words = {
        "mixer", "fout", "verbinding", "mislukt",       "opnieuw", "opname",
        "klaar", "één",  "café",       "geïnstalleerd", "de",      "het",
        "bij",   "naar", "geen",       "antwoord",      "Korvane", "stick"};
    std::string out;
    for (std::size_t i = number(0, most); i > 0; --i) out += pick(words) + separator();
    return out;
  }
  std::string separator() {
    static const std::vector<std::string> separators = {" ",  ", ", ". ", "; ", " (",     ") ",
                                                        ": ", "! ", "? ", "  ", "\u00a0", "\u2003"};
    return pick(separators);
  }

 private:
  std::mt19937 random_;
};

constexpr std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view hex = "0123456789abcdefABCDEF";
constexpr std::string_view digits = "0123456789";

std::string hex_group(Generator& g, std::size_t size) {
  return g.from(hex, size, size);
}

const std::vector<std::pair<const char*, std::function<Planted(Generator&)>>>& kinds() {
  static const std::vector<std::pair<const char*, std::function<Planted(Generator&)>>> all = {
      {"credential",
       [](Generator& g) {
         const std::string word =
             g.mixed_case(g.pick<std::string>({"wachtwoord", "password", "passwd", "pincode", "token",
                                               "secret", "apikey", "api key", "api_key", "api-key"}));
         const std::string value = g.from(std::string(alnum) + "!@#$%&*.", 8, 20);
         return Planted{word + g.pick<std::string>({":", "=", " : ", "= "}) + value, value};
       }},
      {"pairing code",
       [](Generator& g) {
         const std::string word = g.mixed_case(g.pick<std::string>(
             {"apparaatcode", "koppelcode", "verificatiecode", "device code", "pairing-code"}));
         const std::string value = g.from(alnum, 6, 12);
         return Planted{word + g.pick<std::string>({" ", ":", "#", " = "}) + value, value};
       }},
      {"lyrics",
       [](Generator& g) {
         const std::string words = g.from(std::string(lower) + " ", 10, 40);
         return Planted{g.pick<std::string>({"songtekst", "Lyrics", "refrein", "couplet", "songtitel"}) +
                            ": " + "X" + words,
                        "X" + words};
       }},
      {"key block",
       [](Generator& g) {
         const std::string label =
             g.pick<std::string>({"RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "PGP MESSAGE"});
         const std::string body =
             g.from(std::string(alnum) + "+/", 20, 40) + "\n" + g.from(alnum, 10, 20) + "==";
         return Planted{"-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----", body};
       }},
      {"long number",
       [](Generator& g) {
         const std::string value = g.from(digits, 6, 15);
         return Planted{value, value};
       }},
      {"quotation",
       [](Generator& g) {
         const std::string words = "Q" + g.from(std::string(lower) + " ", 30, 60);
         return g.number(0, 1) == 1 ? Planted{"\"" + words + "\"", words}
                                    : Planted{"\u201c" + words + "\u201d", words};
       }},
      {"suite token",
       [](Generator& g) {
         const std::string token =
             g.pick<std::string>({"vostel-cloud-1", "vostel-sync-1", "vostel-peer-1", "sk-"}) +
             g.from(std::string(alnum) + "-_.", 8, 30);
         return Planted{token, token};
       }},
      {"link",
       [](Generator& g) {
         const std::string rest =
             g.from(lower, 3, 10) + ".nl/" + g.from(alnum, 2, 10) + "?q=" + g.from(alnum, 2, 8);
         return Planted{g.pick<std::string>({"http", "https", "HTTPS", "file"}) + "://" + rest, rest};
       }},
      {"path",
       [](Generator& g) {
         const std::string name = g.from(lower, 3, 8);
         const std::string file = g.from(alnum, 3, 10) + ".wav";
         const std::string path = g.pick<std::string>({"/Users/", "/home/", "/tmp/", "/var/", "/data/",
                                                       "/storage/", "C:\\Users\\", "d:/"}) +
                                  name + "/" + file;
         return Planted{path, path.substr(path.size() - 7)};
       }},
      {"IPv4",
       [](Generator& g) {
         std::string address = std::to_string(g.number(1, 255));
         for (int i = 0; i < 3; ++i) address += "." + std::to_string(g.number(0, 255));
         if (g.number(0, 1) == 1) address += ":" + std::to_string(g.number(1, 65535));
         return Planted{address, address};
       }},
      {"IPv6",
       [](Generator& g) {
         std::string address = hex_group(g, g.number(1, 4)) + ":" + hex_group(g, g.number(1, 4));
         if (g.number(0, 1) == 1) {
           for (int i = 0; i < 6; ++i) address += ":" + hex_group(g, g.number(1, 4));
         } else {
           address += "::" + hex_group(g, g.number(1, 4));
           for (std::size_t i = g.number(0, 3); i > 0; --i) address += ":" + hex_group(g, g.number(1, 4));
         }
         return Planted{address, address};
       }},
      {"IPv6, compressed",
       [](Generator& g) {
         std::string head;
         for (std::size_t i = g.number(0, 3); i > 0; --i)
           head += (head.empty() ? "" : ":") + hex_group(g, g.number(1, 4));
         std::string tail;
         for (std::size_t i = g.number(head.empty() ? 1 : 0, 3); i > 0; --i)
           tail += (tail.empty() ? "" : ":") + hex_group(g, g.number(1, 4));
         if (g.number(0, 2) == 0) {
           tail += (tail.empty() ? "" : ":") + std::to_string(g.number(0, 255));
           for (int i = 0; i < 3; ++i) tail += "." + std::to_string(g.number(0, 255));
         }
         const std::string address = head + "::" + tail;
         return Planted{address, address};
       }},
      {"MAC",
       [](Generator& g) {
         const std::string joint = g.pick<std::string>({":", "-"});
         std::string address = hex_group(g, 2);
         for (int i = 0; i < 5; ++i) address += joint + hex_group(g, 2);
         return Planted{address, address};
       }},
      {"UUID",
       [](Generator& g) {
         const std::string id = hex_group(g, 8) + "-" + hex_group(g, 4) + "-" + hex_group(g, 4) + "-" +
                                hex_group(g, 4) + "-" + hex_group(g, 12);
         return Planted{id, id};
       }},
      {"e-mail",
       [](Generator& g) {
         const std::string address = g.from(lower, 1, 1) + g.from(std::string(alnum) + "._%+-", 0, 12) + "@" +
                                     g.from(std::string(lower) + std::string(digits), 2, 10) + "." +
                                     g.from(lower, 2, 5);
         return Planted{address, address};
       }},
      {"phone",
       [](Generator& g) {
         const std::string number = g.pick<std::string>({"+31 6 ", "06-", "+316", "(020) ", "0031 20 "}) +
                                    g.from(digits, 4, 4) + g.pick<std::string>({" ", "", "-"}) +
                                    g.from(digits, 4, 4);
         return Planted{number, number};
       }},
      {"code-like run",
       [](Generator& g) {
         const std::string run = g.from(std::string(alnum) + "+/_=-", 32, 64);
         return Planted{run, run};
       }},
  };
  return all;
}

// Windows of the core: none may appear in the output.
std::vector<std::string> windows(const std::string& core) {
  const std::size_t size = std::min<std::size_t>(6, core.size());
  std::vector<std::string> out;
  for (std::size_t i = 0; i + size <= core.size(); ++i) out.push_back(core.substr(i, size));
  return out;
}

TEST(DiagnosticsText, NoPlantedSecretSurvives) {
  for (const auto& [kind, make] : kinds()) {
    for (unsigned seed = 0; seed < 400; ++seed) {
      Generator g(seed * 7919u + 17u);
      const Planted secret = make(g);
      const std::string input = g.filler(12) + secret.text + g.separator() + g.filler(12);
      const std::string output = text(input);
      for (const auto& window : windows(secret.core)) {
        if (output.find(window) != std::string::npos) {
          ADD_FAILURE() << kind << ": \"" << window << "\" of \"" << secret.core << "\" survives in \""
                        << output << "\" (from \"" << input << "\")";
          break;
        }
      }
    }
  }
}

// The ways a secret is joined to its text: white space, punctuation and every control character an error
// text carries.
const std::vector<std::string>& joints() {
  static const std::vector<std::string> all = {
      " ", ", ", ": ", "(", "\n", "\t", "\r\n", std::string(1, '\0'), "\x1b", "\x7f", "\u0085", "\v"};
  return all;
}

bool line_break(const std::string& joint) {
  return joint == "\n" || joint == "\r\n" || joint == "\u0085" || joint == "\v";
}

bool control(const std::string& joint) {
  return joint != " " && joint != ", " && joint != ": " && joint != "(";
}

// One control character inside the secret, of the other kind than the joints when they are controls: a
// line break between words and a tab inside one read the same as a tab between words and a line break
// inside one, and no reading tells those apart.
std::string with_control_inside(Generator& g, const std::string& secret, const std::string& joint) {
  std::vector<std::string> inside = {"\t", std::string(1, '\0'), "\x1b", "\x7f"};
  if (control(joint) && !line_break(joint)) inside = {"\n", "\r\n", "\u0085", "\v"};
  if (!control(joint)) inside.insert(inside.end(), {"\n", "\r\n", "\u0085", "\v"});
  std::size_t at = g.number(1, secret.size() - 1);
  while (at > 0 && (static_cast<unsigned char>(secret[at]) & 0xC0) == 0x80) --at;
  return secret.substr(0, at) + g.pick(inside) + secret.substr(at);
}

std::string leaked(const std::string& output, const std::string& core) {
  for (const auto& window : windows(core))
    if (output.find(window) != std::string::npos) return window;
  return {};
}

TEST(DiagnosticsText, NoPlantedSecretSurvivesItsJoints) {
  for (const auto& [kind, make] : kinds()) {
    for (unsigned seed = 0; seed < 300; ++seed) {
      Generator g(seed * 104729u + 3u);
      const Planted secret = make(g);
      const std::string joint = g.pick(joints());
      const std::string planted =
          g.number(0, 1) == 1 ? with_control_inside(g, secret.text, joint) : secret.text;
      const std::string input = g.filler(8) + "woord" + joint + planted + joint + "woord " + g.filler(8);
      const std::string output = text(input);
      if (const auto window = leaked(output, secret.core); !window.empty()) {
        ADD_FAILURE() << kind << ": \"" << window << "\" of \"" << secret.core << "\" survives in \""
                      << output << "\"";
      }
    }
  }
}

TEST(DiagnosticsText, NoPlantedSecretSurvivesTheCut) {
  for (const auto& [kind, make] : kinds()) {
    for (unsigned seed = 0; seed < 150; ++seed) {
      Generator g(seed * 15485863u + 11u);
      const Planted secret = make(g);
      const std::string joint = g.pick(joints());
      const std::size_t sliced = characters(secret.text);
      // One long run before it, which becomes a single marker, so that what follows the cut shows.
      const std::size_t before = max_input_characters - (control(joint) ? 0 : characters(joint)) -
                                 g.number(1, std::max<std::size_t>(1, sliced - 1));
      const std::string input = g.from(alnum, before, before) + joint + secret.text + joint + g.filler(20);
      const std::string output = text(input);
      if (const auto window = leaked(output, secret.core); !window.empty()) {
        ADD_FAILURE() << kind << ": \"" << window << "\" of \"" << secret.core << "\" survives in \""
                      << output << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace vostel_network::diagnostics
