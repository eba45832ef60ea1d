/*
 * Checks the host facts first on the real machine, through the object the factory returns, and
 * then through a subclass whose query overrides can be made to fail or to give a fixed domain.
 * Flipping a switch between calls shows what a getter returns after a failed query: the last value
 * obtained, or an empty string if there was none. Real names differ between machines, so they are
 * compared with one another.
 */
#include "host/posix/posix_system_information.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Real host facts, with switches that make the system queries fail.
class ScriptedSystemInformation : public PosixSystemInformation {
 public:
  bool fail = false;
  const char* domain = nullptr;  // null: ask the system

 protected:
  bool QueryHostName(std::string& out) override {
    // While fail is set the && stops before the base query, so out stays untouched.
    return !fail && PosixSystemInformation::QueryHostName(out);
  }
  bool QueryAdapterName(std::string& out) override {
    return !fail && PosixSystemInformation::QueryAdapterName(out);
  }
  bool QueryAccountName(std::string& out) override {
    return !fail && PosixSystemInformation::QueryAccountName(out);
  }
  bool QueryDomainName(std::string& out) override {
    if (fail) return false;
    if (domain == nullptr) return PosixSystemInformation::QueryDomainName(out);
    out = domain;
    return true;
  }
};

TEST(SystemInformationTest, ReportsThisHostsFacts) {
  const auto info = CreateSystemInformation();
  ASSERT_NE(info, nullptr);
  const std::string host = info->GetHostName();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(info->GetHostName(), host);

  const std::string account = info->GetAccountName();
  EXPECT_FALSE(account.empty());
  EXPECT_EQ(info->GetAccountName(), account);

  // A machine may have no interface but the loopback, and no domain.
  const std::string adapter = info->GetAdapterName();
  EXPECT_NE(adapter, "lo");
  const std::string at_domain = info->GetAccountAtDomain();
  if (!at_domain.empty()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(at_domain.rfind(account + "@", 0), 0u) << at_domain;
    EXPECT_GT(at_domain.size(), account.size() + 1) << at_domain;
  }
}

TEST(SystemInformationTest, AccountAtDomainFetchesTheAccountWhenNotAskedBefore) {
  ScriptedSystemInformation info;
  info.domain = "WORKGROUP";
  const std::string at_domain = info.GetAccountAtDomain();
  // A second object supplies the expected account, so nothing asks the first one for it
  // beforehand.
  ScriptedSystemInformation other;
  EXPECT_EQ(at_domain, other.GetAccountName() + "@WORKGROUP");
}

TEST(SystemInformationTest, FailedQueriesKeepTheLastValue) {
  ScriptedSystemInformation info;
  info.domain = "corp.example";
  // Failing before the first success means there is no earlier value to fall back on.
  info.fail = true;
  EXPECT_EQ(info.GetHostName(), "");
  EXPECT_EQ(info.GetAdapterName(), "");
  EXPECT_EQ(info.GetAccountName(), "");
  EXPECT_EQ(info.GetAccountAtDomain(), "");

  info.fail = false;
  const std::string host = info.GetHostName();
  const std::string adapter = info.GetAdapterName();
  const std::string account = info.GetAccountName();
  const std::string at_domain = info.GetAccountAtDomain();
  ASSERT_EQ(at_domain, account + "@corp.example");

  info.fail = true;
  EXPECT_EQ(info.GetHostName(), host);
  EXPECT_EQ(info.GetAdapterName(), adapter);
  EXPECT_EQ(info.GetAccountName(), account);
  EXPECT_EQ(info.GetAccountAtDomain(), at_domain);
}

}  // namespace
