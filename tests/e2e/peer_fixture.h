// PeerFixture: the simulated peers of a daemon under test. One self-signed
// certificate serves the daemon and its peers (and the daemon trusts it for
// its own calls), a conductor and a packer agent listen on loopback, and the
// scratch directory has disks/ for the targets. Tests that drive whole
// migrations derive from it and add their own lines to PeerConfig().
//
// Header-only: only the tests that link the simulator include it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "net/selfsigned.h"
#include "sim/conductor.h"
#include "sim/packer.h"

namespace kestrova::e2e {

class PeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pem_ = tmp_ / "peers.pem";
    ASSERT_TRUE(net::WriteSelfSignedPem(pem_, cert_names_));
    std::filesystem::create_directories(disks());
    auto c = sim::Conductor::Start(pem_);
    ASSERT_TRUE(c) << c.error().text();
    conductor_ = std::move(*c);
    auto p = sim::PackerAgent::Start(pem_, pem_);
    ASSERT_TRUE(p) << p.error().text();
    packer_ = std::move(*p);
  }

  std::string disks() const { return tmp_ / "disks"; }

  // The daemon's configuration lines for these peers: the certificate, the
  // peers' ports and disks/ as its unmapped-device-dir.
  std::string PeerConfig() const {
    return fmt::format(
        "https-certificate = \"{0}\"\nca-certificate = \"{0}\"\n"
        "conductor-port = \"{1}\"\npacker-port = \"{2}\"\n"
        "unmapped-device-dir = \"{3}\"\n",
        pem_, conductor_->Port(), packer_->Port(), disks());
  }

  // The names the certificate carries; a fixture with more daemons on other
  // loopback addresses adds theirs before SetUp.
  std::vector<std::string> cert_names_ = {"127.0.0.1", "localhost"};
  TempDir tmp_;
  std::string pem_;
  std::unique_ptr<sim::Conductor> conductor_;
  std::unique_ptr<sim::PackerAgent> packer_;
};

}  // namespace kestrova::e2e
