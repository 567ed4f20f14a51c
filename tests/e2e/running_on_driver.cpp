// What runs on after a page went, the windows' bounds and the choosers a page leaves, through the real
// window: starts the client's test build under Xvfb once for each scenario of
// tests/e2e/client_dist/running_on.js, with the limits that scenario needs and its loopback peers, answers
// the pages through notes while they run, and checks what they reported, what the peers saw and what was
// saved. Figures go to standard error.
//   running_on_driver <client test build> [refused parts, 10,000 by default]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "e2e/client_run.hpp"
#include "e2e_checks.hpp"
#include "support/account_service.hpp"
#include "support/image_fixtures.hpp"
#include "support/latest_hold.hpp"
#include "support/model_gateway.hpp"
#include "support/silent_host.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace calvisk::e2e;
using calvisk::test::RecordedRequest;
using calvisk::test::Reply;

json ok(const json& value) { return json{{"ok", value}}; }
json err(const std::string& text) { return json{{"err", text}}; }

constexpr std::string_view kTooMany = "当前页面待处理的请求过多，请等待已发出的请求完成后再试";
constexpr std::string_view kBusy = "客户端当前繁忙，暂时无法处理该请求，请稍后再试";
const json kReleased = ok({{"data", {{"released", true}}}, {"success", true}});

// The sum of a tally's counts (running_on.js: outcome -> count), and the count under one outcome.
std::size_t total(const json& tally) {
  std::size_t sum = 0;
  if (!tally.is_object()) return sum;
  for (const auto& count : tally) {
    if (count.is_number_unsigned()) sum += count.get<std::size_t>();
  }
  return sum;
}
std::size_t count_of(const json& tally, const std::string& key) {
  const json n = get(tally, key);
  return n.is_number_unsigned() ? n.get<std::size_t>() : 0;
}

// How a call came out, for the figures: "answered", or the error text.
json outcome(const json& answer) {
  if (answer.is_object() && answer.contains("ok")) return "answered";
  return answer.is_object() && answer.contains("err") ? get(answer, "err") : answer;
}
json outcomes(const json& answers) {
  if (!answers.is_object()) return answers;
  json out = json::object();
  for (const auto& [name, answer] : answers.items()) out[name] = outcome(answer);
  return out;
}

std::string created_reply(std::string_view id) {
  const std::string body = json{{"id", id}}.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::size_t files_in(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) count += entry.is_regular_file();
  return count;
}

// One start of the client: a temporary HOME, the folder of the driver's notes inside the pages' asset
// scope, and the reports of the run.
class ClientRun {
 public:
  ClientRun(std::string client, std::string scenario) : client_(std::move(client)), scenario_(std::move(scenario)) {
    const auto made = make_temp_home("calvisk-running-on");
    if (!made) std::exit(1);
    home_ = *made;
    notes_ = home_ / "Documents" / "trelisk" / "image" / "notes";
    fs::create_directories(notes_);
  }
  ~ClientRun() {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  const fs::path& home() const { return home_; }

  // The config every scenario has; the caller adds its own members.
  json config() const {
    return {{"scenario", scenario_},
            {"notes", notes_.string()},
            {"otherProject", (home_ / "projects" / "其他").string()},
            {"png", calvisk::base64_encode(std::string_view(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng))}};
  }

  // Lets the page go on past its wait for the note `name`.
  void note(const std::string& name) const {
    const fs::path part = notes_ / (name + ".part");
    std::ofstream(part) << "1";
    fs::rename(part, notes_ / name);
  }

  // Runs the client to its end; `on_report` sees each report as it comes, with the client's process id.
  void run(const json& config, std::optional<rlim_t> open_files,
           const std::function<void(pid_t, const json&)>& on_report) {
    // Against a hang only: the four runs together stay within the test's own limit.
    ChildOptions options{.env = client_environment(home_, config, home_ / "artifacts"), .open_files = open_files,
                         .give_up = 90s};
    options.on_line = [&](pid_t pid, const std::string& line) {
      if (auto report = report_of(line); report && report->is_object()) on_report(pid, *report);
    };
    const auto started = std::chrono::steady_clock::now();
    run_ = run_child(client_, options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cerr << scenario_ << ": the client ran " << took.count() << " ms\n";
    check(!run_.timed_out, scenario_ + ": the client ended by itself");
    check(WIFEXITED(run_.status) && WEXITSTATUS(run_.status) == 0, scenario_ + ": exit code 0 after the close",
          WIFEXITED(run_.status) ? json(WEXITSTATUS(run_.status)) : json("signal"));
    const auto errors = reports_of(run_.lines, "error");
    check(errors.empty(), scenario_ + ": a page script failed", json(errors));
  }

  // The one report of `phase`; null (after a failed check) when there is not exactly one.
  json report(std::string_view phase) const {
    const auto found = reports_of(run_.lines, phase);
    check(found.size() == 1, scenario_ + ": one report " + std::string(phase), json(found.size()));
    return found.size() == 1 ? found[0] : json();
  }

  // Every report of `phase`, in order.
  std::vector<json> reports(std::string_view phase) const { return reports_of(run_.lines, phase); }

  // The client's own lines, shown when a check failed.
  void show_lines() const {
    for (const auto& line : run_.lines) std::cerr << "  " << scenario_ << ": " << line << "\n";
  }

 private:
  std::string client_;
  std::string scenario_;
  fs::path home_;
  fs::path notes_;
  ChildRun run_;
};

// The other window's answers to the calls running_on.js names.
void check_other_window(const json& other, const std::string& what) {
  check(get(get(get(other, "asyncCall"), "ok"), "id") == "answered", what + ": another window's async call answered",
        get(other, "asyncCall"));
  check(get(get(other, "laneCall"), "ok").is_array(), what + ": another window's lane call answered",
        get(other, "laneCall"));
}

// --- reloads: generations dropped with their page, a sign-in storm, a page reloading in a loop ---

constexpr int kStormSignIns = 300;
constexpr int kLoopReloads = 10;
constexpr int kLoopCreates = 300;
constexpr int kLoopRegisters = 80;
// 256 command threads: (2048 - 1024) / 4.
constexpr rlim_t kOpenFiles = 2048;

void run_reloads(const std::string& client) {
  ClientRun run(client, "reloads");
  const int failed_before = failures;
  calvisk::test::AccountService service;
  service.add_user("alice", "pw-1", 1024);
  for (int i = 0; i < kStormSignIns; ++i) service.add_user("storm-" + std::to_string(i), "pw-storm", 2000 + i);
  // The service works on one sign-in of the storm at a time: a newer one turns the one it held away.
  calvisk::test::LatestHold hold(20s);
  service.gate("/api/client/login", [wait = hold.gate()](const RecordedRequest& request) -> std::optional<Reply> {
    const std::string user = json::parse(request.body, nullptr, false).value("username", "");
    if (!user.starts_with("storm-") || !wait(user)) return std::nullopt;
    return calvisk::test::json_reply(503, {{"success", false}, {"message", "a newer sign-in came"}});
  });
  calvisk::test::ModelGateway gateway(service);
  const std::string png = calvisk::test::png_image(640, 5);
  // A few seconds for each generation of the page that reloads; the new page's at once.
  gateway.script_answer("/v1/images/generations", [&png](const RecordedRequest& request) {
    auto reply = calvisk::test::json_reply(200, calvisk::test::b64_json_reply({png}));
    if (request.body.find("queued-") != std::string::npos) reply.delay = 3000ms;
    return reply;
  }, 20);
  calvisk::test::SilentHost silent_host;
  calvisk::test::SilentHost silent_service;
  calvisk::test::RawServer answering({.bytes = created_reply("answered")});
  // The next page's calls are answered after a few seconds: what it is admitted is seen whole, and the
  // history window calls meanwhile.
  calvisk::test::RawServer slow({.bytes = created_reply("answered"), .delay = 3000ms});

  const fs::path project = run.home() / "projects" / "生成";
  json config = run.config();
  config.update({{"serverUrl", service.base_url()},
                 {"user", {{"name", "alice"}, {"password", "pw-1"}}},
                 {"generations", {{"project", project.string()}}},
                 {"storm",
                  {{"count", kStormSignIns}, {"prefix", "storm-"}, {"password", "pw-storm"}, {"tooMany", kTooMany}}},
                 {"loop", {{"reloads", kLoopReloads}, {"creates", kLoopCreates}, {"registers", kLoopRegisters},
                           {"silentHost", silent_host.base_url()}, {"silentService", silent_service.base_url()},
                           {"slowHost", slow.base_url()}}},
                 {"answeringHost", answering.base_url()}});

  const std::string newest = "storm-" + std::to_string(kStormSignIns - 1);
  bool newest_held_at_note = false;
  std::optional<std::string> held_after_other;
  std::size_t creates_taken = 0;
  std::size_t registers_taken = 0;
  json lives = json::array();
  // What the gone pages hold: connections the silent peers keep that the client has not closed.
  std::size_t gone_creates = 0;
  std::size_t gone_registers = 0;
  std::size_t gone_registers_after_logout = 0;
  const auto settled_open = [](calvisk::test::SilentHost& host) {
    // A call stopped as its page went closes its connection within a moment: count once that is over.
    std::size_t last = host.open_connections();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(300ms);
      const std::size_t now = host.open_connections();
      if (now == last) break;
      last = now;
    }
    return last;
  };
  run.run(config, kOpenFiles, [&](pid_t, const json& r) {
    const std::string phase = r.value("phase", "");
    if (phase == "storm-sent") {
      newest_held_at_note = hold.wait_until_held(newest, 20s);
      run.note("storm-held");
    } else if (phase == "storm") {
      held_after_other = hold.held();
      hold.release();
    } else if (phase == "loop-life") {
      const std::size_t creates = kLoopCreates - total(get(get(r, "creates"), "refused"));
      const std::size_t registers = kLoopRegisters - total(get(get(r, "registers"), "refused"));
      creates_taken += creates;
      registers_taken += registers;
      lives.push_back({{"creates", creates}, {"registers", registers}});
      // Every call the page had taken is on its way (its body has begun) before the page goes.
      silent_host.wait_for_arrivals(creates_taken);
      silent_service.wait_for_arrivals(registers_taken);
      run.note("loop-arrived-" + std::to_string(r.value("life", 0)));
    } else if (phase == "loop-before-sign-in") {
      gone_creates = settled_open(silent_host);
      gone_registers = settled_open(silent_service);
      run.note("loop-counted");
    } else if (phase == "loop") {
      gone_registers_after_logout = silent_service.open_connections();
      run.note("loop-logout-counted");
    }
  });

  // Generations: the two that had begun when their page reloaded ran to their end; the eight queued
  // behind them never reached the gateway, and the new page's came third.
  const json fresh = get(run.report("generations"), "fresh");
  check(get(get(fresh, "ok"), "success") == true, "the new page's generation answered", fresh);
  const auto generations = gateway.requests("/v1/images/generations");
  json prompts = json::array();
  for (const auto& request : generations) prompts.push_back(json::parse(request.body, nullptr, false).value("prompt", ""));
  const auto queued = [&](std::size_t i) { return prompts[i].get<std::string>().starts_with("queued-"); };
  check(prompts.size() == 3 && queued(0) && queued(1) && prompts[2] == "fresh",
        "the gateway saw the two running generations, then the new page's", prompts);
  check(files_in(project) == 3, "the generations that ran were saved", json(files_in(project)));

  // The storm: every earlier sign-in overtaken, the other window answered while the newest was held.
  const json storm = run.report("storm");
  // Those that came while the window's reserve for sign-ins was full of overtaken ones are refused so.
  const json earlier = get(storm, "earlier");
  const std::size_t cancelled = count_of(earlier, "SESSION_CANCELLED");
  check(cancelled > 0 && cancelled + count_of(earlier, std::string(kTooMany)) == kStormSignIns - 1,
        "every earlier sign-in answered SESSION_CANCELLED, or refused for the window's reserve", earlier);
  std::cerr << "reloads: the storm's earlier sign-ins: " << earlier.dump() << "; the newest sent again: "
            << get(storm, "newestSentAgain").dump() << "\n";
  check(newest_held_at_note && get(storm, "newestAnsweredBefore") == false, "the newest sign-in held at the service");
  const json storm_other = get(storm, "other");
  check(get(get(get(storm_other, "accountCall"), "ok"), "success") == true,
        "the history window's client_config answered during the storm", get(storm_other, "accountCall"));
  check(get(storm_other, "heartbeat").contains("ok") || get(storm_other, "heartbeat").contains("err"),
        "the history window's client_heartbeat answered during the storm", get(storm_other, "heartbeat"));
  check(held_after_other == newest && get(storm, "newestAnsweredAfter") == false,
        "the newest sign-in was still held when the history window had its answers", json(held_after_other.value_or("")));
  const json newest_answer = get(run.report("storm-newest"), "answer");
  check(get(get(newest_answer, "ok"), "success") == true, "the newest sign-in signed in once let go", newest_answer);

  // The loop: the next page and the history window taken and answered, a sign-in and a logout answered,
  // and every gone page's account call still held at the service meanwhile.
  check(lives.size() == kLoopReloads, "a report of each page in the loop", lives);
  const json loop = run.report("loop");
  check(get(get(get(get(loop, "own"), "asyncCall"), "ok"), "id") == "answered", "the next page's async call answered",
        get(get(loop, "own"), "asyncCall"));
  check(get(get(get(loop, "own"), "laneCall"), "ok").is_array(), "the next page's list_project_images answered",
        get(get(loop, "own"), "laneCall"));
  check(get(get(get(get(loop, "own"), "accountCall"), "ok"), "success") == true,
        "the next page's account call answered", get(get(loop, "own"), "accountCall"));
  check_other_window(get(loop, "other"), "after the loop");
  check(get(get(get(get(loop, "other"), "accountCall"), "ok"), "success") == true,
        "the history window's account call answered after the loop", get(get(loop, "other"), "accountCall"));
  check(count_of(get(loop, "next"), "ok") > 0, "the next page's calls taken and answered", get(loop, "next"));
  check(get(get(get(loop, "login"), "ok"), "success") == true, "a sign-in answered after the loop", get(loop, "login"));
  check(get(loop, "logout") == kReleased, "the logout answered, released at the service", get(loop, "logout"));
  check(service.requests("/api/client/sessions/logout").size() == 1, "the service saw the logout");
  check(gone_registers > 0 && gone_registers_after_logout == gone_registers,
        "every gone page's account call still held at the service through the sign-in and the logout",
        json{gone_registers, gone_registers_after_logout});

  const json next = get(loop, "next");
  std::cerr << "reloads: each page in the loop took (creations, registrations): " << lives.dump() << "\n"
            << "reloads: the gone pages hold " << gone_creates << " command threads and " << gone_registers
            << " account calls\n"
            << "reloads: the next page's " << kLoopCreates << " creations: "
            << kLoopCreates - count_of(next, std::string(kTooMany)) - count_of(next, std::string(kBusy))
            << " admitted, " << count_of(next, "ok") << " answered (" << next.dump() << ")\n"
            << "reloads: the history window after the loop: " << outcomes(get(loop, "other")).dump() << "\n";
  if (failures != failed_before) run.show_lines();
}

// --- made-up-pages: page numbers a page makes up share its window's bound ---

// What one window may hold: three quarters of the process's bound, the others holding nothing.
constexpr std::size_t kMadeUpBound = 60;

void check_made_up(const json& r, std::size_t count) {
  const std::string what = "made-up numbers (" + std::to_string(count) + ")";
  const json first = get(r, "first");
  const std::size_t pages = count_of(first, "204") + count_of(first, "429");
  const std::size_t taken = count_of(first, "204") + count_of(get(r, "fill"), "204");
  // Each page life made for a number the page named counts against the window (the page the view shows
  // counts against nothing), and so does each unfinished message.
  check(taken + pages == kMadeUpBound, what + ": the numbers and their messages fill the window's bound, no more", r);
  check(get(r, "stillFull") == 429, what + ": still held once the other window was answered", get(r, "stillFull"));
  check(get(r, "own") == err(std::string(kTooMany)), what + ": the page's own call refused for its window",
        get(r, "own"));
  check_other_window(get(r, "other"), what);
  check(get(get(get(r, "other"), "largeCall"), "ok").is_array(), what + ": another window's large call answered",
        get(get(r, "other"), "largeCall"));
  std::cerr << "made-up-pages: " << count << " made-up numbers: " << pages << " got a page (a part of each of the "
            << count_of(first, "400") << " others refused as of no page), parts taken " << taken << ", refused "
            << count_of(first, "429") + count_of(get(r, "fill"), "429") << "; the page's own call: "
            << outcome(get(r, "own")).dump() << "; the history window's calls: " << outcomes(get(r, "other")).dump()
            << "\n";
}

void run_made_up_pages(const std::string& client, std::size_t refused_parts) {
  ClientRun run(client, "made-up-pages");
  const int failed_before = failures;
  calvisk::test::RawServer answering({.bytes = created_reply("answered")});
  json config = run.config();
  // The windows keep their own bound (10,000), far above their share of the process's: the share is the
  // bound.
  config.update({{"processCalls", kMadeUpBound * 4 / 3},
                 {"answeringHost", answering.base_url()},
                 {"refusedParts", refused_parts}});
  std::map<std::string, std::size_t> memory;  // KiB, before the refused parts, after half, after all
  run.run(config, std::nullopt, [&](pid_t pid, const json& r) {
    const std::string phase = r.value("phase", "");
    if (phase.starts_with("refused-parts-")) {
      const std::string mark = phase.substr(std::string_view("refused-parts-").size());
      memory[mark] = resident_kib(pid);
      run.note("memory-" + mark);
    }
  });
  check_made_up(run.report("made-up-2"), 2);
  check_made_up(run.report("made-up-80"), 80);
  const json refused = get(run.report("refused-parts-end"), "statuses");
  check(refused == json{{"429", refused_parts}}, "every part past the window's bound refused", refused);
  std::cerr << "made-up-pages: " << refused_parts << " refused parts: the client's resident memory " << memory["start"]
            << " KiB before, " << memory["half"] << " KiB after half of them, " << memory["end"] << " KiB after all\n";
  if (failures != failed_before) run.show_lines();
}

// --- held-logouts: a page that holds logouts, small and far too large, behind places never sent ---

constexpr int kHeldLogouts = 200;  // on each of two page numbers, every other one of 200 KB

void run_held_logouts(const std::string& client) {
  ClientRun run(client, "held-logouts");
  const int failed_before = failures;
  calvisk::test::RawServer answering({.bytes = created_reply("answered")});
  json config = run.config();
  config.update({{"answeringHost", answering.base_url()}, {"heldLogouts", kHeldLogouts}});
  std::size_t resident = 0;
  run.run(config, std::nullopt, [&](pid_t pid, const json& r) {
    if (r.value("phase", "") == "held-logouts") resident = resident_kib(pid);
  });
  const json r = run.report("held-logouts");
  const json pending = get(r, "pending");
  // The made-up number's page, and the window's reserve for sign-ins and logouts full of small ones: the
  // large ones are refused whatever the reserve holds.
  const std::size_t calls = count_of(pending, "calls");
  check(calls >= 16 && calls <= 17, "the window holds its reserve of small logouts and no more", pending);
  check(count_of(pending, "bytes") <= 64 * 1024 + 8 * 1024, "none of the large logouts is held", pending);
  check_other_window(get(r, "other"), "held logouts");
  check(get(get(get(r, "other"), "largeCall"), "ok").is_array(), "held logouts: another window's large call answered",
        get(get(r, "other"), "largeCall"));
  check(get(get(get(get(r, "other"), "logout"), "ok"), "success") == true, "held logouts: another window's logout taken",
        get(get(r, "other"), "logout"));
  std::cerr << "held-logouts: " << 2 * kHeldLogouts << " held logouts sent: the window holds " << pending.dump()
            << "; the history window's calls: " << outcomes(get(r, "other")).dump() << "; the client's resident memory "
            << resident << " KiB\n";
  if (failures != failed_before) run.show_lines();
}

// --- posted-parts: a message that stops coming, and a logout held behind one still coming ---

// Long enough for a paused message's next part to come well within it on a loaded machine.
constexpr int kIdleMs = 2000;

void run_posted_parts(const std::string& client) {
  ClientRun run(client, "posted-parts");
  const int failed_before = failures;
  calvisk::test::AccountService service;
  service.add_user("alice", "pw-1", 1024);
  json config = run.config();
  // Two unfinished messages and the large message's first part fill it.
  config.update({{"pendingCalls", 3},
                 {"messageIdleMs", kIdleMs},
                 {"serverUrl", service.base_url()},
                 {"user", {{"name", "alice"}, {"password", "pw-1"}}}});
  run.run(config, std::nullopt, [](pid_t, const json&) {});

  const json paused = run.report("paused-message");
  check(get(paused, "large") == "ok" && get(paused, "next") == ok(nullptr) &&
            get(paused, "order") == json{"large", "next"},
        "a message that paused for less than the idle limit taken whole, before the call behind it", paused);
  const json stalled = get(run.report("stalled-message"), "attempts");
  const json last_stall = stalled.is_array() && !stalled.empty() ? stalled.back() : json();
  check(get(last_stall, "large").contains("err"), "the message that stopped coming was dropped", stalled);
  check(get(last_stall, "next") == ok(nullptr) && get(last_stall, "order") == json{"next", "large"},
        "the call behind it answered without it", stalled);
  std::cerr << "posted-parts: a message stalled " << get(last_stall, "pause").dump() << " ms, in "
            << (stalled.is_array() ? stalled.size() : 0) << " attempt(s): " << last_stall.dump() << "\n";

  const json held = get(run.report("held-logout"), "attempts");
  const json last = held.is_array() && !held.empty() ? held.back() : json();
  check(get(get(get(last, "login"), "ok"), "success") == true && get(last, "filled") == json{204, 204},
        "signed in, window filled", last);
  check(get(last, "large") == "ok" && get(last, "before") == err(std::string(kTooMany)) &&
            get(last, "after") == err(std::string(kTooMany)),
        "the logout came behind the large message with the window at its bound", held);
  check(get(last, "logout") == kReleased, "the held logout was taken", held);
  std::size_t released = 0;
  for (const auto& a : held.is_array() ? held : json::array()) released += get(a, "logout") == kReleased;
  check(service.requests("/api/client/sessions/logout").size() == released, "the service saw each logout taken",
        json(service.requests("/api/client/sessions/logout").size()));
  std::cerr << "posted-parts: the held logout in " << (held.is_array() ? held.size() : 0) << " attempt(s)\n";
  if (failures != failed_before) run.show_lines();
}

// --- choosers: a page that opens the folder chooser and reloads, again and again ---

constexpr int kChooserReloads = 50;

// What was on screen, as e2e_dialogs answers it, is `choosers` file choosers and no nested main loop.
bool shows(const json& seen, std::size_t choosers) {
  return get(seen, "choosers").is_array() && get(seen, "choosers").size() == choosers && get(seen, "depth") == 1;
}

void run_choosers(const std::string& client) {
  ClientRun run(client, "choosers");
  const int failed_before = failures;
  const fs::path folder = run.home() / "projects" / "选定的";
  fs::create_directories(folder);
  json config = run.config();
  config.update({{"nativeDialogs", true}, {"choosers", {{"reloads", kChooserReloads}, {"folder", folder.string()}}}});
  std::size_t first_kib = 0;
  std::size_t last_kib = 0;
  run.run(config, std::nullopt, [&](pid_t pid, const json& r) {
    if (r.value("phase", "") != "chooser-life") return;
    (first_kib == 0 ? first_kib : last_kib) = resident_kib(pid);
  });

  // Each page finds the chooser of the page before it gone, and its own the only one up.
  const auto lives = run.reports("chooser-life");
  check(lives.size() == kChooserReloads, "a report of each page that opened the chooser", json(lives.size()));
  std::size_t most_windows = 0;
  json piled = json::array();
  for (const auto& life : lives) {
    if (!shows(get(life, "start"), 0) || !shows(get(life, "up"), 1)) piled.push_back(life);
    most_windows = std::max(most_windows, count_of(get(life, "up"), "windows"));
  }
  check(piled.empty(), "every page began with no chooser up and nothing nested, and had only its own up", piled);
  const std::size_t windows_at_start = lives.empty() ? 0 : count_of(get(lives[0], "start"), "windows");
  check(most_windows == windows_at_start + 1, "no window piled up: the client's windows and one chooser",
        json{windows_at_start, most_windows});

  // Two choosers of one page: the first answered with the chosen folder while the second stays up.
  const json r = run.report("choosers");
  check(shows(get(r, "start"), 0) && shows(get(r, "up"), 2), "two choosers up, nothing nested", r);
  check(get(r, "chosen") == true && get(r, "first") == ok(folder.string()),
        "the first chooser answered the chosen folder's path", get(r, "first"));
  check(get(r, "secondAnsweredBefore") == false && shows(get(r, "left"), 1),
        "the first answered while the second was still up", r);
  check(get(r, "dismissed") == true && get(r, "second") == ok(nullptr) && shows(get(r, "end"), 0),
        "the second, dismissed, answered null", r);
  std::cerr << "choosers: " << lives.size() << " pages each opened the folder chooser and reloaded: at most "
            << most_windows << " windows on screen; the client's resident memory " << first_kib << " KiB at the first, "
            << last_kib << " KiB at the last\n";
  if (failures != failed_before) run.show_lines();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: running_on_driver <client> [refused parts]\n";
    return 2;
  }
  const std::string client = argv[1];
  const std::size_t refused_parts = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  run_choosers(client);
  run_posted_parts(client);
  run_made_up_pages(client, refused_parts);
  run_held_logouts(client);
  run_reloads(client);
  if (failures != 0) {
    std::cerr << failures << " check(s) failed\n";
    return 1;
  }
  std::cerr << "running on: all checks passed\n";
  return 0;
}
