// The one row shape of the client's tables that map a number to its handler, with the index that
// finds a row by its number. A row says, in this order: the number, who may send it (or the step
// of the window procedure it runs in, where every sender is the program itself), the handler and
// what the row is for. The chat window's window procedure (client/conversation/chat) and the
// session's command table (client/session) are tables of these rows; the main window's hub rows
// (client/shell/main_window_hub.h) have the same four columns.
//
// A table names each number once: a second row for a number would never run, so the index stops
// the program at its first lookup when it meets one (a fault of the program, not of its input).
//
// Header only. Rows are constant data the table's owner keeps for the program's life; an index
// refers to them. An index is built once (a function-local static at its first lookup) and is only
// read afterwards, so any thread may read it.
#pragma once
#include <cstdint>

#include "framework/command_rows.h"

namespace kv {

template <typename Who, typename Handler>
struct tag_number_row {
  uint32_t number;
  Who who;
  Handler handler;
  const char* what;
};

// The index of a table of these rows: the servers' command index, keyed by the row's number.
template <typename Row>
using Tnumber_index = Tcommand_index<Row, &Row::number>;

}  // namespace kv
