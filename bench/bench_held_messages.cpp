// What one window's held messages cost the client, and what the other windows get meanwhile: a page holds
// 1,000 messages of 1 MiB, then 1,000 logouts of 1 MiB, behind a place it never sends, with a 64 MiB window
// bound and a 128 MiB process bound; then the history window asks for 1 MiB calls. Prints
//   held=... refused=... rss_growth_mib=... history_calls=...
// Resident memory is read off /proc before and after the held messages.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/invoke_message.hpp"
#include "platform/page_book.hpp"
#include "platform/pending_calls.hpp"

namespace {

using namespace calvisk;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kMiB = std::size_t{1} << 20;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / static_cast<double>(kMiB);
}

std::string message(std::uint64_t page, std::uint64_t place, std::string_view command, const std::string& args) {
  return std::string(kKey) + "\n" + std::to_string(place) + "\n" + std::to_string(page) + " " +
         std::to_string(place) + "\nj\n\"" + std::string(command) + "\"\n" + args;
}

}  // namespace

int main() {
  auto pending = std::make_shared<PendingCalls>(
      PendingCallLimits{.argument_bytes = 64 * kMiB, .process_argument_bytes = 128 * kMiB});
  std::size_t refused = 0;
  PageBook book([&](const std::shared_ptr<PageLife>&, PageBook::Message m) { refused += !m.has_value(); }, *pending,
                [](std::string_view command) { return command == "client_logout" || command == "client_login"; });
  book.shown("main", 5, 1);
  const std::string pad = "\"" + std::string(kMiB - 2, 'x') + "\"";
  const double before = resident_mib();
  std::uint64_t place = 2;  // behind place 1, never sent
  for (const char* command : {"save_3d_captures_to_history", "client_logout"}) {
    for (int i = 0; i < 1000; ++i) {
      const std::uint64_t at = place++;
      book.ready("main", SentOrder{5, at}, read_invoke_message(message(5, at, command, pad), kKey));
    }
  }
  const double after = resident_mib();
  std::vector<PendingCalls::Share> history;
  while (auto admission = pending->admit("history", kMiB)) history.push_back(std::move(*admission));
  std::printf("held=%zu refused=%zu rss_growth_mib=%.1f history_calls=%zu\n", book.held(), refused, after - before,
              history.size());
  return 0;
}
