// Tests only: certificates and keys made by the openssl command-line tool in a scratch folder
// of a fresh VEMTO_ROOT, installed into its system stores with or without their private keys.
// Independent of the platform's own encoders, so a fault there is not mirrored here.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/code_signing.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"
#include "platform/windows.h"

namespace vemto_test {

class OpensslCerts {
 public:
  OpensslCerts() : dir_(root_.path() + "/scratch") {
    if (std::system(("mkdir -p '" + dir_ + "'").c_str()) != 0) throw std::runtime_error("scratch folder");
  }

  // The -newkey argument of the keys made from now on.
  std::string keyType = "rsa:2048";
  static constexpr const char* kEcKeys = "ec -pkeyopt ec_paramgen_curve:prime256v1";

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs a shell command in the scratch folder; true on exit status 0.
  bool Run(const std::string& command) const {
    return std::system(("cd '" + dir_ + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

  // A self-signed CA: <name>.pem and <name>.key. printable: its name's values are encoded as
  // PrintableString where they can be, as the platform's name encoder does; else as UTF8String
  // (the tool's default), which an issuer text re-encoded by the platform does not equal.
  void MakeCa(const std::string& name, const std::string& subject, bool printable = true) const {
    std::ofstream(Path(name + ".cnf")) << "[req]\ndistinguished_name=dn\nstring_mask="
                                       << (printable ? "default" : "utf8only") << "\n[dn]\n";
    ASSERT_TRUE(Run("openssl req -config " + name + ".cnf -x509 -newkey " + keyType + " -nodes -keyout " + name +
                    ".key -out " + name + ".pem -days 30 -addext basicConstraints=critical,CA:TRUE -subj '" +
                    subject + "'"));
  }

  // A certificate issued by the CA (or self-signed when ca is empty), with the serial (hex),
  // a validity of `days` from now (-1: expired yesterday) and the alternative names ("DNS:a,
  // IP:1.2.3.4"; none when empty): <name>.pem and <name>.key.
  void MakeCert(const std::string& name, const std::string& subject, const std::string& ca, const std::string& serial,
                int days = 30, const std::string& altNames = "") const {
    std::string ext;
    if (!altNames.empty()) {
      std::ofstream(Path(name + ".ext")) << "subjectAltName=" << altNames << "\n";
      ext = " -extfile " + name + ".ext";
    }
    ASSERT_TRUE(Run("openssl req -new -newkey " + keyType + " -nodes -keyout " + name + ".key -out " + name +
                    ".csr -subj '" + subject + "'"));
    const std::string issuer = ca.empty() ? " -signkey " + name + ".key" : " -CA " + ca + ".pem -CAkey " + ca + ".key";
    ASSERT_TRUE(Run("openssl x509 -req -in " + name + ".csr" + issuer + " -set_serial 0x" + serial + " -days " +
                    std::to_string(days) + ext + " -out " + name + ".pem"));
  }

  // Into a system store with its key (legacy: held by a CryptoAPI provider, else by CNG).
  void InstallWithKey(const std::string& name, const std::u16string& store, bool legacy = false,
                      DWORD location = CERT_SYSTEM_STORE_LOCAL_MACHINE) const {
    const std::string error =
        vemto_platform::InstallPrivateKey(location, store, Path(name + ".pem"), Path(name + ".key"), legacy);
    ASSERT_EQ("", error);
  }
  // Into a system store without its key.
  void Install(const std::string& name, const std::u16string& store,
               DWORD location = CERT_SYSTEM_STORE_LOCAL_MACHINE) const {
    ASSERT_EQ("", vemto_platform::InstallCertificate(location, store, Path(name + ".pem")));
  }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  vemto_platform::TestRoot root_;
  std::string dir_;
};

}  // namespace vemto_test
