// A server's command rows: every row is found by its number, a number no row names finds none,
// and a table that gives one number twice stops the process when its index is built.
#include "framework/command_rows.h"

#include <gtest/gtest.h>

namespace {

struct Server {
  int last = 0;
  void on_one() { last = 1; }
  void on_two() { last = 2; }
};
using Row = kv::tag_command_row<void (Server::*)()>;

TEST(CommandRows, EachRowByItsNumberAndNoneForOthers) {
  const std::vector<Row> rows = {
      {12, &Server::on_one, "any connection", "one"},
      {1009, &Server::on_two, "any connection", "two"},
  };
  const kv::Tcommand_index<Row> index(rows);
  const struct {
    const char* what;
    uint32_t command;
    int reached;  // the handler's mark; 0: no row
  } cases[] = {
      {"the first row", 12, 1},
      {"the last row", 1009, 2},
      {"a number between them", 13, 0},
      {"zero", 0, 0},
      {"the largest number", 0xFFFFFFFFu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server;
    const Row* row = index.find(c.command);
    ASSERT_EQ(row != nullptr, c.reached != 0);
    if (!row) continue;
    EXPECT_EQ(row->command, c.command);
    (server.*(row->handler))();
    EXPECT_EQ(server.last, c.reached);
  }
}

TEST(CommandRowsDeathTest, ANumberGivenTwiceStopsTheProcess) {
  const std::vector<Row> rows = {
      {12, &Server::on_one, "any connection", "one"},
      {12, &Server::on_two, "any connection", "the same number again"},
  };
  EXPECT_DEATH({ kv::Tcommand_index<Row> index(rows); }, "command 12 has two rows");
}

}  // namespace
