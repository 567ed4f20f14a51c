// Runs the web-platform-tests URL parsing cases (urltestdata.json, given as argv[1]) against Url.
// Prints each failing case and a final "N passed, M failed" line. Exits non-zero when a case fails that
// does not involve a file: URL (those are checked and reported, but not required).
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "net/url.hpp"

namespace {

using calvisk::Url;
using nlohmann::json;

// Empty when port() gives none, so it compares equal to the test data's empty port string.
std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : std::string(); }

bool uses_file_scheme(const json& value) {
  if (!value.is_string()) return false;
  // Skips leading spaces and C0 controls (bytes up to 0x20), then compares five characters without
  // case. So " file:" and "FILE:x" both count. A value that is absent or not a string is never a
  // file case.
  std::string_view s = value.get_ref<const std::string&>();
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  if (s.size() < 5) return false;
  std::string prefix(s.substr(0, 5));
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return prefix == "file:";
}

// What differed, or empty when the case passed.
std::vector<std::string> check(const json& test) {
  std::vector<std::string> problems;
  const std::string& input = test.at("input").get_ref<const std::string&>();
  const bool expect_failure = test.value("failure", false);

  // Starts as an error so the variable always holds something. Only has_base decides whether it is
  // passed to the parser.
  std::expected<Url, std::string> base = std::unexpected(std::string());
  const bool has_base = test.contains("base") && test.at("base").is_string();
  if (has_base) {
    base = Url::parse(test.at("base").get_ref<const std::string&>());
    // If the base itself fails to parse, the input is never tried. The case passes when failure
    // was expected and gives one problem otherwise.
    if (!base) {
      if (!expect_failure) problems.push_back("base failed to parse: " + base.error());
      return problems;
    }
  }
  // A null base makes the parser treat the input as an absolute URL.
  const auto url = Url::parse(input, has_base ? &*base : nullptr);
  if (expect_failure) {
    if (url) problems.push_back("expected failure, got " + url->href());
    return problems;
  }
  if (!url) {
    problems.push_back("unexpected failure: " + url.error());
    return problems;
  }

  const std::pair<const char*, std::string> actual[] = {
      {"href", url->href()},         {"protocol", url->protocol()},   {"username", url->username()},
      {"password", url->password()}, {"host", url->host_port()},      {"hostname", url->hostname()},
      {"port", port_text(*url)},     {"pathname", std::string(url->path())}, {"search", url->search()},
      {"hash", url->hash()},         {"origin", url->origin()},
  };
  for (const auto& [key, value] : actual) {
    // Cases may give only some fields, and a field the case leaves out is not compared.
    if (!test.contains(key)) continue;
    // get_ref throws if the expected value is not a string, so the data must give every named
    // field as text.
    const std::string& expected = test.at(key).get_ref<const std::string&>();
    if (value != expected) problems.push_back(std::string(key) + ": got \"" + value + "\", want \"" + expected + "\"");
  }
  // A serialised URL must parse back to itself.
  if (const auto again = Url::parse(url->href()); !again || again->href() != url->href()) {
    // Also catches a URL whose href fails to parse, not only one that parses to different text.
    problems.push_back("href does not parse back to itself");
  }
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: url_wpt <urltestdata.json>\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  // With exceptions off, malformed JSON gives a discarded value. That value is not an array, so it
  // takes the exit-2 path below.
  const json cases = json::parse(file, nullptr, false);
  if (!cases.is_array()) {
    std::cerr << "not a JSON array: " << argv[1] << "\n";
    return 2;
  }

  int passed = 0, failed = 0, required_failed = 0;
  for (const json& test : cases) {
    if (!test.is_object()) continue;  // comments
    const auto problems = check(test);
    if (problems.empty()) {
      ++passed;
      continue;
    }
    ++failed;
    // A failure counts as a file case when either the input or the base starts with file:. Such a
    // failure is printed with a marker but leaves the exit code alone.
    const bool file_case = uses_file_scheme(test.at("input")) || uses_file_scheme(test.value("base", json()));
    if (!file_case) ++required_failed;
    std::cout << "FAIL" << (file_case ? " (file:)" : "") << " input=" << test.at("input").dump()
              << " base=" << test.value("base", json()).dump() << "\n";
    for (const auto& p : problems) std::cout << "    " << p << "\n";
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  // Exits 0 even with failures, as long as every one of them is a file case. Code 2 is kept for
  // bad usage or unreadable input.
  return required_failed == 0 ? 0 : 1;
}
