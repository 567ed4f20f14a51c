// One page in a window, from its first word to the shell until it is gone: a reload, a navigation that
// replaced it, its page cache giving it up, or its window going away. The calls a page makes are its own:
// their answers go to it alone, and what becomes of them when it goes is theirs to say; they count against
// its window's bounds. A page that the view keeps in its page cache and shows again is the same page; one
// made again under the same number (shown again after it was given up) is another.
//
// The shell makes and ends pages; the dispatcher holds on to the page of each call it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace calvisk {

class PageLife {
 public:
  // `number` is the page's own number as its bridge drew it (unique within its window).
  PageLife(std::string window, std::uint64_t number);
  PageLife(const PageLife&) = delete;
  PageLife& operator=(const PageLife&) = delete;

  const std::string& window() const { return window_; }
  std::uint64_t number() const { return number_; }

  bool gone() const { return gone_.stop_requested(); }
  // Fires once the page is gone, for what must stop with it.
  std::stop_token gone_token() const { return gone_.get_token(); }
  // The page is gone; runs what waits on gone_token() on this thread. Once is enough, more do nothing.
  void end() { gone_.request_stop(); }

 private:
  std::string window_;
  std::uint64_t number_;
  std::stop_source gone_;
};

}  // namespace calvisk
