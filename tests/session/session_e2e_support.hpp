/*
 * Members are built in declaration order, each from the one before: the temporary home gives the
 * folders, the folders give protection its key folder, and the store takes the clock, which
 * defaults to the system clocks. The constructor records every store event and registers the one
 * user whose credentials sign_in sends through client_login.
 */
#pragma once
// A signed-in client against the loopback account service: temporary folders, a sealed key, a store
// whose events are recorded.
#include <filesystem>

#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "session/sign_in.hpp"
#include "session_test_support.hpp"
#include "support/account_service.hpp"

namespace calvisk::test {

class SignedInClient {
 public:
  explicit SignedInClient(const Clock& clock = system_clocks())
      : folders(home.folders()),
        protection(folders.key_folder()),
        store(clock) {
    store.set_event_sink(events.sink());
    service.add_user("alice", "pw-1", 1024);
  }

  // Holds pointers to the member folders and protection, so it is usable only while this client
  // lives.
  InstallationKeySource keys() { return {&folders, &protection}; }

  ClientLoginRequest login_request() const {
    ClientLoginRequest request;
    request.server_url = service.base_url();
    request.username = "alice";
    request.password = "pw-1";
    return request;
  }

  std::expected<nlohmann::json, std::string> sign_in() { return client_login(store, keys(), login_request()); }

  TempHome home;
  XdgFolders folders;
  KeyFileProtection protection;
  SessionStore store;
  RecordedEvents events;
  AccountService service;
};

}  // namespace calvisk::test
