/*
 * Builds a read-only dialog that lists rights by group, with a mark beside each one. The
 * constructor makes the images and controls first, then sets the texts and fills the tree, which
 * depend on them; FormCreate later paints the legend from the same images. A language change sets
 * the texts and rebuilds the tree. Closing clears the global pointer at once and leaves the
 * freeing to the close action, so the next show_purview_form makes a fresh dialog.
 */
#include "client/shell/purview_form.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>

#include <cstdio>

#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/skinres.h"

namespace kv {

Tfrm_purviewform* g_purviewform = nullptr;

namespace {

// The three marks of the tree, 16 x 16: a group (a blue folder), a right missing (a grey cross),
// a right granted (a green tick).
QImage mark_image(int icon) {
  QImage image(16, 16, QImage::Format_ARGB32);
  // A new QImage has undefined pixels; the transparent fill also lets the row's background show
  // around the mark.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  switch (icon) {
    case Tfrm_purviewform::kIconGroup:
      p.setPen(QColor(40, 90, 160));
      p.setBrush(QColor(110, 160, 220));
      p.drawRect(QRectF(1.5, 4.5, 13, 9));
      p.drawRect(QRectF(1.5, 2.5, 5, 2));
      break;
    case Tfrm_purviewform::kIconMissing:
      p.setPen(QPen(QColor(150, 150, 150), 2));
      p.drawLine(QPointF(4, 4), QPointF(12, 12));
      p.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
    default:
      p.setPen(QPen(QColor(0, 140, 0), 2.5));
      p.drawLine(QPointF(3, 8.5), QPointF(6.5, 12));
      p.drawLine(QPointF(6.5, 12), QPointF(13, 4));
      break;
  }
  return image;
}

}  // namespace

Tfrm_purviewform::Tfrm_purviewform(const Trun_permission* rights) : TFormSkinParent(nullptr), rights_(rights) {
  // The pointer is kept, not the rights copied, so the object must outlive the dialog. If the
  // directory is missing as well, rights_ stays null and every right is marked missing.
  if (rights_ == nullptr && g_directory != nullptr) rights_ = &g_directory->permission;
  const int top = title_height;
  img_purviewlist = make_component<TImageList>("img_purviewlist", 16, 16);
  // The order must follow the Icon values, because these are used as indexes into the image list.
  for (int icon : {kIconGroup, kIconMissing, kIconGranted}) img_purviewlist->AddImage(mark_image(icon));
  tvw_purlist = make<TTreeView>("tvw_purlist");
  tvw_purlist->SetBounds(12, top + 10, kClientWidth - 24, kClientHeight - 96);
  tvw_purlist->setHeaderHidden(true);
  tvw_purlist->setRootIsDecorated(false);
  // The user cannot fold groups, so fill_tree has to expand them itself.
  tvw_purlist->setItemsExpandable(false);
  tvw_purlist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvw_purlist->setIndentation(23);
  tvw_purlist->setMouseTracking(true);  // hot tracking
  tvw_purlist->setIconSize(QSize(16, 16));
  tvw_purlist->setUniformRowHeights(true);
  const int legend = top + kClientHeight - 76;
  img_yes = make<TImage>("img_yes");
  img_yes->SetBounds(16, legend, 16, 16);
  lbl_yes = make<TLabel>("lbl_yes");
  lbl_yes->SetBounds(36, legend, 100, 16);
  img_no = make<TImage>("img_no");
  img_no->SetBounds(140, legend, 16, 16);
  lbl_no = make<TLabel>("lbl_no");
  lbl_no->SetBounds(160, legend, 100, 16);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 12 - 80, top + kClientHeight - 42, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_purviewform::but_okClick);
  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  apply_texts();
  skin_dialog(this, {but_ok});
  fill_tree();
}

Tfrm_purviewform::~Tfrm_purviewform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // The test matters when a new dialog was opened after this one closed but before it was freed:
  // the pointer then belongs to the new one and must stay.
  if (g_purviewform == this) g_purviewform = nullptr;
}

void Tfrm_purviewform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("purviewform_title");
  but_ok->setText(dialog_text("purviewform_but_ok"));
  lbl_yes->Caption = dialog_text("purviewform_lbl_yes");
  lbl_no->Caption = dialog_text("purviewform_lbl_no");
  layout_caption();
}

void Tfrm_purviewform::FormCreate(TObject*) {
  lbl_yes->Transparent = true;
  lbl_no->Transparent = true;
  // The legend's marks on the dialog's ground.
  const QColor ground = g_skinres != nullptr ? to_qcolor(g_skinres->get_color(std::string_view("color_background")))
                                             : palette().color(QPalette::Window);
  for (auto [image, icon] : {std::pair{img_yes, kIconGranted}, std::pair{img_no, kIconMissing}}) {
    // This format has no transparency, so the mark is blended onto the ground colour here.
    QImage mark(16, 16, QImage::Format_RGB32);
    mark.fill(ground);
    QPainter p(&mark);
    p.drawImage(0, 0, img_purviewlist->Image(icon));
    // Painting must end before the image is handed on.
    p.end();
    image->Picture.Assign(mark);
  }
  fix_dialog_frame(this);
}

void Tfrm_purviewform::fill_tree() {
  // Emptying the tree first lets the same method serve the first fill and later rebuilds.
  tvw_purlist->ItemsClear();
  for (const PurviewGroup& g : kPurviewGroups) {
    QTreeWidgetItem* group = tvw_purlist->ItemsAdd(nullptr, dialog_text(g.key));
    group->setIcon(0, QIcon(QPixmap::fromImage(img_purviewlist->Image(kIconGroup))));
    group->setSizeHint(0, QSize(0, 24));
    for (int right = g.first; right <= g.last; ++right) {
      char key[64];
      // Text keys count from 1 within each group: right 7, in the group 6 to 10, gets
      // "purviewform_purview_user_type3_2". The longest key takes 32 characters, well within the
      // buffer.
      std::snprintf(key, sizeof key, "%s_%d", g.key, right - g.first + 1);
      QTreeWidgetItem* child = tvw_purlist->ItemsAdd(group, dialog_text(key));
      // Rights are asked for only while filling, so a later change shows after the next rebuild.
      const bool granted = rights_ != nullptr && rights_->has(right);
      // The icon number is stored with the row, so its state can be read without comparing
      // pictures.
      child->setData(0, Qt::UserRole, granted ? kIconGranted : kIconMissing);
      child->setIcon(0, QIcon(QPixmap::fromImage(img_purviewlist->Image(granted ? kIconGranted : kIconMissing))));
      child->setSizeHint(0, QSize(0, 24));
    }
  }
  tvw_purlist->verticalScrollBar()->setValue(0);
  tvw_purlist->expandAll();
}

void Tfrm_purviewform::but_okClick(TObject*) { Close(); }

void Tfrm_purviewform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode == VK_ESCAPE) {
    Handled = true;
    Close();
  } else if (Msg.CharCode == VK_F1) {
    // F1 is marked as handled but does nothing here.
    Handled = true;
  }
}

void Tfrm_purviewform::FormClose(TObject*, TCloseAction& Action) {
  // The destructor repeats this and the pointer test, which covers a dialog deleted without being
  // closed.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  Hide();
  if (g_purviewform == this) g_purviewform = nullptr;
  Action = caFree;
}

void Tfrm_purviewform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) {
    apply_texts();
    fill_tree();
  }
  // The base class gets every message, including the language change handled above.
  TFormSkinParent::WndProc(Message);
}

Tfrm_purviewform* show_purview_form() {
  if (g_purviewform == nullptr) {
    g_purviewform = create_form<Tfrm_purviewform>();
    // Only a new dialog is centred, so an open one stays where the user moved it.
    centre_form(g_purviewform, nullptr);
  }
  g_purviewform->Show();
  g_purviewform->BringToFront();
  return g_purviewform;
}

}  // namespace kv
