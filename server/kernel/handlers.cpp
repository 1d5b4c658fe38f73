// Handlers of the dispatch table that the later parts of the kernel fill in: each is wired
// to its commands and roles already and answers nothing yet.
#include "server/kernel/worker.h"

namespace kv {


// clubs
void Tfun_worker::on_club_create(tag_iocp_node*) {}  // 300
void Tfun_worker::on_club_members(tag_iocp_node*) {}  // 301
void Tfun_worker::on_club_leave(tag_iocp_node*) {}  // 302
void Tfun_worker::on_club_update(tag_iocp_node*) {}  // 303
void Tfun_worker::on_club_delete(tag_iocp_node*) {}  // 306
void Tfun_worker::on_club_notice(tag_iocp_node*) {}  // 307
void Tfun_worker::on_club_member_list(tag_iocp_node*) {}  // 308
void Tfun_worker::on_club_join(tag_iocp_node*) {}  // 310

// contact groups
void Tfun_worker::on_group_member_add(tag_iocp_node*) {}  // 601
void Tfun_worker::on_group_member_remove(tag_iocp_node*) {}  // 602
void Tfun_worker::on_group_member_move(tag_iocp_node*) {}  // 603
void Tfun_worker::on_group_create(tag_iocp_node*) {}  // 604
void Tfun_worker::on_group_delete(tag_iocp_node*) {}  // 605
void Tfun_worker::on_group_rename(tag_iocp_node*) {}  // 606

// documents
void Tfun_worker::on_document_fetch(tag_iocp_node*) {}  // 1005
void Tfun_worker::on_document_store(tag_iocp_node*) {}  // 1006
void Tfun_worker::on_document_delete(tag_iocp_node*) {}  // 1007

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

// directory administration
void Tfun_worker::on_dept_order(tag_iocp_node*) {}  // 5001
void Tfun_worker::on_dept_create(tag_iocp_node*) {}  // 5003
void Tfun_worker::on_dept_delete(tag_iocp_node*) {}  // 5004
void Tfun_worker::on_dept_rename(tag_iocp_node*) {}  // 5005
void Tfun_worker::on_uid_by_account(tag_iocp_node*) {}  // 5006
void Tfun_worker::on_password_reset(tag_iocp_node*) {}  // 5008
void Tfun_worker::on_dept_nochat(tag_iocp_node*) {}  // 5009

// mobile devices
void Tfun_worker::on_device_register(tag_iocp_node*) {}  // 11000
void Tfun_worker::on_device_preview(tag_iocp_node*) {}  // 11001
void Tfun_worker::on_badge_reset(tag_iocp_node*) {}  // 11002
void Tfun_worker::send_monitor_status() {}

}  // namespace kv
