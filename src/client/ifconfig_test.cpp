#include "client/ifconfig.h"

#include <gtest/gtest.h>

#include "os/testing/fake_shell.h"

namespace kavo::client {
namespace {

using Call = os::FakeShellRunner::Call;
using namespace std::chrono_literals;

// A clock whose waits return at once and add up, so retry timing is checked without waiting.
class SleepRecorder final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(slept); }
  bool sleepFor(Duration d, std::stop_token) override {
    slept += d;
    return true;
  }
  Duration slept{};
};

InterfaceSetup setup(std::string name = "SolvaneVPN") {
  return {name, *net::Addr::parse("10.77.0.5"), *net::Prefix::parse("10.77.0.5/16"), 1380};
}

const Call kNetshAddress{"netsh",
                         {"interface", "ipv4", "set", "address", "name=SolvaneVPN", "source=static",
                          "address=10.77.0.5", "mask=255.255.0.0", "gateway=none"}};
const Call kNetshMtu{"netsh",
                     {"interface", "ipv4", "set", "subinterface", "SolvaneVPN", "mtu=1380", "store=active"}};
const Call kNetshDelete{"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Solvane VPN"}};
const Call kNetshAdd{"netsh",
                     {"advfirewall", "firewall", "add", "rule", "name=Solvane VPN", "dir=in", "action=allow",
                      "protocol=any", "remoteip=10.77.0.5/16", "profile=any"}};
const Call kNetshBroadcast{"netsh",
                           {"interface", "ipv4", "set", "route", "prefix=255.255.255.255/32",
                            "interface=SolvaneVPN", "nexthop=0.0.0.0", "metric=0", "store=active"}};

TEST(MaskString, PrefixLengths) {
  struct Case {
    int bits;
    const char* want;
  } cases[] = {{0, "0.0.0.0"},        {1, "128.0.0.0"},        {10, "255.192.0.0"},
               {24, "255.255.255.0"}, {31, "255.255.255.254"}, {32, "255.255.255.255"}};
  for (const auto& c : cases) EXPECT_EQ(maskString(c.bits), c.want) << c.bits;
}

TEST(ConfigureInterfaceNetsh, RunsTheStepsInOrder) {
  os::FakeShellRunner shell;
  SleepRecorder clock;
  ASSERT_TRUE(configureInterface(shell, setup(), IfconfigForm::netsh, clock));
  EXPECT_EQ(shell.calls(),
            (std::vector<Call>{kNetshAddress, kNetshMtu, kNetshDelete, kNetshAdd, kNetshBroadcast}));
  EXPECT_EQ(clock.slept, 0ms);
}

TEST(ConfigureInterfaceNetsh, AddressRetries) {
  struct Case {
    const char* name;
    int failures;
    bool succeeds;
    Clock::Duration waited;
  } cases[] = {
      {"nine failures then success", 9, true, 4500ms},
      {"ten failures", 10, false, 5000ms},
  };
  for (const auto& c : cases) {
    os::FakeShellRunner shell;
    SleepRecorder clock;
    for (int i = 1; i <= c.failures; ++i)
      shell.queue(os::FakeShellRunner::exited(1, fmt::format("  intento {}\r\n", i)));
    auto r = configureInterface(shell, setup(), IfconfigForm::netsh, clock);
    EXPECT_EQ(clock.slept, c.waited) << c.name;
    auto calls = shell.calls();
    if (c.succeeds) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      ASSERT_EQ(calls.size(), size_t(c.failures) + 5) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "netsh: código de salida 1: intento 10") << c.name;
      ASSERT_EQ(calls.size(), 10u) << c.name;  // nothing after the address step
    }
    for (int i = 0; i < std::min(c.failures, 10); ++i) EXPECT_EQ(calls[i], kNetshAddress) << c.name;
  }
}

TEST(ConfigureInterfaceNetsh, FailuresOfLaterSteps) {
  struct Case {
    const char* name;
    std::function<os::FakeShellRunner::Answer(const Call&)> answer;
    const char* wantError;  // nullptr: success
  } cases[] = {
      {"mtu, rule removal and broadcast route fail silently",
       [](const Call& c) {
         if (c == kNetshMtu || c == kNetshDelete || c == kNetshBroadcast)
           return os::FakeShellRunner::exited(1, "No se encontró la regla");
         return os::FakeShellRunner::Answer(std::string("Aceptar"));
       },
       nullptr},
      {"rule addition fails",
       [](const Call& c) {
         if (c == kNetshAdd) return os::FakeShellRunner::exited(1, "\n Acceso denegado. \n");
         return os::FakeShellRunner::Answer(std::string());
       },
       "cortafuegos: código de salida 1: Acceso denegado."},
      {"netsh missing", [](const Call& c) { return os::FakeShellRunner::notStarted(c.program); },
       "netsh: no se pudo iniciar \"netsh\": no se encuentra en la ruta de ejecutables: "},
  };
  for (const auto& c : cases) {
    os::FakeShellRunner shell;
    shell.setDefault(c.answer);
    SleepRecorder clock;
    auto r = configureInterface(shell, setup(), IfconfigForm::netsh, clock);
    if (!c.wantError) {
      EXPECT_TRUE(r) << c.name;
      EXPECT_EQ(shell.calls().size(), 5u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.wantError) << c.name;
    }
  }
}

TEST(ConfigureInterfaceNetsh, NameWithBlanksStaysOneArgument) {
  os::FakeShellRunner shell;
  SleepRecorder clock;
  ASSERT_TRUE(configureInterface(shell, setup("Mi red"), IfconfigForm::netsh, clock));
  auto calls = shell.calls();
  EXPECT_EQ(calls[0].args[4], "name=Mi red");
  EXPECT_EQ(calls[1].args[4], "Mi red");
  EXPECT_EQ(calls[4].args[5], "interface=Mi red");
}

TEST(ConfigureInterfaceIp, ReplacesAddressThenBringsLinkUp) {
  os::FakeShellRunner shell;
  SleepRecorder clock;
  ASSERT_TRUE(configureInterface(shell, setup("kavo0"), IfconfigForm::ip, clock));
  EXPECT_EQ(shell.calls(),
            (std::vector<Call>{
                {"ip", {"addr", "replace", "10.77.0.5/16", "broadcast", "10.77.255.255", "dev", "kavo0"}},
                {"ip", {"link", "set", "dev", "kavo0", "mtu", "1380", "up"}}}));
}

TEST(ConfigureInterfaceIp, NoBroadcastAddressForAPrefixWithoutOne) {
  os::FakeShellRunner shell;
  SleepRecorder clock;
  InterfaceSetup s{"kavo0", *net::Addr::parse("10.77.0.5"), *net::Prefix::parse("10.77.0.4/31"), 1380};
  ASSERT_TRUE(configureInterface(shell, s, IfconfigForm::ip, clock));
  EXPECT_EQ(shell.calls().at(0), (Call{"ip", {"addr", "replace", "10.77.0.5/31", "dev", "kavo0"}}));
}

TEST(ConfigureInterfaceIp, LinkUpFailureIsReported) {
  os::FakeShellRunner shell;
  SleepRecorder clock;
  shell.queue(std::string());
  shell.queue(os::FakeShellRunner::exited(2, "RTNETLINK answers: Operation not permitted\n"));
  auto r = configureInterface(shell, setup("kavo0"), IfconfigForm::ip, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ip: código de salida 2: RTNETLINK answers: Operation not permitted");
}

TEST(ConfigureInterface, RefusesIpv6BeforeRunningAnything) {
  os::FakeShellRunner shell;
  SleepRecorder clock;
  InterfaceSetup s{"kavo0", *net::Addr::parse("fd00::5"), *net::Prefix::parse("fd00::/64"), 1380};
  for (auto form : {IfconfigForm::netsh, IfconfigForm::ip}) {
    EXPECT_FALSE(configureInterface(shell, s, form, clock));
  }
  EXPECT_TRUE(shell.calls().empty());
}

}  // namespace
}  // namespace kavo::client
