#include "imagegen/result_extraction.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "imagegen/generation_timing.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen/sip_hash.hpp"
#include "imagegen_fixture.hpp"
#include "core/task_context.hpp"
#include "session/session_scope.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ImageKind;

std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

std::string range_bytes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i & 0xff));
  return out;
}

TEST(SipHash, ReferenceVectorsAndPieces) {
  // SipHash-2-4 with the key 00..0f, as published with the algorithm.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  SipHasher empty(k0, k1, 2, 4);
  EXPECT_EQ(empty.finish(), 0x726fdb47dd0e0e31ULL);
  SipHasher fifteen(k0, k1, 2, 4);
  fifteen.write(range_bytes(15));
  EXPECT_EQ(fifteen.finish(), 0xa129ca6149be45e5ULL);

  // SipHash-1-3 with zero keys, as CPython computes it for bytes (PYTHONHASHSEED=0).
  const struct {
    std::string message;
    std::uint64_t hash;
  } cases[] = {
      {"abc", 13851880170939887858ULL},
      {range_bytes(15), 17514137373579004394ULL},
      {le64(3) + "abc", 5378393838603134665ULL},
      {le64(300) + range_bytes(256) + range_bytes(44), 15038011800510751288ULL},
  };
  for (const auto& c : cases) {
    SipHasher whole(0, 0, 1, 3);
    whole.write(c.message);
    EXPECT_EQ(whole.finish(), c.hash);
    // Fed in uneven pieces, the same hash.
    SipHasher pieces(0, 0, 1, 3);
    for (std::size_t at = 0; at < c.message.size(); at += 3) pieces.write(std::string_view(c.message).substr(at, 3));
    EXPECT_EQ(pieces.finish(), c.hash);
  }
  EXPECT_EQ(image_fingerprint_key({"abc", "image/png", "x"}), "image/png:3:5378393838603134665");
}

TEST(ExtractImageResults, WalkTable) {
  const std::string long_b64(120, 'A');
  const std::string url = "https://cdn.example/a.png";
  struct Case {
    const char* name;
    json reply;
    std::vector<std::string> urls;
    std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> candidates;  // data, mime, source
  };
  const std::vector<Case> cases = {
      {"addresses: by name, then again by the member walk",
       json::array({{{"url", url}}, {{"url", url}}}),
       {url, url, url, url},
       {}},
      {"b64_json by name and as a text of its own",
       json::array({{{"b64_json", long_b64}}}),
       {},
       {{long_b64, std::nullopt, "b64_json"}, {long_b64, std::nullopt, "string"}}},
      {"inline data with its type",
       json{{"inlineData", {{"data", long_b64}, {"mimeType", "image/webp"}}}},
       {},
       {{long_b64, "image/webp", "inlineData.data"}, {long_b64, "image/webp", "data"}, {long_b64, std::nullopt, "string"}}},
      {"inline_data takes the type of its object",
       json{{"inline_data", {{"data", long_b64}}}, {"mime_type", "image/jpeg"}},
       {},
       {{long_b64, "image/jpeg", "inlineData.data"}, {long_b64, std::nullopt, "data"}, {long_b64, std::nullopt, "string"}}},
      {"a nested image_url object, walked once",
       json{{"image_url", {{"url", url}}}},
       {url, url},
       {}},
      {"a text image_url, read by its name only",
       json{{"image_url", url}},
       {url},
       {}},
      {"chat text with a data URL and an address",
       json{{"content", "见 ![a](data:image/png;base64," + long_b64 + ") 与 (" + url + ")."}},
       {},
       {{"data:image/png;base64," + long_b64, std::nullopt, "text-data-url"}}},
      {"a text with an address among words",
       json::array({"请看 (" + url + ")."}),
       {url},
       {}},
      {"short texts, numbers and nulls give nothing",
       json{{"b64_json", "short"}, {"n", 1}, {"ok", true}, {"x", nullptr}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<Base64ImageCandidate> candidates;
    std::vector<std::string> urls;
    extract_image_results(c.reply, candidates, urls);
    EXPECT_EQ(urls, c.urls) << c.name;
    ASSERT_EQ(candidates.size(), c.candidates.size()) << c.name;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].data, std::get<0>(c.candidates[i])) << c.name << " #" << i;
      EXPECT_EQ(candidates[i].mime, std::get<1>(c.candidates[i])) << c.name << " #" << i;
      EXPECT_EQ(candidates[i].source, std::get<2>(c.candidates[i])) << c.name << " #" << i;
    }
  }
}

std::string nested_image_url(int depth, const std::string& innermost) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"image_url":)";
  text += innermost;
  text += std::string(static_cast<std::size_t>(depth), '}');
  return text;
}

TEST(ExtractImageResults, NestedImageUrlsAreWalkedOnceAtEveryDepth) {
  // Each level used to walk "image_url" twice, so 40 levels never finished and a URL at the bottom was
  // collected 2^40 times. Now every value is entered once.
  const struct {
    std::string innermost;
    std::size_t visits;  // 40 objects, and the innermost value when it is walked
    std::size_t urls;
  } cases[] = {
      {"1", 41, 0},
      {R"("https://cdn.example/deep.png")", 40, 1},
      {R"({"url":"https://cdn.example/deep.png"})", 42, 2},  // by name, and as a text of its own
  };
  for (const auto& c : cases) {
    const json reply = json::parse(nested_image_url(40, c.innermost));
    std::vector<Base64ImageCandidate> candidates;
    std::vector<std::string> urls;
    const ImageResultWalk walk = extract_image_results(reply, candidates, urls);
    EXPECT_FALSE(walk.stopped) << c.innermost;
    EXPECT_EQ(walk.visits, c.visits) << c.innermost;
    EXPECT_EQ(urls.size(), c.urls) << c.innermost;
    for (const auto& u : urls) EXPECT_EQ(u, "https://cdn.example/deep.png");
    EXPECT_TRUE(candidates.empty()) << c.innermost;
  }
}

TEST(ExtractImageResults, EveryValueIsEnteredOnce) {
  // Arrays, objects with and without the image members, and texts: one visit per JSON value.
  const json reply = json::parse(R"([{"image_url":{"image_url":[1,{"image_url":"x"},"y"]},"inlineData":{"data":"z"},
                                     "n":null,"o":{"p":[true,false]}},[],{}])");
  std::vector<Base64ImageCandidate> candidates;
  std::vector<std::string> urls;
  // The text under the innermost "image_url" is read by name and not walked: every other value is.
  EXPECT_EQ(extract_image_results(reply, candidates, urls).visits, 16u);
}

TEST(ExtractImageResults, AStoppedTaskEndsALongWalk) {
  json reply = json::array();
  for (int i = 0; i < 100'000; ++i) reply.push_back("https://cdn.example/" + std::to_string(i) + ".png");

  // Stopped before it starts: the walk ends at its first poll, long before the last of 100,001 values.
  auto stopped = TaskContext::create();
  stopped->cancel();
  {
    CurrentTaskScope scope(stopped.get());
    std::vector<Base64ImageCandidate> candidates;
    std::vector<std::string> urls;
    const ImageResultWalk walk = extract_image_results(reply, candidates, urls);
    EXPECT_TRUE(walk.stopped);
    EXPECT_LT(walk.visits, 10'000u);
    EXPECT_EQ(urls.size() + 1, walk.visits);
  }

  // Stopped on the way: the third poll sees it.
  auto ctx = TaskContext::create();
  int polls = 0;
  auto check = ctx->push_stop([&polls] { return ++polls == 3; });
  CurrentTaskScope scope(ctx.get());
  std::vector<Base64ImageCandidate> candidates;
  std::vector<std::string> urls;
  const ImageResultWalk walk = extract_image_results(reply, candidates, urls);
  EXPECT_TRUE(walk.stopped);
  EXPECT_EQ(polls, 3);
  EXPECT_GT(walk.visits, 2u);
  EXPECT_LT(walk.visits, 10'000u);
  EXPECT_EQ(urls.size() + 1, walk.visits);  // every text entered gave its address; the array is the other one

  // A short reply is handled whole: what has arrived is not dropped for a stop it cannot wait for.
  std::vector<Base64ImageCandidate> short_candidates;
  std::vector<std::string> short_urls;
  const ImageResultWalk short_walk = extract_image_results(json::array({"https://cdn.example/a.png"}), short_candidates, short_urls);
  EXPECT_FALSE(short_walk.stopped);
  EXPECT_EQ(short_urls.size(), 1u);
}

TEST(UnrepeatedCandidates, EqualTextUnderTheSameSourceOrHintIsARepeat) {
  const std::string a(100, 'A'), b(100, 'B');
  const std::vector<Base64ImageCandidate> candidates = {
      {a, std::nullopt, "b64_json"},    // 0: kept
      {a, std::nullopt, "string"},      // 1: same text, same (absent) hint: repeat
      {a, "image/png", "data"},         // 2: another source and hint: kept
      {a, "image/png", "image"},        // 3: same hint as 2: repeat
      {a, "image/webp", "data"},        // 4: same source as 2: repeat
      {b, "image/png", "data"},         // 5: another text of the same length: kept
      {a, "image/jpeg", "b64"},         // 6: kept
      {"", std::nullopt, "string"},     // 7: kept
      {"", std::nullopt, "string"},     // 8: repeat
      {a, "", "output"},                // 9: an empty hint is a hint, not its absence: kept
  };
  EXPECT_EQ(unrepeated_candidates(candidates), (std::vector<std::size_t>{0, 2, 5, 6, 7, 9}));
}

TEST(UnrepeatedCandidates, TwentyThousandDistinctTextsAreAllKept) {
  // Each of these was compared with every earlier one of its length; the set keeps the rule, and the
  // corpus replay of the fuzz harness bounds its time.
  std::vector<Base64ImageCandidate> candidates;
  for (int i = 0; i < 20'000; ++i) {
    std::string text = std::to_string(i);
    text.insert(0, 88 - text.size(), 'Q');
    candidates.push_back({std::move(text), std::nullopt, "data"});
  }
  EXPECT_EQ(unrepeated_candidates(candidates).size(), 20'000u);
  const std::vector<Base64ImageCandidate> again = candidates;
  candidates.insert(candidates.end(), again.begin(), again.end());
  const auto kept = unrepeated_candidates(candidates);
  ASSERT_EQ(kept.size(), 20'000u);
  EXPECT_EQ(kept.back(), 19'999u);
}

TEST(LimitImageResults, CountsAndOrder) {
  auto image = [](std::size_t size) { return GeneratedImageData{std::string(size, 'x'), "image/png", "s"}; };
  auto sizes = [](const std::vector<GeneratedImageData>& images) {
    std::vector<std::size_t> out;
    for (const auto& i : images) out.push_back(i.bytes.size());
    return out;
  };
  const std::vector<GeneratedImageData> three = {image(300), image(900), image(600)};
  EXPECT_EQ(sizes(limit_image_results(three, 2)), (std::vector<std::size_t>{900, 600}));
  EXPECT_EQ(sizes(limit_image_results(three, 3)), (std::vector<std::size_t>{300, 900, 600}));
  EXPECT_EQ(sizes(limit_image_results(three, 0)), (std::vector<std::size_t>{900}));
  const std::vector<GeneratedImageData> six = {image(1), image(5), image(3), image(5), image(2), image(4)};
  auto kept = limit_image_results(six, 9);
  EXPECT_EQ(sizes(kept), (std::vector<std::size_t>{5, 5, 4, 3}));
  EXPECT_EQ(kept[0].bytes.data() != kept[1].bytes.data(), true);
  EXPECT_EQ(image_result_limit(0), 1u);
  EXPECT_EQ(image_result_limit(4), 4u);
  EXPECT_EQ(image_result_limit(5), 4u);
}

TEST(ImageGenerationAnswer, CopiesRouteMembersThatExist) {
  const json reply = {{"data", json::array()},       {"endpoint", "/v1/images/edits"},  {"providerModel", nullptr},
                      {"requestMode", "gpt-image-multipart"}, {"multipartImageField", "image[]"},
                      {"referenceTransport", "none"}, {"nativeEndpointFallback", false}, {"success", true}};
  const json rows = json::array({{{"id", "generated-1-1"}}});
  EXPECT_EQ(build_image_generation_answer(reply, rows, json::array()),
            (json{{"endpoint", "/v1/images/edits"}, {"generatedImages", rows}, {"multipartImageField", "image[]"},
                  {"providerModel", nullptr}, {"requestMode", "gpt-image-multipart"}, {"success", true}}));
  const json warnings = json::array({{{"fileName", "a.png"}}});
  EXPECT_EQ(build_image_generation_answer(json{{"completedRequests", 1}, {"generationWarnings", json::array()},
                                               {"requestedImages", 3}},
                                          rows, warnings),
            (json{{"completedRequests", 1}, {"generatedImages", rows}, {"generationWarnings", json::array()},
                  {"requestedImages", 3}, {"saveWarnings", warnings}, {"success", true}}));
}

// Extraction against a real image host, with the subsystem's waits on a clock moved by hand.
class Extraction : public ::testing::Test {
 protected:
  Extraction() {
    fx_.services.clock = &clock_;
    fx_.services.http.ca_file = std::nullopt;
  }

  std::expected<json, std::string> run(const json& reply, std::uint64_t requested = 1) {
    AmbientTask task;
    const TimingContextScope timing(task.context(), context());
    return extract_and_save_images(fx_.services, HttpClient{}, reply, target(), requested);
  }

  GenerationTimingContext context() {
    GenerationTimingContext c;
    c.generation_id = "g-1";
    c.mode = "m";
    c.folder = fx_.timing_folder();
    c.progress_id = "p-1";
    c.clock = &clock_;
    return c;
  }
  ImageSaveTarget target() const { return {fx_.project().string(), "客厅效果", std::nullopt, std::nullopt}; }

  static std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::ImageGenFixture fx_;
  ManualClock clock_;
};

TEST_F(Extraction, DownloadsTable) {
  fx_.host.serve("/big", {.status = 200, .body = test::png_image(8193, 3), .content_type = "image/png"});
  fx_.services.limits.download_max_bytes = 8192;
  fx_.services.limits.download_attempt = 500ms;
  struct Case {
    const char* path;
    std::optional<std::string> mime;  // none: every attempt fails
    const char* counted = nullptr;    // the route whose requests are counted, when not `path`
  };
  const Case cases[] = {
      {"/png", "image/png"},   {"/jpeg", "image/jpeg"}, {"/webp", "image/webp"}, {"/gif", "image/gif"},
      {"/exact", "image/png"}, {"/hop", "image/png", "/hop/2"},
      {"/short", std::nullopt}, {"/html", std::nullopt}, {"/json", std::nullopt}, {"/missing", std::nullopt},
      {"/to-file", std::nullopt}, {"/big", std::nullopt}, {"/slow", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t before = fx_.host.requests(c.counted ? c.counted : c.path).size();
    auto answer = run(test::url_reply({fx_.host.url(c.path)}));
    const std::size_t requests = fx_.host.requests(c.counted ? c.counted : c.path).size() - before;
    if (!c.mime) {
      ASSERT_FALSE(answer.has_value()) << c.path;
      EXPECT_EQ(answer.error(), kImageFieldsUnusable) << c.path;
      EXPECT_EQ(requests, 3u) << c.path;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
    EXPECT_EQ(requests, 1u) << c.path;
    const json& row = (*answer)["generatedImages"][0];
    EXPECT_EQ(row["mime"], *c.mime) << c.path;
    EXPECT_EQ(row["source"], "remote-url") << c.path;
    EXPECT_EQ(file_bytes(row["filePath"]).size(), row["size"].get<std::size_t>()) << c.path;
  }
  // Plain downloads: the agent and the image Accept header, never a credential.
  for (const auto& request : fx_.host.server().requests()) {
    EXPECT_EQ(request.header("accept"), "image/*,*/*;q=0.8");
    EXPECT_EQ(request.header("user-agent"), "brimova-desktop-client/1.0.0");
    EXPECT_FALSE(request.header("authorization").has_value());
    EXPECT_FALSE(request.header("dpop").has_value());
    EXPECT_FALSE(request.header("new-api-user").has_value());
  }
}

// An SVG result is kept as the server sent it, and saved under the name every type without its own
// extension gets.
TEST_F(Extraction, AnSvgResultIsSavedAsSent) {
  auto answer = run(test::url_reply({fx_.host.url("/svg")}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(fx_.host.requests("/svg").size(), 1u);
  ASSERT_EQ((*answer)["generatedImages"].size(), 1u);
  const json& row = (*answer)["generatedImages"][0];
  EXPECT_EQ(row["mime"], "image/svg+xml");
  EXPECT_EQ(row["source"], "remote-url");
  EXPECT_EQ(row["size"], 1701);
  const std::string path = row["filePath"];
  EXPECT_TRUE(path.ends_with(".png")) << path;
  EXPECT_EQ(file_bytes(path), test::svg_image(1701));
}

TEST_F(Extraction, AFlakyAddressSucceedsOnItsThirdAttemptAfterWaitsOfTwoAndFiveSeconds) {
  const std::string png = test::png_image(1024, 11);
  fx_.host.flaky("/flaky", 2, test::html_error(503), {.status = 200, .body = png, .content_type = "image/png"});
  const MonoTime before = clock_.monotonic_now();
  auto answer = run(test::url_reply({fx_.host.url("/flaky")}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(clock_.monotonic_now() - before, 7s);
  EXPECT_EQ(fx_.host.requests("/flaky").size(), 3u);

  std::vector<std::string> trace;
  for (const auto& line : fx_.timing_lines()) {
    const std::string stage = line["stage"];
    if (line["outcome"] == "started") continue;
    trace.push_back(stage + ":" + std::string(line["outcome"]) + ":" + line["details"].dump() + ":" +
                    line["bytes"].dump() + ":" + line["elapsedMs"].dump());
  }
  EXPECT_EQ(trace, (std::vector<std::string>{
                       R"(image_download:failed:{"attempt":1}:0:0)",
                       R"(download_retry_wait:completed:{"attempt":1}:null:2000)",
                       R"(image_download:failed:{"attempt":2}:0:0)",
                       R"(download_retry_wait:completed:{"attempt":2}:null:5000)",
                       R"(image_download:completed:{"attempt":3}:1024:0)",
                       R"(image_source:completed:{"base64Skipped":true,"images":1,"source":"url"}:null:0)",
                       R"(file_save:completed:{"images":1,"saveWarnings":0}:1024:0)",
                   }));
}

TEST_F(Extraction, ARetryWaitEndsAtACancel) {
  fx_.services.clock = &system_clocks();
  fx_.services.limits.first_retry_wait = 60s;
  auto handle = Runtime::instance().spawn([this] { return run(test::url_reply({fx_.host.url("/missing")})); });
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (fx_.host.requests("/missing").empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  // The attempt's stage is written once the failure is known; the wait begins after it.
  while (fx_.timing_lines().size() < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  handle.context()->cancel();
  auto answer = handle.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kGenerationAbandoned);
  EXPECT_EQ(fx_.host.requests("/missing").size(), 1u);
  const auto lines = fx_.timing_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["stage"], "download_retry_wait");
  EXPECT_EQ(lines.back()["outcome"], "interrupted");
}

TEST_F(Extraction, SourcesDuplicatesAndLimits) {
  const std::string a = test::png_image(600, 1), b = test::png_image(900, 2), c = test::png_image(300, 3);
  // An address that downloads wins over inline data, which is then not even decoded.
  auto both = run(json{{"data", json::array({{{"url", fx_.host.url("/gif")}}, {{"b64_json", base64_encode(a)}}})}});
  ASSERT_TRUE(both.has_value()) << both.error();
  ASSERT_EQ((*both)["generatedImages"].size(), 1u);
  EXPECT_EQ((*both)["generatedImages"][0]["mime"], "image/gif");

  // One image under two names is one image.
  auto same = run(json{{"data", json::array({{{"b64_json", base64_encode(a)}}, {{"image_base64", base64_encode(a)}}})}}, 4);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ((*same)["generatedImages"].size(), 1u);

  // Two different images of one size are two images, though their texts have the same length.
  auto twins = run(test::b64_json_reply({test::png_image(600, 21), test::png_image(600, 22)}), 4);
  ASSERT_TRUE(twins.has_value()) << twins.error();
  EXPECT_EQ((*twins)["generatedImages"].size(), 2u);

  // Three images, two asked for: the two largest, largest first.
  auto two = run(test::b64_json_reply({a, b, c}), 2);
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ((*two)["generatedImages"].size(), 2u);
  EXPECT_EQ((*two)["generatedImages"][0]["size"], 900);
  EXPECT_EQ((*two)["generatedImages"][1]["size"], 600);

  // Gemini-style inline parts, a chat reply with data URLs and a streamed one all give their images.
  auto gemini = run(json{{"data", test::gemini_inline_reply({a, b})}}, 2);
  ASSERT_TRUE(gemini.has_value()) << gemini.error();
  EXPECT_EQ((*gemini)["generatedImages"].size(), 2u);
  auto chat = run(json{{"data", test::chat_data_url_reply({c})}});
  ASSERT_TRUE(chat.has_value()) << chat.error();
  EXPECT_EQ((*chat)["generatedImages"][0]["source"], "text-data-url");
  EXPECT_EQ((*chat)["generatedImages"][0]["size"], 300);
}

TEST_F(Extraction, InlineImagesKeepTheReplysOrderAndTheFirstOfEachImage) {
  // More candidates than decodings run at once: the images come out in the reply's order whichever
  // decoding ends first, and a repeat of an earlier image under another name is dropped.
  const std::vector<std::size_t> sizes = {700, 400, 1100, 500, 900, 300};
  std::vector<std::string> images;
  for (std::size_t i = 0; i < sizes.size(); ++i) images.push_back(test::png_image(sizes[i], static_cast<std::uint32_t>(40 + i)));
  json data = json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    data.push_back({{"b64_json", base64_encode(images[i])}});
    if (i == 1) data.push_back({{"image_base64", base64_encode(images[0])}});
  }
  json reply = {{"data", data}};
  // Four asked for, four distinct images in the first five candidates: no cut by size, the reply's order.
  data.erase(data.begin() + 5, data.end());
  auto four = run(json{{"data", data}}, 4);
  ASSERT_TRUE(four.has_value()) << four.error();
  std::vector<std::size_t> answered;
  for (const auto& row : (*four)["generatedImages"]) answered.push_back(row["size"].get<std::size_t>());
  EXPECT_EQ(answered, (std::vector<std::size_t>{700, 400, 1100, 500}));
  for (std::size_t i = 0; i < answered.size(); ++i) {
    EXPECT_EQ(file_bytes((*four)["generatedImages"][i]["filePath"].get<std::string>()), images[i]) << i;
  }
  // All seven candidates, four asked for: the four largest of the six distinct images.
  auto largest = run(reply, 4);
  ASSERT_TRUE(largest.has_value()) << largest.error();
  answered.clear();
  for (const auto& row : (*largest)["generatedImages"]) answered.push_back(row["size"].get<std::size_t>());
  EXPECT_EQ(answered, (std::vector<std::size_t>{1100, 900, 700, 500}));
}

TEST_F(Extraction, WhatIsOutsideDataIsNeverAnImageAndNothingFoundIsSaid) {
  const std::string a = test::png_image(600, 1);
  auto outside = run(json{{"data", json::array()}, {"endpoint", base64_encode(a)}, {"providerModel", fx_.host.url("/png")}});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), kNoExtractableImage);
  EXPECT_TRUE(fx_.host.requests("/png").empty());
  const auto lines = fx_.timing_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["stage"], "base64_decode");
  EXPECT_EQ(lines[1]["outcome"], "failed");
  EXPECT_EQ(lines[1]["details"], (json{{"images", 0}, {"source", "base64"}}));

  // A reply without "data" is searched whole; base64 that decodes to too little is a found field.
  auto tiny = run(json{{"b64_json", base64_encode(test::png_image(100))}});
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error(), kImageFieldsUnusable);
}

TEST_F(Extraction, AStoppedTaskAnswersAbandonedFromALongWalkBeforeAnyDownload) {
  auto ctx = TaskContext::create();
  ctx->cancel();
  CurrentTaskScope scope(ctx.get());
  json data = json::array();
  for (int i = 0; i < 3'000; ++i) data.push_back({{"url", fx_.host.url("/png")}});
  auto answer = run(json{{"data", data}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kGenerationAbandoned);
  EXPECT_TRUE(fx_.host.requests("/png").empty());
  EXPECT_TRUE(fx_.timing_lines().empty());
}

TEST_F(Extraction, ManyDistinctTextsThatAreNoImagesAreEachTriedOnce) {
  json data = json::array();
  for (int i = 0; i < 20'000; ++i) {
    std::string text = std::to_string(i);
    data.push_back(std::string(88 - text.size(), 'Q') + text);
  }
  auto answer = run(json{{"data", data}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kImageFieldsUnusable);
  const auto lines = fx_.timing_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["stage"], "base64_decode");
  EXPECT_EQ(lines.back()["outcome"], "failed");
}

TEST_F(Extraction, AFailedSaveLeavesTheSaveStageInterrupted) {
  // The pending folder cannot be made: a file stands where it would be.
  fs::create_directories(fx_.xdg.local_data());
  std::ofstream(fx_.xdg.local_data() / "pending-generated") << "x";
  auto answer = run(test::b64_json_reply({test::png_image(600)}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("LOCAL_SAVE_FAILED:创建图片缓存目录失败 ")) << answer.error();
  const auto lines = fx_.timing_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["stage"], "file_save");
  EXPECT_EQ(lines.back()["stage"], "file_save");
  EXPECT_EQ(lines.back()["outcome"], "interrupted");
  EXPECT_EQ(lines.back()["bytes"], 600);
}

}  // namespace
}  // namespace calvisk
