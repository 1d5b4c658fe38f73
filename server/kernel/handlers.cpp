// Handlers of the dispatch table that the later parts of the kernel fill in: each is wired
// to its commands and roles already and answers nothing yet.
#include "server/kernel/worker.h"

namespace kv {


// monitor, notices, broadcasts
void Tfun_worker::on_monitor_attach(tag_iocp_node*) {}  // 4001
void Tfun_worker::on_monitor_text(tag_iocp_node*) {}  // 4009
void Tfun_worker::on_relay_to_list(tag_iocp_node*) {}  // 4002
void Tfun_worker::on_notice_to_list(tag_iocp_node*) {}  // 4008
void Tfun_worker::on_focus_text(tag_iocp_node*) {}  // 951
void Tfun_worker::on_multi_relay(tag_iocp_node*) {}  // 955
void Tfun_worker::on_relay_p2p_address(tag_iocp_node*) {}  // 2002
void Tfun_worker::on_broadcast(tag_iocp_node*) {}  // 2505, 2506, 2507, 4004, 4005, 4006

// satellites and reload
void Tfun_worker::on_gate_attach(tag_iocp_node*) {}  // 6501
void Tfun_worker::on_drive_attach(tag_iocp_node*) {}  // 6601
void Tfun_worker::on_link_attach(tag_iocp_node*) {}  // 6701
void Tfun_worker::on_reload(tag_iocp_node*) {}  // 4003

// mobile devices
void Tfun_worker::on_device_register(tag_iocp_node*) {}  // 11000
void Tfun_worker::on_device_preview(tag_iocp_node*) {}  // 11001
void Tfun_worker::on_badge_reset(tag_iocp_node*) {}  // 11002
void Tfun_worker::send_monitor_status() {}

}  // namespace kv
