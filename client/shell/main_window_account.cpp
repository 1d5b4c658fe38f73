// The account dialogs the main window opens: the sign-up dialog (its sign-up button), the
// password change (the password menu item and the information card) and the contact-group editor
// (new group, rename group), the club dialogs (search and joining, club details, members, the
// answer to a join request), the profile cards (at most one per user), and the handles its
// message rows forward the server's answers to.
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/changepassword_form.h"
#include "client/people/club_search_form.h"
#include "client/people/clubinfo_form.h"
#include "client/people/clubuser_form.h"
#include "client/people/groupedit_form.h"
#include "client/people/information_form.h"
#include "client/people/registry_form.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/skin/dialog_skin.h"
#include "client/transfer/edisk_form.h"

namespace kv {

void Tfrm_korvu_mainform::show_password_form() { show_changepassword_form(this); }

void Tfrm_korvu_mainform::show_signup_form() { show_registry_form(Handle(), this); }

void Tfrm_korvu_mainform::show_group_editor(uint32_t gid) {
  std::u16string name;
  uint32_t kind = 0;
  if (gid != 0 && g_directory != nullptr) {
    if (const tag_group_data* group = g_directory->groups.find_group(gid)) {
      name = group->gname;
      kind = group->gtype;
    }
  }
  show_groupedit_form(this, gid, kind, name);
}

void Tfrm_korvu_mainform::forward_group_reply(TMessage& m) {
  // 2156 and 2157: (ok, group id).
  static_assert(same_shape(KVM_GROUP_CREATED, KVM_GROUP_RENAMED));
  if (g_groupedit != nullptr) g_groupedit->on_server_reply(KVM_GROUP_CREATED.lparam(m), KVM_GROUP_CREATED.wparam(m));
}

HWND Tfrm_korvu_mainform::dialog_window(MainDialog which) { return account_dialog(which); }

HWND Tfrm_korvu_mainform::account_dialog(MainDialog which) {
  switch (which) {
    case MainDialog::kPasswordChange:
      return g_changepasswordform != nullptr ? g_changepasswordform->Handle() : 0;
    case MainDialog::kGroupEditor:
      return g_groupedit != nullptr ? g_groupedit->Handle() : 0;
    case MainDialog::kSignUp:
      return g_registryform != nullptr ? g_registryform->Handle() : 0;
    case MainDialog::kClubSearch:
      return g_findclubform != nullptr ? g_findclubform->Handle() : 0;
    case MainDialog::kClubInformation:
      return g_clubinfoform != nullptr ? g_clubinfoform->Handle() : 0;
    case MainDialog::kClubMembers:
      return g_clubuserform != nullptr ? g_clubuserform->Handle() : 0;
    case MainDialog::kCloudDisk:
      return g_frm_ediskform != nullptr ? g_frm_ediskform->Handle() : 0;
    default:
      return 0;
  }
}

HWND Tfrm_korvu_mainform::information_card_of(uint32_t uid) {
  if (g_vclcommon == nullptr) return 0;
  for (const tag_form_entry* e : g_vclcommon->get_form_list()) {
    if (e->kind != kFormKindInformation) continue;
    auto* card = dynamic_cast<Tfrm_informationform*>(e->form);
    if (card != nullptr && !card->closing_free() && card->get_user_id() == uid) return card->Handle();
  }
  return 0;
}

void Tfrm_korvu_mainform::show_information_form(uint32_t uid) {
  auto* card = create_form<Tfrm_informationform>(Handle());
  card->show_user(uid);
  centre_form(card, this);
  card->Show();
  card->BringToFront();
}

void Tfrm_korvu_mainform::show_club_search_form() { show_findclub_form(this); }

void Tfrm_korvu_mainform::show_club_information_form(uint32_t cid) { show_clubinfo_form(this, cid); }

void Tfrm_korvu_mainform::show_club_member_form(uint32_t cid) { show_clubuser_form(this, cid); }

void Tfrm_korvu_mainform::show_join_dialog(const tag_db_message& record) { show_joinclubverify_form(record); }

HWND Tfrm_korvu_mainform::club_dialog_for(MainDialog which, uint32_t cid) {
  if (which == MainDialog::kClubInformation && g_clubinfoform != nullptr && g_clubinfoform->get_club_id() == cid)
    return g_clubinfoform->Handle();
  if (which == MainDialog::kClubMembers && g_clubuserform != nullptr && g_clubuserform->club_id() == cid)
    return g_clubuserform->Handle();
  return 0;
}

void Tfrm_korvu_mainform::club_member_in(uint32_t cid, uint32_t uid) {
  if (Tfrm_joinclubverifyform* f = joinclubverify_form_awaiting(cid, uid)) f->member_in(cid, uid);
}

// The refusal goes to the dialog that asked: the verify dialog that let the user in, the club
// search he joined from, the member editor of the club while its change is in flight; without one
// the main window says it (an editor closed and opened again on the club sent nothing itself).
void Tfrm_korvu_mainform::row_club_refused(TMessage& m) {
  const std::unique_ptr<tag_club_refusal_fields> refusal = KVM_CLUB_REFUSED.take_wparam(m);
  if (!refusal || refusal->refused.empty()) return;
  const uint32_t cid = refusal->cid;
  if (refusal->command == kCmdClubJoin) {
    const uint32_t uid = refusal->refused.front().uid;
    if (Tfrm_joinclubverifyform* f = joinclubverify_form_awaiting(cid, uid)) return f->join_refused(*refusal);
    if (g_findclubform != nullptr && g_run_base != nullptr && uid == g_run_base->my_uid)
      return g_findclubform->join_refused(*refusal);
  } else if (g_clubuserform != nullptr && g_clubuserform->club_id() == cid && g_clubuserform->waiting()) {
    return g_clubuserform->members_refused(*refusal);
  }
  MessageBox(this, club_refusal_text(*refusal), QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

// ---- rows of the hub: account dialogs ----

void Tfrm_korvu_mainform::account_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(),
              {
                  {KVM_PASSWORD_RESULT, S::kA, &F::row_password_result, "password result to its form"},
                  {KVM_SIGNUP_ACCOUNT, S::kA, &F::row_signup_account, "sign-up: sign in with the new account"},
              });
}

void Tfrm_korvu_mainform::row_password_result(TMessage& m) {
  if (HWND h = dialog_window(MainDialog::kPasswordChange)) forward(h, m, TForward::kSend);
}

void Tfrm_korvu_mainform::row_signup_account(TMessage& m) {
  const char* account = KVM_SIGNUP_ACCOUNT.wparam(m);
  const char* password = KVM_SIGNUP_ACCOUNT.lparam(m);
  rve_account->Text = QString::fromUtf8(account != nullptr ? account : "");
  account_guard = 1;
  edt_password->Text = QString::fromUtf8(password != nullptr ? password : "");
  account_guard = 0;
  but_loginClick(but_login);
}

}  // namespace kv
