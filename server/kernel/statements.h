// Statement helpers of the message, session and profile handlers that need more of a statement
// than Tfun_database gives: the number of rows a statement changed (so that a delete or an update
// that found nothing is told apart from one that did its work) and the key of an inserted row in
// one round trip. Both take a pooled connection through the database context (bounded wait) and
// give it back before returning.
//
// Free functions; thread-safe as the pool is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/kernel/database.h"

namespace kv {

// Rows changed by the statement; -1 when no connection came free or the statement failed.
int64_t db_exec_count(Tfun_database& db, const Tfun_database::Tbuilder& build);

// The key the insert gave its row (on the same connection); 0 when it failed.
uint64_t db_insert_row(Tfun_database& db, const Tfun_database::Tbuilder& build);

// A hexadecimal literal (X'..') of the bytes: binary values go into statements in this form, which
// stores them unchanged whatever the connection's character set.
std::string sql_hex(const void* data, size_t length);

// Decimal text of an unsigned value, quoted for a statement: '123'.
inline std::string sql_num(uint64_t v) { return "'" + std::to_string(v) + "'"; }

}  // namespace kv
