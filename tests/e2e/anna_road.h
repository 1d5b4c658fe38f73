// A road-test fixture: the stack of scripts/stack up with its demo accounts, and a way to start a
// client as Anna (uid 1, creator of the Lunch club) and sign her in with the contact groups' tab
// shown. One thread (the test's).
#pragma once
#include <gtest/gtest.h>

#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {

class AnnaRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(stack_.up());
    ASSERT_GE(stack_.accounts().size(), 1u);
    ASSERT_EQ(stack_.accounts()[0].first, "anna");
  }
  // Starts Anna's client and signs her in.
  void sign_in_anna(Client& c) {
    // The group tab shown.
    ASSERT_TRUE(write_user_options(c, 1, "[capture]\r\nckb_commonlist=1\r\n"));
    ASSERT_TRUE(c->start()) << c->errors().toStdString();
    ASSERT_TRUE(sign_in(c, QString::fromStdString(stack_.accounts()[0].first),
                        QString::fromStdString(stack_.accounts()[0].second)))
        << c->fact(kMain, QStringLiteral("remark")).toString().toStdString() << "\n"
        << windows_on_show(c) << c->errors().toStdString();
  }
  kvstack::Stack stack_;
};

}  // namespace kv
