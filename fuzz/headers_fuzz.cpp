// Header fields as servers send them and as requests carry them: lookups ignore case and keep the
// first value, summaries never show a credential, the reply summary keeps only its five names with
// clean values, and form encoding decodes back to what went in.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

using namespace calvisk;

namespace {

// Put in front of every sensitive request value below; the summary check then only has to look for
// this one text.
constexpr std::string_view kMarker = "S3cr3tV4lue";

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes must match before std::equal walks b alongside a; bytes go through unsigned char so
  // tolower gets a valid value, e.g. "Content-Type" matches "content-type".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Lines of "name: value" (a line without a colon is a name with an empty value).
std::vector<std::pair<std::string, std::string>> fields_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  // Each pass takes the text up to the next newline, so "a: 1\nb" gives ("a", " 1") and ("b", ""),
  // with the space after the colon kept; a trailing newline adds no empty field, and empty input
  // gives no fields.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    fields.emplace_back(std::string(line.substr(0, colon)),
                        colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  return fields;
}

std::string form_decode(std::string_view text) {
  // Plus becomes space before percent decoding, so a "%2B" from the encoder comes back as "+"
  // rather than turning into a space.
  std::string plus_as_space(text);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return percent_decode(plus_as_space);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fields_of(fuzz::as_text(data, size));

  HttpHeaders headers;
  // Every field goes in before any lookup, so get and get_all see all the repeats of a name.
  for (const auto& [name, value] : fields) headers.add(name, value);
  for (const auto& [name, value] : fields) {
    // Always found, since the name being checked is itself one of the fields.
    const auto first = std::find_if(fields.begin(), fields.end(),
                                    [&](const auto& field) { return same_ignoring_case(field.first, name); });
    FUZZ_CHECK(headers.get(name) == std::optional<std::string_view>(first->second), "lookup missed the first value");
    std::size_t count = 0;
    for (const auto& field : fields) count += same_ignoring_case(field.first, name);
    FUZZ_CHECK(headers.get_all(name).size() == count, "lookup missed repeated fields");
  }

  // Request headers: every sensitive value carries the marker, which no summary may show.
  bool marker_elsewhere = false;
  std::vector<HttpHeader> request;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Every third field (i = 0, 3, 6, …) sets the third member, so both of its settings reach
    // is_sensitive_header.
    HttpHeader header{fields[i].first, fields[i].second, i % 3 == 0};
    // A marker in a name or in a value left as it is could show up in the summary with no
    // credential leaking, so such inputs skip the check.
    if (header.name.find(kMarker) != std::string::npos) marker_elsewhere = true;
    if (is_sensitive_header(header)) {
      header.value = std::string(kMarker) + header.value;
    } else if (header.value.find(kMarker) != std::string::npos) {
      marker_elsewhere = true;
    }
    request.push_back(std::move(header));
  }
  if (!marker_elsewhere) {
    FUZZ_CHECK(summarize_headers(request).find(kMarker) == std::string::npos, "a header summary shows a credential");
  }

  // The reply summary.
  std::vector<ResponseHeaderField> reply(fields.begin(), fields.end());
  const nlohmann::json summary = summarize_response_headers(reply);
  FUZZ_CHECK(summary.is_object(), "the reply summary is not an object");
  for (const auto& [name, value] : summary.items()) {
    FUZZ_CHECK(name == "cf-ray" || name == "content-encoding" || name == "content-length" || name == "content-type" ||
                   name == "x-request-id",
               "the reply summary holds another header");
    FUZZ_CHECK(value.is_string(), "a summarised value is not a text");
    for (unsigned char c : value.get<std::string>()) {
      FUZZ_CHECK(c == '\t' || (c >= 32 && c <= 126), "a summarised value holds a control or non-ASCII byte");
    }
  }

  // Form fields.
  const std::string form = encode_form(fields);
  for (unsigned char c : form) {
    FUZZ_CHECK(std::isalnum(c) || std::string_view("*-._+%=&").find(static_cast<char>(c)) != std::string_view::npos,
               "form encoding left a byte as it was");
  }
  std::vector<std::pair<std::string, std::string>> decoded;
  // No fields and an empty form decode to nothing; otherwise the form is split at each '&' and
  // then at the first '='.
  if (!form.empty() || !fields.empty()) {
    std::string_view rest = form;
    for (;;) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      decoded.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  // Order and repeats count: the decoded pairs must equal the parsed fields one for one.
  if (!fields.empty()) FUZZ_CHECK(decoded == fields, "form fields do not decode back");
  return 0;
}
