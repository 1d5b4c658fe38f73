// The handlers of the protocol object's command table and the parsers of its download kinds, one
// shape each (see ptl_protocol.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "client/session/ptl_protocol.h"

namespace kv {

// ---- sign-in ----
void on_login_reply(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);   // 12
void on_attach_reply(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);  // 13
// The kernel's push-out notice (a 12 on the attached kernel connection: a newer sign-in of the
// same kind took the session over): whether the packet is that notice for the signed-in user, and
// its handler, which tells the main window the sign-in was refused for reason 1.
bool is_push_out_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);
void on_push_out_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);
// Builds and sends the 344-byte login request; the byte count sent (0 when nothing went out).
uint32_t send_login_request(Tptl_protocol* protocol, std::string_view account, std::string_view password_digest,
                            std::string_view address, uint32_t port);
// 1 when it reported something (2170 sent or 2132 posted with reason 10) and the reply must not be
// handled further; 0 to accept. local_version: "major.minor" of the running client.
int check_client_version(Tptl_protocol* protocol, const std::string& server_version, const std::string& update_text,
                         const std::string& local_version);

// ---- the sign-in chain of the list downloads ----
// The rights text of the login reply, applied once to the directory's permission set (and the
// department counts redone) when both exist; called by the login reply, before every list parser
// and before the client goes online, so the rights hold before anything is counted or shown.
void apply_login_rights(Tptl_protocol* protocol);
void queue_club_list(Tptl_protocol* protocol);
void switch_to_kernel(Tptl_protocol* protocol);
void post_online(Tptl_protocol* protocol);
void queue_groups(Tptl_protocol* protocol);

// ---- relay ----
void on_cmd_relay(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);  // 27: post 2078

// ---- presence, profile and directory changes ----
void recv_user_state_change(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);    // 14
void on_cmd_user_status(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 16
void on_cmd_password_result(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);    // 17
void on_cmd_profile(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);            // 20
void on_cmd_profile_result(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);     // 22
void on_cmd_user_info(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);          // 23
void on_cmd_own_photo_checked(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);  // 29
void on_cmd_photo_checked(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);      // 31
void on_cmd_peer_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 33
void on_cmd_photo_list(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 37
void on_cmd_user_record(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 1013
void on_cmd_permissions(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 4002
void on_cmd_user_texts(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 4004
void on_cmd_dept_change(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 4005
void on_cmd_user_added(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 4006
void on_cmd_org_order(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);          // 4007
void on_cmd_own_rights(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 4008
void on_cmd_user_moved(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 4010

// ---- messages and objects ----
void on_cmd_chat_message(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);  // 26, 1002
void on_cmd_object_done(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);   // 32

// ---- peer network details and cloud-disk notices (main window callbacks) ----
void on_cmd_query_netinfo(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 34
void on_cmd_netinfo_reply(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 35
void on_cmd_edisk_file_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);    // 2505
void on_cmd_edisk_share_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);   // 2506
void on_cmd_edisk_rename_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);  // 2507

// ---- clubs and contact groups ----
void on_cmd_club_created(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 300
void on_cmd_club_member_removed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);  // 302
void on_cmd_club_info_changed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);    // 303
void on_cmd_club_left(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);            // 306
void on_cmd_club_text(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);            // 307
void on_cmd_club_members(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 308
void on_cmd_club_details(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 309
void on_cmd_club_joined(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);          // 310
void on_cmd_club_refused(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);         // 311
void on_cmd_group_member_added(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);   // 601
void on_cmd_group_member_removed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length); // 602
void on_cmd_group_member_moved(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);   // 603
void on_cmd_group_created(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 604
void on_cmd_group_deleted(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 605
void on_cmd_group_renamed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 606

// ---- adverts (main window callbacks) ----
void on_cmd_ad_focus(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);     // 952
void on_cmd_ad_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);    // 954
void on_cmd_ad_settings(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);  // 955

// ---- file notices and transfer signals ----
void on_cmd_document(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);          // 1006
void on_cmd_file_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);       // 1007
void on_cmd_server_values(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);     // 1008
void on_cmd_file_offer(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);        // 2002
void on_cmd_offer_answer(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);      // 2011
void on_cmd_offer_cancelled(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);   // 2012
void on_cmd_offer_finished(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);    // 2013
void on_cmd_lane_refusal(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);      // 2014

// ---- parsers of the list downloads ----
void on_work_organisation(Tptl_protocol* protocol, Tmem_download* item);  // 8
void on_work_presence(Tptl_protocol* protocol, Tmem_download* item);      // 9
void on_work_user_texts(Tptl_protocol* protocol, Tmem_download* item);    // 10
void on_work_clubs(Tptl_protocol* protocol, Tmem_download* item);         // 11
void on_work_org_order(Tptl_protocol* protocol, Tmem_download* item);     // 12
void on_work_club_search(Tptl_protocol* protocol, Tmem_download* item);   // 17
void on_work_groups(Tptl_protocol* protocol, Tmem_download* item);        // 22

}  // namespace kv
