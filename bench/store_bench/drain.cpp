// Draining stored messages after attaching, end to end on loopback: a kernel with a private
// database, a sender that leaves its messages (1,000 in the measuring run) for an absent user, and
// that user's client which attaches, asks for its stored messages and stores each in its local
// store.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "client/session/login_password.h"
#include "client/session/msg_transceiver.h"
#include "client/session/tests/msg_test_support.h"
#include "client/session/tests/session_test_support.h"
#include "client/store/imdb.h"
#include "server/kernel/tests/road_harness.h"

namespace {

struct Client {
  sesstest::ClientContext ctx;
  msgtest::Recorder window;
  kv::Tdbx_imdb store;
  std::unique_ptr<kv::Tfun_message_transceiver> transceiver;
  ~Client() {
    ctx.net->close();
    transceiver.reset();
  }
};

std::unique_ptr<Client> attach(roadtest::Road& road, uint32_t uid) {
  auto c = std::make_unique<Client>();
  c->ctx.set_server("127.0.0.1", road.port());
  c->ctx.base->my_uid = uid;
  c->ctx.base->kernelport = static_cast<uint32_t>(road.port());
  kv::set_login_password(c->ctx.base.get(), u"secret");
  c->ctx.net->set_account("user" + std::to_string(uid));
  c->store.open_utf8(c->ctx.dir.path() + "/msg.db");
  c->transceiver = std::make_unique<kv::Tfun_message_transceiver>(c->window.handle(), c->ctx.protocol.get(), &c->store);
  c->ctx.net->set_redirect();
  if (!kv_test::pump_until([&] { return c->ctx.net->state() == kv::kNetAttached; }, 3000)) return nullptr;
  return c;
}

}  // namespace

// Milliseconds from the first request (25) to the last of `messages` messages handed to the
// window; -1 when no test database is configured ("skipped") or the run failed ("failed").
double drain_ms(int messages, std::string& state) {
  state = "skipped";
  if (!kvtest::db_env_present()) {
    std::fprintf(stderr, "drain: no database (source scripts/db; korvu_db_start DIR)\n");
    return -1;
  }
  state = "failed";
  kvtest::TestDatabase db;
  if (!db.ok()) return -1;
  roadtest::Road road(db);
  if (!road.ready()) return -1;
  road.add_user(1);
  road.add_user(2);
  msgtest::zlib();
  {
    auto a = attach(road, 1);
    if (!a) return -1;
    for (int i = 0; i < messages; ++i) {
      char time[32];
      std::snprintf(time, sizeof time, "2024-07-01 %02d:%02d:%02d", i / 3600, (i / 60) % 60, i % 60);
      auto rec = msgtest::record(0, 0, 1, 2, "stored message " + std::to_string(i), time);
      if (!a->transceiver->send_message(rec, "")) return -1;
    }
    // Every message stored by the kernel before the receiver comes.
    for (int i = 0; i < 1000 && road.count("select count(*) from t_immesser where rid=2") != std::to_string(messages);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto b = attach(road, 2);
  if (!b) return -1;
  auto t0 = std::chrono::steady_clock::now();
  b->ctx.protocol->send_ack(0);
  if (!b->window.wait_for(kv::KVM_MESSAGE_STORED, messages, 60000)) {
    std::fprintf(stderr, "drain: %zu of %d messages arrived\n", b->window.of(kv::KVM_MESSAGE_STORED).size(), messages);
    return -1;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Committed, not only written: another connection sees every one.
  kv::Tfun_sqlite3_db reader;
  reader.open((b->ctx.dir.path() + "/msg.db").c_str());
  if (reader.exec_scalar("select count(*) from immsg;") != messages) {
    std::fprintf(stderr, "drain: not every message was committed\n");
    return -1;
  }
  state = "ok";
  return ms;
}
