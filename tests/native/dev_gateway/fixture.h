// The development gateway with its demo data on a clock the test moves, and the two seeded accounts
// signed in through it (in process).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "clients.h"
#include "dev_gateway/auth.h"
#include "dev_gateway/gateway.h"

namespace kivra::test {

inline constexpr dev_gateway::Millis kStartMillis = 1'800'000'000'000;

class SeededGateway : public ::testing::Test {
 protected:
  explicit SeededGateway(std::chrono::milliseconds ping_interval = std::chrono::seconds(20))
      : gateway_(options(clock_, ping_interval)) {}

  void SetUp() override {
    ASSERT_EQ(demo_.sign_in(seed().demo.email, seed().demo.password).status, 200u);
    ASSERT_EQ(maria_.sign_in(seed().second.email, seed().second.password).status, 200u);
  }

  static dev_gateway::DevGatewayOptions options(std::atomic<dev_gateway::Millis>& clock,
                                                std::chrono::milliseconds ping_interval) {
    dev_gateway::DevGatewayOptions options;
    options.ping_interval = ping_interval;
    options.service.clock = [&clock] { return clock.load(); };
    // Tokens outlive the hours some tests move the clock on; the expiry tests move it by this much.
    options.service.access_lifetime = std::chrono::hours(48);
    options.service.video_processing = std::chrono::milliseconds(1000);
    options.reply_delay = std::chrono::milliseconds(50);
    return options;
  }

  [[nodiscard]] const dev_gateway::SeedSummary& seed() const { return gateway_.seed(); }
  // Gives a seeded account whose password is not shown a known one.
  void set_password(std::string_view account_id, std::string_view password) {
    gateway_.service().with_store([&](dev_gateway::Store& store) {
      dev_gateway::Account& account = *store.account(account_id);
      account.password_hash = dev_gateway::password_hash(account.salt, password);
      return 0;
    });
  }
  void advance(std::chrono::milliseconds by) { clock_ += by.count(); }

  std::atomic<dev_gateway::Millis> clock_{kStartMillis};
  dev_gateway::DevGateway gateway_;
  Client demo_{gateway_};
  Client maria_{gateway_};
};

}  // namespace kivra::test
