// The network controller with the real domain client, run through the real task service,
// inside the network lab: tests/lab/run.sh ostrel_domain <build> (see that scenario for how
// the client's default service address reaches the scripted domain service).
#include <gtest/gtest.h>

#include <cstdlib>

#include "ostrel_support.hpp"

namespace {

TEST(NetworkControllerInLab, DomainExpiryAndAddressesOfTheRealClientReachTheController) {
  if (qEnvironmentVariable("OSTREL_LAB_ROUTER") != QLatin1String("fake")) {
    GTEST_SKIP() << "runs inside the network lab: tests/lab/run.sh ostrel_domain <build>";
  }
  ipc::SetServiceSearchPath({BuildDirectory() + QStringLiteral("/lib/ostrel/services")});
  foundation::UserDefaults::Standard().setObject(QLatin1String(VeskOstrelNetworkController::kCustomerIdentifierKey),
                                                 QStringLiteral("lab-customer"));
  VeskOstrelNetworkController network;
  network.refresh();
  ASSERT_FALSE(network.canRefresh());
  ASSERT_TRUE(WaitFor([&] { return network.canRefresh() && !network.ostrelDomain().isEmpty(); }, 60000))
      << "status: " << network.status().toStdString();
  // Lines may still be on their way when the run's end is reported.
  WaitFor([&] { return network.interfaces().size() >= 2 && network.ostrelExpires().isValid(); }, 5000);

  EXPECT_EQ(network.ostrelDomain(), "c-lab-customer.ostrel.test");
  EXPECT_EQ(network.ostrelMessage(), "Welcome");
  EXPECT_EQ(network.ostrelExpires(), QDateTime::fromSecsSinceEpoch(1893456000, Qt::UTC));
  EXPECT_EQ(network.expiryRefreshDate(), network.ostrelExpires()) << "an expiry years ahead stays armed";
  EXPECT_TRUE(network.status().isEmpty()) << network.status().toStdString();
  QStringList addresses;
  for (const auto& entry : network.interfaces()) addresses.append(entry.address());
  EXPECT_EQ(addresses.count(QStringLiteral("192.168.77.10")), 1) << addresses.join(' ').toStdString();
  EXPECT_EQ(addresses.count(QStringLiteral("11.22.33.1")), 1) << addresses.join(' ').toStdString();
  for (const auto& entry : network.interfaces()) {
    if (entry.address() == QLatin1String("11.22.33.1")) {
      EXPECT_TRUE(entry.note().contains("Network Address Translation")) << entry.note().toStdString();
    }
  }
}

}  // namespace
