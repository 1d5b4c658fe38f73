// The main window's part in the rich-text controls: the pictures received in messages (one
// registry, recv_objects, which sign-out and closing clear), the favourite emoticons the edit
// menu adds, the no-emoticon switch of its menu, and the quick-reply dialog of the tools menu.
#include "client/conversation/chat/fast_reply_form.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/shell/fastreply_pool.h"
#include "client/shell/main_window.h"
#include "client/skin/edit_menu.h"

namespace kv {

void Tfrm_korvu_mainform::clear_recv_objects() { recv_objects.clear_recv_objects(); }

bool Tfrm_korvu_mainform::add_recv_object(std::unique_ptr<tag_recv_object_node> node) {
  return recv_objects.add_recv_object(std::move(node));
}

const tag_recv_object_node* Tfrm_korvu_mainform::find_recv_object(uint32_t tag) {
  return recv_objects.find_recv_object(tag);
}

uint32_t Tfrm_korvu_mainform::next_recv_number() { return recv_objects.next_recv_number(); }

void Tfrm_korvu_mainform::add_favorite_emoticon(const std::u16string& file) {
  if (edit_menu) edit_menu->add_favorite_emoticon(file);
}

void Tfrm_korvu_mainform::mmu_noemotionClick(TObject*) {
  if (g_run_base == nullptr) return;
  g_run_base->no_emotion = !g_run_base->no_emotion;
  // The item is ticked while emoticons are shown as pictures.
  mmu_noemotion->Checked = !g_run_base->no_emotion;
  if (g_optiondata != nullptr) g_optiondata->write_bool("normal", "ckb_autoemotion", !g_run_base->no_emotion);
}

// The quick-reply dialog: one at a time; a second click brings it forward.
void Tfrm_korvu_mainform::mmu_fastreplyClick(TObject*) { show_fast_reply_form(); }

void Tfrm_korvu_mainform::show_fast_reply_form() {
  if (g_fastreform != nullptr) {
    g_fastreform->BringToFront();
    return;
  }
  g_fastreform = create_form<Tfrm_fastreform>(Handle());
  g_fastreform->Show();
}

// The quick-reply menu made anew from the user's "fastreply" folder.
void Tfrm_korvu_mainform::load_fast_replies() {
  fastreply_pool.reset();
  fastreply_pool = std::make_unique<Tgui_fastreply_pool_menu>(ppm_fastreply, Handle());
  if (g_run_base != nullptr && !g_run_base->get_user_dir(false).empty())
    fastreply_pool->scan_folder(g_run_base->get_user_dir(true) + "fastreply");
}

}  // namespace kv
