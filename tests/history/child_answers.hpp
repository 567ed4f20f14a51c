#pragma once
// A call made in a child process that runs short of something a test process has plenty of, and the text
// it answered: a real, lowered RLIMIT_NOFILE with exactly N descriptors free (as a client with many files
// open meets it), or a plain user's rights (tests run as root here, and root reads any folder).
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "core/file_leftovers.hpp"
#include "history/pending_records.hpp"
#include "support/child_answer.hpp"
#include "support/child_rights.hpp"

namespace calvisk::test {

// What a process has long set up before it runs short: the random source, the case tables.
inline std::function<bool()> warmed(std::function<bool()> limit) {
  return [limit = std::move(limit)] {
    (void)temp_random_part();
    (void)history_record_key("warm");
    return limit();
  };
}

inline std::string answer_with_free_descriptors(int count, const std::function<std::string()>& call) {
  return answer_in_child(warmed([count] { return leave_descriptors_free(count); }), call);
}

// The tree is given to the plain user first, so that only the modes the test sets stand in its way.
inline std::string answer_as_plain_user(const std::filesystem::path& tree, const std::function<std::string()>& call) {
  if (::geteuid() == 0) {
    if (::chown(tree.c_str(), kPlainUser, kPlainUser) != 0) return "child: cannot give the tree away";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
      if (::lchown(entry.path().c_str(), kPlainUser, kPlainUser) != 0) return "child: cannot give the tree away";
    }
  }
  return answer_in_child(warmed(become_plain_user), call);
}

}  // namespace calvisk::test
