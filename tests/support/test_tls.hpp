#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1, 127.0.0.2 and localhost,
// made with OpenSSL when constructed, in a fresh private folder that is removed again on destruction.
#include <filesystem>

namespace calvisk::test {

class TestCertificates {
 public:
  TestCertificates();  // throws std::runtime_error if OpenSSL fails
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }      // PEM, the CA to trust
  const std::filesystem::path& cert_file() const { return cert_file_; }  // PEM, the server's chain
  const std::filesystem::path& key_file() const { return key_file_; }    // PEM, the server's key

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
};

// A fresh private folder under $TMPDIR (or /tmp); the caller removes it.
std::filesystem::path make_temp_folder(const char* prefix);

}  // namespace calvisk::test
