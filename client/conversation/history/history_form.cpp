/*
 * Runs the window in which stored conversations, notices and file entries are browsed, exported
 * and deleted. A change of the tree's current node reaches node_selected, which picks a scope and
 * calls load_messages or load_files; these count the rows, set the pager and let show_page draw
 * one page into the view or the list. Paging requests come back through WndProc to go_page.
 * Pictures and clips start as placeholders, which place_object fills in by number once their
 * package is unpacked. Store access runs inside guarded, and clear_view has to come before the
 * view is refilled, since clip pointers and style numbers belong to the old content.
 */
#include "client/conversation/history/history_form.h"

#include <QFrame>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitterHandle>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/conversation/history/history_export.h"
#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/font_spec.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/edit_menu.h"
#include "client/skin/main_host.h"
#include "client/skin/skinres.h"
#include "client/store/imdb.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

// The one open history window, set by open and set back to null by FormClose or the destructor, so
// that open knows when to create a new one.
Tfrm_historymessageform* g_historymessageform = nullptr;

namespace {

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }
QString text_of(const std::string& key) { return text_of(key.c_str()); }
constexpr TColor kPanelColour = RGB(235, 235, 215);

// Calls `changed` after every resize of the widget it watches.
class ResizeWatch : public QObject {
 public:
  // The watched widget is also the parent, so the filter is freed with it and needs no other
  // owner.
  ResizeWatch(QObject* watched, std::function<void()> changed) : QObject(watched), changed_(std::move(changed)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) changed_();
    // False lets the widget handle its own resize as well. Its new size is already in place when
    // the event arrives, so the callback can read width and height.
    return false;
  }

 private:
  std::function<void()> changed_;
};

// The splitter's handle: filled with the panel colour, the skin's grip (a 2 x 38 column from x 19
// of "image_historyfrm", or a 38 x 2 row from x 22 across) in its middle.
class TSkinSplitterHandle : public QSplitterHandle {
 public:
  TSkinSplitterHandle(Qt::Orientation o, QSplitter* parent) : QSplitterHandle(o, parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(235, 235, 215));
    const TBitmap* picture = g_skinres != nullptr ? g_skinres->get_image("image_historyfrm") : nullptr;
    // Without the skin picture the handle stays a plain bar in the panel colour.
    if (picture == nullptr || picture->image().isNull()) return;
    // Panes side by side have an upright handle, so they take the column. It is centred: a handle
    // of 6 x 438 gets the 2 x 38 grip at x 2, y 200.
    const QRect grip = orientation() == Qt::Horizontal ? QRect(19, 0, 2, 38) : QRect(22, 0, 38, 2);
    p.drawImage(QPoint((width() - grip.width()) / 2, (height() - grip.height()) / 2), picture->image(), grip);
  }
};

class TSkinSplitter : public QSplitter {
 public:
  using QSplitter::QSplitter;

 protected:
  // QSplitter asks for its handles through this method, so overriding it is what brings the
  // skinned handle in.
  QSplitterHandle* createHandle() override { return new TSkinSplitterHandle(orientation(), this); }
};

// The status bar over the skin picture "image_pnlinfobg", stretched.
class TInfoBar : public QStatusBar {
 public:
  using QStatusBar::QStatusBar;

 protected:
  void paintEvent(QPaintEvent* e) override {
    const TBitmap* ground = g_skinres != nullptr ? g_skinres->get_image("image_pnlinfobg") : nullptr;
    if (ground != nullptr && !ground->image().isNull()) {
      // The painter ends with this block, before the base class opens its own on the same widget;
      // two painters may not be active on one widget at once. The picture also has to come first,
      // or it would cover the message text.
      QPainter p(this);
      p.drawImage(rect(), ground->image());
    }
    QStatusBar::paintEvent(e);
  }
};

}  // namespace

// ---- the view's mouse -----------------------------------------------------------------------------

namespace {

// The view's clicks: a right press on a picture selects it before the menu opens; every second
// left click on a picture (a click on something else counts twice) selects that picture.
class THistoryViewMouse : public QObject {
 public:
  // Owned by the view it serves, so view_ stays valid for the filter's whole life.
  explicit THistoryViewMouse(Tgui_richview* view) : QObject(view), view_(view) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint point = mouse->position().toPoint();
    if (mouse->button() == Qt::RightButton) {
      if (event->type() == QEvent::MouseButtonPress) view_->select_picture_at(point);
      // False in every branch: the view still gets the event, places its caret and opens its menu.
      return false;
    }
    if (mouse->button() != Qt::LeftButton || event->type() != QEvent::MouseButtonRelease) return false;
    tag_rich_item item;
    const bool picture = view_->picture_at(point, item);
    ++clicks_;
    if (!picture) {
      // With the count above this adds two, so the parity stays: picture, text, picture counts 1,
      // 3, 4, and the last click selects.
      ++clicks_;
      return false;
    }
    // Text the user has marked is left alone. The queued call is bound to the view, so Qt drops it
    // if the view is destroyed first.
    if (clicks_ % 2 == 0 && !view_->textCursor().hasSelection()) {
      // After the view placed its caret for this click.
      QMetaObject::invokeMethod(
          view_, [view = view_, point] { view->select_picture_at(point); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  Tgui_richview* view_;
  uint64_t clicks_ = 0;
};

}  // namespace

// Builds menus, buttons, splitter, view, list and pager, and wires their events to the commands.
// The order matters: texts, columns and layout come last because they reach into nearly all of
// these controls. No messages are loaded here; open fills the tree afterwards.
Tfrm_historymessageform::Tfrm_historymessageform(QWidget* owner) : TForm(owner) {
  setWindowFlag(Qt::Window, true);
  if (g_run_base != nullptr) disable_club = g_run_base->disableclub;
  resize(780, 560);

  menu_bar = make<QMenuBar>("TntMainMenu1");
  mmu_file = make_component<TMenuItem>("mmu_file");
  mmu_export = mmu_file->Add(QStringLiteral("mmu_export"), {});
  mmu_clear = mmu_file->Add(QStringLiteral("mmu_clear"), {});
  mmu_exit = mmu_file->Add(QStringLiteral("mmu_exit"), {});
  mmu_view = make_component<TMenuItem>("mmu_view");
  mmu_viewst = mmu_view->Add(QStringLiteral("mmu_viewst"), {});
  mmu_toolbar = mmu_view->Add(QStringLiteral("mmu_toolbar"), {});
  // Both marks start set because both bars start visible; the handlers below flip the mark and
  // then show or hide the bar to match it.
  mmu_viewst->Checked = true;
  mmu_toolbar->Checked = true;
  mmu_help = make_component<TMenuItem>("mmu_help");
  mmu_about = mmu_help->Add(QStringLiteral("mmu_about"), {});
  for (TMenuItem* m : {mmu_file, mmu_view, mmu_help}) menu_bar->addAction(m);
  mmu_export->OnClick = [this](TObject*) { export_messages(); };
  mmu_clear->OnClick = [this](TObject*) { clear_messages(); };
  mmu_exit->OnClick = [this](TObject*) { Close(); };
  mmu_viewst->OnClick = [this](TObject*) {
    mmu_viewst->Checked = !mmu_viewst->Checked;
    stb_infobar->setVisible(mmu_viewst->Checked);
    // A bar that was hidden or shown changes the room left for the splitter, so the window is laid
    // out again.
    layout_controls();
  };
  mmu_toolbar->OnClick = [this](TObject*) {
    mmu_toolbar->Checked = !mmu_toolbar->Checked;
    pnl_topbg->Visible = mmu_toolbar->Checked;
    layout_controls();
  };
  mmu_about->OnClick = [](TObject*) { main_host().show_about(); };

  pnl_topbg = make<TPanel>("pnl_topbg");
  pbx_topbg = make<TPaintBox>("pbx_topbg", pnl_topbg);
  if (g_skinres != nullptr) skin = g_skinres->get_image_dc(std::string_view("image_historyfrm"));
  pbx_topbg->OnPaint = [this](TObject*) { paint_top(); };
  static const char* kButtonNames[4] = {"pbx_export", "pbx_delete", "pbx_refresh", "pbx_search"};
  // Tags run from 601 to 604, and the icons are 24 pixel cells taken from x 1, 25, 49 and 73 of
  // the skin picture at y 67. The places set here are provisional; layout_controls moves the
  // visible buttons.
  for (int i = 0; i < 4; ++i) {
    buttons[i] = new Tgui_pbx_button(pnl_topbg, true);
    buttons[i]->setObjectName(QString::fromLatin1(kButtonNames[i]));
    buttons[i]->Tag = 601 + i;
    buttons[i]->set_plain_face(true);
    buttons[i]->set_skin(skin, 0, kFaceTop);
    buttons[i]->set_icon(1 + 24 * i, 67, 24, 24);
    buttons[i]->set_colors(RGB(0, 0, 160), RGB(0, 0, 255));
    buttons[i]->SetBounds(5 + i * 100, 3, 95, 36);
    // The index is captured by value, since the loop variable is gone when the button is clicked.
    buttons[i]->OnClick = [this, i](TObject*) {
      switch (601 + i) {
        case 601:
          export_messages();
          break;
        case 602:
          // Tag 2 is the delete command of the file menu; in message mode the click goes to
          // single_delete.
          file_mode_ ? file_menu(2) : single_delete();
          break;
        case 603:
          refresh();
          break;
        default:
          break;  // 604: no action
      }
    };
  }
  buttons[1]->Hide();
  buttons[3]->Hide();

  spl_userlist = make<TSkinSplitter>("spl_userlist");
  spl_userlist->setChildrenCollapsible(false);
  tvw_deptuserlist = make<TTreeView>("tvw_deptuserlist", spl_userlist);
  tvw_deptuserlist->setIndentation(23);
  tvw_deptuserlist->setIconSize(QSize(20, 20));
  tvw_deptuserlist->setUniformRowHeights(true);
  tvw_deptuserlist->setStyleSheet(QStringLiteral("QTreeView::item { height: 24px; }"));
  tvw_deptuserlist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvw_deptuserlist->setMinimumWidth(60);
  // The only way rows get loaded by selection: the select_..._node methods merely change the
  // current item and rely on this event.
  tvw_deptuserlist->OnChange = [this](TObject*) { node_selected(tvw_deptuserlist->currentItem()); };
  pnl_main = make<TPanel>("pnl_main", spl_userlist);
  // The splitter sizes the message panel when it lays itself out, which for a window not shown yet
  // happens only at its first show: the panel's own size places the view, the list and the pager.
  new ResizeWatch(pnl_main, [this] { layout_main_panel(); });
  // The list's box: white, with a light blue border around the view and the list.
  pnl_main->Color = clWhite;
  list_box = new QFrame(pnl_main);
  list_box->setObjectName(QStringLiteral("list_box"));
  list_box->setFrameShape(QFrame::Box);
  list_box->setLineWidth(1);
  {
    QPalette border = list_box->palette();
    border.setColor(QPalette::WindowText, QColor(170, 185, 215));
    list_box->setPalette(border);
  }
  // The order of these two calls makes the tree pane 0 and the message panel pane 1, which the
  // stretch factor and the sizes below depend on. With the factor on pane 1, extra window width
  // goes to the messages.
  spl_userlist->addWidget(tvw_deptuserlist);
  spl_userlist->addWidget(pnl_main);
  spl_userlist->setStretchFactor(1, 1);
  spl_userlist->setSizes({200, 560});
  QObject::connect(spl_userlist, &QSplitter::splitterMoved, spl_userlist, [this] { layout_controls(); });

  rhv_view = make<Tgui_richview>("rhv_view", pnl_main);
  rhv_view->content.emotion_set = g_emotions;
  if (g_run_base != nullptr) rhv_view->content.program_folder_override = g_run_base->program_folder();
  rhv_view->OnResize = [this](TObject*) { rhv_view->fit_pictures(true); };
  rhv_view->OnDblClick = [this](TObject*) { open_selected_picture(); };
  rhv_view->OnPopup = popup_edit_menu;
  // In a scrolling widget the mouse events arrive at the viewport, so a filter on the view itself
  // would miss them.
  rhv_view->viewport()->installEventFilter(new THistoryViewMouse(rhv_view));
  // A clip of the view that starts stops the view's other clips and, through the main window,
  // those of the chat windows.
  view_proc_ = rhv_view->WindowProc;
  // The former procedure was saved in view_proc_ just before. Every message but the clip start
  // still has to reach it, or the view would lose its own handling.
  rhv_view->WindowProc = [this](TMessage& m) {
    if (m.Msg != KVM_VOICE_CLIP_START) {
      view_proc_(m);
      return;
    }
    // The starting clip is passed along so that it keeps playing; elsewhere 0 is passed to stop
    // them all.
    stop_view_clips(rhv_view, KVM_VOICE_CLIP_START.wparam(m));
    // The window sends its own handle, by which WndProc recognises the relayed message and leaves
    // its own clip running.
    if (HWND main = main_host().main_handle()) KVM_VOICE_PLAYING.send(main, Handle());
  };
  lvw_messagelist = make<TListView>("lvw_messagelist", pnl_main);
  lvw_messagelist->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvw_messagelist->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvw_messagelist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvw_messagelist->setContextMenuPolicy(Qt::CustomContextMenu);
  lvw_messagelist->Hide();
  // The list's selection emptied: the clips of the view stop and the view is cleared.
  QObject::connect(lvw_messagelist, &QTreeWidget::itemSelectionChanged, lvw_messagelist, [this] {
    // closing_ keeps the handler quiet while the window empties its list during shutdown.
    if (!closing_ && lvw_messagelist->selectedItems().isEmpty()) clear_view();
  });
  QObject::connect(lvw_messagelist, &QWidget::customContextMenuRequested, lvw_messagelist, [this](const QPoint& at) {
    // A right click on an unselected row makes it the sole selection. On a row already selected
    // the whole selection is kept, so that the delete command acts on all of it.
    if (QTreeWidgetItem* row = lvw_messagelist->itemAt(at); row != nullptr && !row->isSelected()) {
      lvw_messagelist->clearSelection();
      row->setSelected(true);
      lvw_messagelist->setCurrentItem(row);
    }
    (file_mode_ ? ppm_filelog : ppm_lvwmenu)
        ->Popup(lvw_messagelist->viewport()->mapToGlobal(at).x(), lvw_messagelist->viewport()->mapToGlobal(at).y());
  });
  // The pager is given this window's handle; the page messages are answered in WndProc.
  pager = new Tgui_pageturning_control(pnl_main, Handle());
  pager->setObjectName(QStringLiteral("pager"));

  stb_infobar = make<TInfoBar>("stb_infobar");
  stb_infobar->setSizeGripEnabled(false);

  ppm_lvwmenu = make<TPopupMenu>("ppm_lvwmenu");
  mmu_singledelete = ppm_lvwmenu->Add(QStringLiteral("mmu_singledelete"), {});
  mmu_singledelete->OnClick = [this](TObject*) { single_delete(); };
  ppm_filelog = make<TPopupMenu>("ppm_filelog");
  mmu_openfile = ppm_filelog->Add(QStringLiteral("mmu_openfile"), {});
  mmu_openfiledir = ppm_filelog->Add(QStringLiteral("mmu_openfiledir"), {});
  mmu_deletefilelog = ppm_filelog->Add(QStringLiteral("mmu_deletefilelog"), {});
  // The tags choose the branch in file_menu: 0 opens the file, 1 its folder, 2 deletes the
  // selected entries.
  mmu_openfile->Tag = 0;
  mmu_openfiledir->Tag = 1;
  mmu_deletefilelog->Tag = 2;
  for (TMenuItem* m : {mmu_openfile, mmu_openfiledir, mmu_deletefilelog})
    m->OnClick = [this, m](TObject*) { file_menu(m->Tag); };

  // Must come after the pager, the menus and the buttons exist, because load_texts uses them
  // without checking for null.
  load_texts();
  set_columns(false, false, false);
  // Paired with unregister_form, which both FormClose and the destructor call.
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindHistory, this, false);
  layout_controls();
}

// Does the work of FormClose again for a window that is destroyed without being closed. closing_
// is set first so that the layout and selection handlers do nothing, and clear_view then stops the
// clips while the view still exists.
Tfrm_historymessageform::~Tfrm_historymessageform() {
  closing_ = true;
  clear_view();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindHistory, this);
  if (g_historymessageform == this) g_historymessageform = nullptr;
}

// ---- where the window reads ---------------------------------------------------------------------

Tdbx_imdb* Tfrm_historymessageform::db() const { return store != nullptr ? store : g_dbx_imdb; }
Tdirectory* Tfrm_historymessageform::dir() const { return directory != nullptr ? directory : g_directory; }
// 0 stands for no user here: first the window's own my_uid, then that of g_run_base, else 0.
uint32_t Tfrm_historymessageform::own_uid() const {
  return my_uid != 0 ? my_uid : g_run_base != nullptr ? g_run_base->my_uid : 0;
}

// which: 0 received files, 1 temporary, 2 objects.
std::string Tfrm_historymessageform::folder_of(const std::string& mine, int which) const {
  // A folder set on the window wins. Without it and without g_run_base the result is empty, which
  // open_selected_picture takes as a reason to stop.
  if (!mine.empty() || g_run_base == nullptr) return mine;
  return which == 0   ? g_run_base->get_recvfiles_dir(false)
         : which == 1 ? g_run_base->get_temp_dir(false)
                      : g_run_base->get_object_dir(false);
}

// An empty result means an unknown user: load_files drops such rows and write_message puts
// "nobody" in their place. The text is built while the read lock is held, because the user's
// record may change once it is released.
QString Tfrm_historymessageform::user_name(uint32_t uid) const {
  if (Tdirectory* d = dir()) {
    Tread_guard guard(d->lock);
    auto it = d->users.users.find(uid);
    if (it != d->users.users.end() && it->second != nullptr) return QString::fromStdU16String(it->second->name);
  }
  return {};
}

void Tfrm_historymessageform::notice(const QString& text) {
  MessageBox(this, text, QStringLiteral("Korvu"), MB_OK | MB_ICONINFORMATION);
}

// Runs one store operation. A missing or closed store is only logged, while a failed step is also
// shown to the user. On false the call may not have run at all, or not to its end, so callers
// preset their results, such as deleted = -1, and test them.
bool Tfrm_historymessageform::guarded(const char* what, const std::function<void()>& call) {
  if (db() == nullptr || !db()->is_open()) {
    log_error("history: %s without an open message store", what);
    return false;
  }
  const Tsql_status s = db()->step(call);
  if (s.ok()) return true;
  log_error("history: %s failed: %s", what, s.message());
  notice(QString::fromUtf8(s.message()));
  return false;
}

// ---- texts and layout ---------------------------------------------------------------------------

void Tfrm_historymessageform::load_texts() {
  // The language's font: its face and size for the window and for the view's text style 0.
  if (g_langres != nullptr) {
    // Starts from the present font, so an empty face or a size of 0 in the language leaves that
    // part unchanged.
    QFont f = font();
    if (!g_langres->font_name.empty()) f.setFamily(QString::fromStdU16String(g_langres->font_name));
    if (g_langres->font_size > 0) f.setPointSize(g_langres->font_size);
    setFont(f);
  }
  apply_view_font();
  Caption = text_of("historymessageform_title") + QStringLiteral(" - Korvu");
  // The text key is built from the object name: "mmu_export" looks up
  // "historymessageform_mmu_export". Renaming a menu item therefore also needs a renamed text.
  for (TMenuItem* m : {mmu_file, mmu_export, mmu_clear, mmu_exit, mmu_view, mmu_viewst, mmu_toolbar, mmu_help,
                       mmu_about, mmu_singledelete, mmu_openfile, mmu_openfiledir, mmu_deletefilelog})
    m->Caption = text_of("historymessageform_" + m->objectName().toStdString());
  static const char* kButtonTexts[4] = {"historymessageform_but_pbx_export", "historymessageform_but_pbx_delete",
                                        "historymessageform_but_pbx_refresh", "historymessageform_but_pbx_search"};
  for (int i = 0; i < 4; ++i) {
    buttons[i]->Caption = text_of(kButtonTexts[i]);
    buttons[i]->setToolTip(buttons[i]->Caption.get());
    buttons[i]->update();
  }
  // Page and count go back in as they are, so a change of language does not move the reader.
  pager->set_page(pager->page(), pager->page_count());
}

// files takes precedence over notices. For sent files the first title alone differs: the keys run
// file1x, file2 to file5.
void Tfrm_historymessageform::set_columns(bool notices, bool files, bool sent) {
  QStringList titles;
  for (int i = 1; i <= 5; ++i) {
    std::string key = files     ? "historymessageform_lvw_item_file" + std::to_string(i)
                      : notices ? "historymessageform_lvw_tips" + std::to_string(i)
                                : "historymessageform_lvw_item" + std::to_string(i);
    if (files && sent && i == 1) key = "historymessageform_lvw_item_file1x";
    titles << text_of(key);
  }
  lvw_messagelist->setColumnCount(5);
  lvw_messagelist->setHeaderLabels(titles);
  static const int kWidths[5] = {100, 80, 190, 135, 100};
  for (int i = 0; i < 5; ++i) lvw_messagelist->setColumnWidth(i, kWidths[i]);
}

// Places everything from the top down; top grows by each bar that is visible. With a height of
// 560, a menu of 22, the button bar of 45 and a status bar of 20, the splitter starts at 71 and is
// 560 - 20 - 67 - 8 = 465 high.
void Tfrm_historymessageform::layout_controls() {
  if (closing_) return;
  int top = menu_bar->sizeHint().height();
  menu_bar->setGeometry(0, 0, width(), top);
  if (pnl_topbg->Visible) {
    pnl_topbg->SetBounds(0, top, width(), 45);
    pbx_topbg->SetBounds(0, 0, width(), 45);
    int x = 5;
    for (Tgui_pbx_button* b : buttons) {
      // A hidden button takes no place: with just the first and third visible they stand at x 5
      // and 105.
      if (!b->Visible) continue;
      b->SetBounds(x, 3, 95, 36);
      x += 100;
    }
    top += 45;
  }
  // isHidden asks whether the bar was hidden on purpose. isVisible would also be false before the
  // window's first show and would give the bar no height.
  const int status = !stb_infobar->isHidden() ? stb_infobar->sizeHint().height() : 0;
  stb_infobar->setGeometry(0, height() - status, width(), status);
  spl_userlist->setGeometry(4, top + 4, width() - 8, std::max(0, height() - status - top - 8));
  layout_main_panel();
}

void Tfrm_historymessageform::layout_main_panel() {
  // The resize watch on the panel can call this while the constructor has not yet made the pager.
  if (closing_ || pager == nullptr) return;
  const int w = pnl_main->width(), h = pnl_main->height();
  // The pager takes the lowest 24 pixels: a panel 480 high has it at 456. In a panel lower than
  // that it starts at 0.
  const int pager_top = std::max(0, h - 24);
  list_box->setGeometry(0, 0, w, pager_top);
  // The box is a sibling of the view and the list and must lie beneath them; both are inset by one
  // pixel so that its border shows.
  list_box->lower();
  rhv_view->setGeometry(1, 1, std::max(0, w - 2), std::max(0, pager_top - 2));
  // The list has the same rectangle as the view; loading a node shows one and hides the other.
  lvw_messagelist->setGeometry(1, 1, std::max(0, w - 2), std::max(0, pager_top - 2));
  pager->SetBounds(0, pager_top, w, 24);
  pager->layout_buttons();
}

void Tfrm_historymessageform::FormResize(TObject*) { layout_controls(); }

// ---- selection ----------------------------------------------------------------------------------

// Makes the node current (its rows load when it was not); false when there is none.
static bool select_node(TTreeView* tree, QTreeWidgetItem* node) {
  if (node != nullptr) tree->setCurrentItem(node);
  return node != nullptr;
}

bool Tfrm_historymessageform::select_user_node(uint32_t uid) {
  return select_node(tvw_deptuserlist, find_user_node(uid));
}

bool Tfrm_historymessageform::select_club_node(uint32_t club_id) {
  return select_node(tvw_deptuserlist, find_club_node(club_id));
}

bool Tfrm_historymessageform::select_node_03x(bool received) {
  // The folder node that holds both kinds is not a target here; received chooses between its two
  // special nodes.
  return select_node(tvw_deptuserlist, find_node_by_kind(received ? kHistRecvFiles : kHistSentFiles));
}

bool Tfrm_historymessageform::select_node_05() {
  return select_node(tvw_deptuserlist, find_node_by_kind(kHistNotices));
}

Tfrm_historymessageform* Tfrm_historymessageform::open(QWidget* owner) {
  // A second call returns the same window with its page and selection as they are; the tree is
  // filled only at creation.
  if (g_historymessageform == nullptr) {
    g_historymessageform = create_form<Tfrm_historymessageform>(owner);
    g_historymessageform->rebuild_tree();
  }
  return g_historymessageform;
}

// ---- loading ------------------------------------------------------------------------------------

void Tfrm_historymessageform::clear_view() {
  // The order matters. Playing clips stop while their controls still exist, and the pointers in
  // clips_ go before clear_all frees the controls, so a late object finds no stale pointer.
  stop_view_clips(rhv_view, 0);
  clips_.clear();
  rhv_view->clear_all();
  rhv_view->content.styles = Trvs_styles::message_view();
  // The line above replaced the whole style table, so the language's font has to be put into style
  // 0 again.
  apply_view_font();
  // These numbers pointed into the old style table; keeping them would give new messages the wrong
  // style.
  styles_.clear();
}

void Tfrm_historymessageform::apply_view_font() {
  // Style 0 is changed below, so an empty style table has to be ruled out first.
  if (g_langres == nullptr || rhv_view->content.styles.text.empty()) return;
  QTextCharFormat& first = rhv_view->content.styles.text[0].format;
  if (!g_langres->font_name.empty()) first.setFontFamilies({QString::fromStdU16String(g_langres->font_name)});
  if (g_langres->font_size > 0) first.setFontPointSize(g_langres->font_size);
}

void Tfrm_historymessageform::node_selected(QTreeWidgetItem* node) {
  const tag_history_node* r = node_record(node);
  if (r == nullptr) return;
  switch (r->kind) {
    case kHistUser:
      // Selecting the loaded conversation again keeps its page. refresh clears loaded_ to get past
      // this test; notices and files have no such test and are read anew each time.
      if (loaded_ && node_kind_ == kHistUser && current_user_ == r->id) return;
      node_kind_ = r->kind;
      current_user_ = r->id;
      current_club_ = 0;
      // The user is matched as a party to the message, so both directions of the conversation are
      // included; a club below is matched as the addressee.
      load_messages(tag_message_scope{tag_message_scope::kParty, r->id, kMsgPersonal}, false);
      break;
    case kHistClub:
      if (loaded_ && node_kind_ == kHistClub && current_club_ == r->id) return;
      node_kind_ = r->kind;
      current_club_ = r->id;
      current_user_ = 0;
      load_messages(tag_message_scope{tag_message_scope::kTo, r->id, kMsgClub}, false);
      break;
    case kHistNotices:
      node_kind_ = r->kind;
      current_user_ = current_club_ = 0;
      load_messages(tag_message_scope{tag_message_scope::kType, 0, kMsgNotice}, true);
      break;
    case kHistFiles:
    case kHistRecvFiles:
    case kHistSentFiles:
      node_kind_ = r->kind;
      current_user_ = current_club_ = 0;
      // The general file node counts as received here: sent is true only for kHistSentFiles.
      load_files(r->kind == kHistSentFiles);
      break;
    default:
      break;
  }
}

// Resets all paging state, then takes the count and the first and last id. These three stay fixed
// until the next load: paging, export and deletion all work from them.
void Tfrm_historymessageform::load_messages(const tag_message_scope& scope, bool notices) {
  rhv_view->Show();
  lvw_messagelist->Hide();
  set_columns(notices, false, false);
  messages_.clear();
  files_.clear();
  page_starts_.clear();
  scope_ = scope;
  row_count_ = 0;
  last_id_ = 0;
  // Set before the read, so a conversation whose read failed is not tried again on reselection;
  // refresh does that.
  loaded_ = true;
  guarded("counting the messages", [&] {
    // The count, the first row and the last row are read as one view of the store.
    auto hold = db()->db()->hold();
    const int n = db()->count_messages(scope);
    // A negative count is treated like an empty conversation.
    row_count_ = n > 0 ? static_cast<uint64_t>(n) : 0;
    if (row_count_ == 0) return;
    const uint32_t first = db()->message_id_at(scope, 0, true, 0);
    // Read backward from beyond the last id. last_id_ later keeps a deletion from reaching
    // messages that arrived after this load.
    last_id_ = db()->message_id_at(scope, kAfterEveryId, false, 0);
    // Page 1 is the first known anchor from which page_start finds the others.
    if (first != 0) page_starts_.emplace(1, first);
  });
  // Catches a read that stopped partway, when there may be a count but no ids; the conversation
  // then shows as empty.
  if (page_starts_.empty() || last_id_ == 0) {
    row_count_ = 0;
    last_id_ = 0;
    page_starts_.clear();
  }
  // Rounds up: with a page size of 20, 41 rows give (41 + 19) / 20 = 3 pages and 40 give 2.
  page_count_ = static_cast<uint32_t>((row_count_ + kPageSize - 1) / kPageSize);
  page_ = row_count_ == 0 ? 0 : 1;
  pager->set_page(static_cast<int>(page_), static_cast<int>(page_count_));
  show_page();
}

void Tfrm_historymessageform::load_files(bool sent) {
  rhv_view->Hide();
  lvw_messagelist->Show();
  // Stops clips of the conversation shown before and frees its content, since the view is now
  // hidden behind the list.
  clear_view();
  set_columns(false, true, sent);
  files_.clear();
  messages_.clear();
  lvw_messagelist->ItemsClear();
  row_count_ = 0;
  loaded_ = true;
  guarded("reading the file log", [&] {
    std::vector<std::unique_ptr<tag_file_data>> rows;
    // Work type 1 marks sent files and 0 received ones; file_menu tests the same field when it
    // opens a file.
    db()->select_files_by_work_type(rows, sent ? 1 : 0);
    // Moved over only after the read returned, so a failed read leaves files_ empty instead of
    // half filled.
    files_ = std::move(rows);
  });
  // A row of a user no longer in the list (or of none: a file for a club or for several
  // colleagues) is not shown; it is not counted or paged either, so the count is the rows shown.
  files_.erase(
      std::remove_if(files_.begin(), files_.end(),
                     [this](const std::unique_ptr<tag_file_data>& f) { return user_name(f->user_id).isEmpty(); }),
      files_.end());
  // The count is taken after the filter: 50 rows read with 3 of unknown users give 47, and the
  // pages follow from that.
  row_count_ = files_.size();
  page_count_ = static_cast<uint32_t>((row_count_ + kPageSize - 1) / kPageSize);
  page_ = row_count_ == 0 ? 0 : 1;
  pager->set_page(static_cast<int>(page_), static_cast<int>(page_count_));
  show_page();
}

// The new number is not checked here; show_page draws no rows for a page below 1 or past the end.
void Tfrm_historymessageform::go_page(uint32_t msg) {
  switch (msg) {
    case KVM_PAGE_FIRST:
      page_ = 1;
      break;
    case KVM_PAGE_PREVIOUS:
      page_ -= 1;
      break;
    case KVM_PAGE_NEXT:
      page_ += 1;
      break;
    case KVM_PAGE_LAST:
      page_ = page_count_;
      break;
    default:
      return;
  }
  // The page is drawn before the pager learns the new number.
  show_page();
  pager->set_page(static_cast<int>(page_), static_cast<int>(page_count_));
}

// Files go to show_file_page. Messages are cleared and read again for every page, so just one page
// of them is held at a time.
void Tfrm_historymessageform::show_page() {
  if (node_kind_ == kHistFiles || node_kind_ == kHistRecvFiles || node_kind_ == kHistSentFiles) {
    show_file_page();
    return;
  }
  clear_view();
  lvw_messagelist->ItemsClear();
  file_mode_ = false;
  messages_.clear();
  // With 45 rows and a page size of 20, page 3 starts at row 40 and is in range, while page 4
  // would start at 60 and is not. The cast keeps the product in 64 bits.
  const bool in_range = page_ >= 1 && static_cast<uint64_t>(page_ - 1) * kPageSize < row_count_;
  if (in_range) {
    const uint64_t first = static_cast<uint64_t>(page_ - 1) * kPageSize;
    // The last page holds the remainder: 45 - 40 = 5 rows in the same example.
    const int rows = static_cast<int>(std::min<uint64_t>(kPageSize, row_count_ - first));
    guarded("reading a page of messages", [&] {
      const uint32_t start = page_start(static_cast<uint32_t>(page_));
      // A start of 0 means that the page's first id was not found; the page then stays empty.
      if (start != 0) db()->select_messages_from(scope_, start, rows, messages_);
    });
    // Spans all the writes of the page and ends with this block, before the scroll bar is set.
    const Trich_content::Tbatch batch(rhv_view->content);
    for (const auto& rec : messages_) write_message(rhv_view, *rec, true);
  }
  rhv_view->verticalScrollBar()->setValue(0);
  show_count();
}

// The first id of a page (1-based) of the loaded conversation, or 0. From the nearest start
// already known below it, the nearest above it or the last row, whichever steps over fewer rows.
uint32_t Tfrm_historymessageform::page_start(uint32_t page) {
  if (page < 1 || page > page_count_) return 0;
  // Starts already found stay valid until the next load or clearing, so going back to a page costs
  // no stepping.
  if (auto known = page_starts_.find(page); known != page_starts_.end()) return known->second;
  const uint64_t first_row = static_cast<uint64_t>(page - 1) * kPageSize;
  // Example with 100 rows, pages of 10 and only page 1 known: page 10 starts at row 90, which is
  // 10 steps from the end but 90 from page 1, so it goes backward. Page 3 is 80 from the end but
  // 20 from page 1 and goes forward.
  uint64_t best = row_count_ - first_row;  // rows stepped back from the last one
  int64_t from = kAfterEveryId;
  bool forward = false;
  auto above = page_starts_.upper_bound(page);
  // The page itself is not in the map, so this is the nearest known page above it and the entry
  // before it the nearest below. At equal distance the page above is preferred to the end of the
  // conversation.
  if (above != page_starts_.end()) {
    const uint64_t steps = static_cast<uint64_t>(above->first - page) * kPageSize;
    if (steps <= best) {
      best = steps;
      from = above->second;
    }
  }
  if (above != page_starts_.begin()) {
    auto below = std::prev(above);
    const uint64_t steps = static_cast<uint64_t>(page - below->first) * kPageSize;
    // Strictly fewer, so at equal distance the backward search stays.
    if (steps < best) {
      best = steps;
      from = below->second;
      forward = true;
    }
  }
  // Forward the start is `best` rows past the known one; backward it is the best-th row before.
  const int skip = static_cast<int>(forward ? best : best - 1);
  const uint32_t id = db()->message_id_at(scope_, from, forward, skip);
  // A failed lookup is not remembered, so the page can be tried again.
  if (id != 0) page_starts_.emplace(page, id);
  return id;
}

void Tfrm_historymessageform::show_file_page() {
  lvw_messagelist->ItemsClear();
  // Set before the early return below, so that the popup menu and the delete command work on files
  // even when the page is empty.
  file_mode_ = true;
  if (page_ < 1 || static_cast<uint64_t>(page_ - 1) * kPageSize >= row_count_) {
    show_count();
    return;
  }
  const size_t first = static_cast<size_t>(page_ - 1) * kPageSize;
  const size_t end = std::min<size_t>(files_.size(), first + kPageSize);
  // The order is fixed by the switch below, which picks the texts by index.
  const QString state_keys[] = {text_of("historymessageform_fs_sendcancel"),
                                text_of("historymessageform_fs_recvrefuse"),
                                text_of("historymessageform_fs_recvcancel"), text_of("historymessageform_fs_finish")};
  for (size_t i = first; i < end; ++i) {
    tag_file_data* f = files_[i].get();
    const QString who = user_name(f->user_id);
    if (who.isEmpty()) continue;  // a user who left the list since the rows were read
    std::u16string size;
    Tfun_commoncc::format_size(static_cast<int64_t>(f->file_size), size);
    // The name under which the file lies on this machine comes first; an entry without one shows
    // the remote name.
    const std::u16string local(f->local_filename);
    const QString name = !local.empty() ? QString::fromStdString(base_name(utf16_to_utf8(local)))
                                        : QString::fromUtf8(f->remote_filename);
    QString state;
    switch (f->transfer_state) {
      case 0:
      case 6:
        state = state_keys[0];
        break;
      case 2:
        state = state_keys[1];
        break;
      case 3:
        state = state_keys[2];
        break;
      // Every state not named above reads as finished, including any value added later.
      default:
        state = state_keys[3];
        break;
    }
    // The row carries a bare pointer to the record that files_ owns, and file_menu gets it back
    // from there. Rows must therefore not outlive a refill of files_.
    QTreeWidgetItem* row = lvw_messagelist->ItemsAdd(
        {who, QString::fromStdU16String(size), name, QString::fromUtf8(f->upload_time), state}, f);
    row->setData(0, Qt::UserRole + 1, node_kind_ == kHistRecvFiles ? 1 : 0);
  }
  show_count();
}

void Tfrm_historymessageform::show_count() {
  // This is the count of the whole conversation or file list, not of the page on screen.
  stb_infobar->showMessage(QString::fromStdU16String(
      format_text(get_text_or_empty("historymessageform_info_count"), {static_cast<long long>(row_count_)})));
}

// Finds or makes the text style for a message's font. The fallbacks run in order: the message's
// own spec, the user's default font, kDefaultFontSpec and at last style 3 of the table.
int Tfrm_historymessageform::message_style(Tgui_richview* view, std::u16string_view spec) {
  auto found = styles_.find(std::u16string(spec));
  // A style number is valid for one view's table only, so the cache serves the view on screen and
  // the export's view gets a new style for each message.
  if (view == rhv_view && found != styles_.end()) return found->second;
  tag_font_data font{};
  bool ok = !spec.empty() && parse_font_spec_wide(spec, font);
  if (!ok && g_optiondata != nullptr && g_optiondata->get_default_font() != nullptr) {
    font = *g_optiondata->get_default_font();
    ok = true;
  }
  if (!ok) ok = parse_font_spec_wide(kDefaultFontSpec, font);
  const int style = ok ? Trhv_view().add_font_style(view, font) : 3;
  // Stored under the spec even when a fallback was used, so an unreadable spec is parsed once per
  // page.
  if (view == rhv_view) styles_.emplace(std::u16string(spec), style);
  return style;
}

// Draws one stored message: header, text with its placeholders, then a request to unpack its
// objects. The export passes with_objects as false, so its clips are not registered and no package
// is unpacked for it.
void Tfrm_historymessageform::write_message(Tgui_richview* view, const tag_db_message& rec, bool with_objects) {
  const Trhv_view ops;
  QString name = user_name(rec.sendid);
  if (name.isEmpty()) name = QStringLiteral("nobody");
  // strnlen stops at the size of the field, because a completely filled field may have no closing
  // zero.
  const std::u16string time = utf8_to_utf16(std::string_view(rec.time, strnlen(rec.time, sizeof rec.time)));
  const bool incoming = rec.sendid != own_uid();
  std::u16string text = utf8_to_utf16(std::string_view(rec.message, strnlen(rec.message, sizeof rec.message)));
  // Shortened before the split below, since spec and content are views into text and would be left
  // pointing at its old state.
  if (text.size() > 8192) text.resize(8192);
  // With a start position of 0 this tests for a prefix: a message that merely contains the mark
  // further on gets the ordinary header.
  if (text.rfind(u"/au:", 0) == 0)
    ops.add_voice_message_header(view, time, name.toStdU16String(), incoming, rec.sendid);
  else
    ops.add_message_header(view, time, name.toStdU16String(), incoming, rec.sendid);
  std::u16string_view spec, content;
  // A message without a font prefix is shown whole, and the empty spec sends message_style to its
  // fallbacks.
  if (!split_font_prefix(text, spec, content)) {
    spec = {};
    content = text;
  }
  // Every pool of per-view styles is the page's or the batch's own.
  const int style = message_style(view, spec);
  const std::string folder = view->content.program_folder();
  // The callback is given the number of an object in the text and puts a placeholder there. The
  // number is all that links the two later: place_object looks up a clip or picture by it.
  ops.add_message_text(view, content, style, true, false,
                       [&](Tgui_richview* v, uint32_t number, const std::u16string& code) {
                         if (code == u"/au") {
                           Tgui_recordobject* clip = Tgui_recordobject::place(v, number, 2);
                           if (clip == nullptr) return;
                           clip->corner_radius = 6;  // corners of 12 pixels across
                           clip->clip_id = number;
                           clip->notify_window = v->Handle();
                           clip->set_file(std::string(), true);
                           // Registered only for the page on screen. The export's view is
                           // short-lived, and its clips would leave dangling pointers here.
                           if (with_objects) clips_.add(number, clip);
                           return;
                         }
                         // A stock emoticon picture holds the place until the real picture
                         // arrives; if it never does, the stock one stays.
                         ops.add_picture_file(v, default_emoticon_file(folder, 96), number, false);
                       });
  if (with_objects && rec.customobj[0] != 0) {
    std::string package;
    const std::string name_utf8(rec.customobj, strnlen(rec.customobj, sizeof rec.customobj));
    if (g_run_base != nullptr && g_run_base->make_object_package_path(name_utf8, package)) {
      // A hook set on the window takes the place of the global unpacker. Either way the window's
      // handle goes along, and WndProc passes each unpacked object to place_object.
      if (unpack_objects)
        unpack_objects(package, Handle());
      else if (g_customobj_ungroup != nullptr)
        g_customobj_ungroup->unpack(package, Handle());
    }
  }
  ops.new_line(view);
}

// ---- objects ------------------------------------------------------------------------------------

void Tfrm_historymessageform::place_object(const std::u16string& path, uint32_t number) {
  // Stays -1 when no picture carries the number, as happens when the user has moved to another
  // page before the object arrived.
  int item = -1;
  const Trhv_view ops;
  ops.find_picture_item(rhv_view, QString::number(number), item);
  const std::string file = utf16_to_utf8(path);
  // With an error code the file test reports trouble as false instead of throwing.
  std::error_code ec;
  const bool exists = !file.empty() && std::filesystem::is_regular_file(file, ec);
  // The ending alone decides between clip and picture, in any case: "7.SND" is a clip.
  const bool clip =
      path.size() >= 4 && QString::fromStdU16String(path).endsWith(QLatin1String(".snd"), Qt::CaseInsensitive);
  if (clip) {
    // Returns before the clip is taken, so it goes on waiting and a later message can still
    // deliver its file.
    if (!exists) return;
    // Null when the view was cleared since ("Delete all" frees the controls).
    if (Tgui_recordobject* waiting = clips_.take(number)) waiting->set_file(file, false);
    return;
  }
  if (item < 0 || !exists) return;
  // The same counter tags the picture in the view, raised by kReceivedTagBase, and registers it
  // with the main window, so both sides refer to one object. A picture the view refuses is not
  // registered, though its number is used up.
  const uint32_t counter = main_host().next_received_number();
  int w = 0, h = 0;
  if (!ops.set_received_picture(rhv_view, item, file, counter + IMainHost::kReceivedTagBase, &w, &h)) return;
  main_host().add_received_object(counter, path, w, h);
}

// A copy of the selected picture in the temporary folder opens with the desktop's opener.
void Tfrm_historymessageform::open_selected_picture() {
  const QString file = rhv_view->selected_picture_file();
  if (file.isEmpty()) return;
  const std::string temp = folder_of(temp_folder, 1);
  std::u16string ext;
  static const char16_t* kExtensions[] = {u".bmp", u".gif", u".jpg", u".png"};
  // The copy gets its extension from the type number, not from the source's name; type is an index
  // into kExtensions.
  const int type = Tfun_commoncc::get_image_type(file.toStdU16String(), &ext);
  // Also guards the array: a type outside 0 to 3 has no extension and nothing is opened.
  if (temp.empty() || type < 0 || type > 3) return;
  std::u16string target;
  if (!Tfun_commoncc::get_unique_file_name(utf8_to_utf16(join_path(temp, "picture")) + kExtensions[type], target))
    return;
  std::error_code ec;
  if (!std::filesystem::copy_file(file.toStdString(), utf16_to_utf8(target), ec)) {
    log_error("history: cannot copy the picture %s: %s", file.toUtf8().constData(), ec.message().c_str());
    return;
  }
  // The temporary folder is passed as the allowed place, and the copy just made lies in it.
  open_file_target(QString::fromStdU16String(target), QString::fromStdString(temp), false);
}

// ---- commands -----------------------------------------------------------------------------------

void Tfrm_historymessageform::refresh() {
  // Makes node_selected read the same node again; the display then starts over at page 1.
  loaded_ = false;
  if (QTreeWidgetItem* n = tvw_deptuserlist->currentItem()) node_selected(n);
}

void Tfrm_historymessageform::export_messages() {
  // Only a conversation with a single user can be exported; clubs, notices, files and empty
  // conversations do nothing.
  if (!loaded_ || file_mode_ || row_count_ == 0 || node_kind_ != kHistUser) return;
  const QString who = user_name(current_user_);
  const QString title = QString::fromStdU16String(
      format_text(get_text_or_empty("historymessageform_export_title"), {who.toStdU16String()}));
  std::u16string initial;
  if (g_optiondata != nullptr) g_optiondata->get_send_dir(initial);
  // The title holds a colleague's display name: the proposed name is the title made safe.
  QString suggested = export_folder_name(title) + QStringLiteral(".html");
  // The folder used last is put in front of the proposed name; without one the bare name is
  // proposed.
  if (!initial.empty()) suggested = QString::fromStdU16String(initial) + QLatin1Char('/') + suggested;
  QString chosen;
  if (!services().dialogs->save_file(this, text_of("historymessageform_mmu_export"),
                                     QStringLiteral("HTML (*.html *.htm)"), suggested, &chosen))
    return;
  const std::string path = export_file_name(chosen).toStdString();
  // Remembered as soon as the name is chosen, whether or not the export then succeeds.
  if (g_optiondata != nullptr) g_optiondata->set_send_dir(utf8_to_utf16(dir_name(path)));
  Thistory_html_writer writer;
  if (!writer.begin(path, title, export_folder_name(title))) {
    notice(QString::fromStdString(path));
    return;
  }
  // The conversation goes out a batch at a time through a view of the export's own; the page on
  // screen stays as it is.
  Tgui_richview batch_view(nullptr);
  batch_view.content.program_folder_override = rhv_view->content.program_folder_override;
  batch_view.content.emotion_set = rhv_view->content.emotion_set;
  bool ok = true;
  // Batches follow one another by id: each starts after the last row of the one before.
  uint64_t written = 0;
  // Starts at 0 so that the first batch begins with the oldest row.
  uint32_t next_id = 0;
  while (ok && written < row_count_) {
    Tdb_message_list rows;
    ok = guarded("reading messages to export", [&] {
      // With a batch of 50 and 120 rows the limits are 50, 50 and 20.
      const int limit = static_cast<int>(std::min<uint64_t>(kExportBatch, row_count_ - written));
      db()->select_messages_from(scope_, next_id, limit, rows);
    });
    // Rows deleted in the meantime can leave fewer than were counted; an empty batch then ends the
    // loop instead of repeating it forever.
    if (!ok || rows.empty()) break;
    batch_view.content.clear();
    // Every message may add a style of its own, so the table is set back for each batch and does
    // not grow with the conversation.
    batch_view.content.styles = Trvs_styles::message_view();
    {
      // The inner block ends the batch before add_view reads the items.
      const Trich_content::Tbatch batch(batch_view.content);
      for (const auto& rec : rows) write_message(&batch_view, *rec, false);
    }
    ok = writer.add_view(&batch_view);
    written += rows.size();
    // The select includes its start id, so one is added; without it the last row of a batch would
    // be written twice.
    next_id = rows.back()->id + 1;
    if (rows.back()->id >= last_id_) break;  // rows stored after the window opened stay out
  }
  // finish is skipped after a failure; the writer's destructor then removes the part file and the
  // chosen file stays as it was.
  if (!ok || !writer.finish()) notice(QString::fromStdString(path));
}

void Tfrm_historymessageform::clear_messages() {
  if (node_kind_ != kHistUser || current_user_ == 0) {
    notice(text_of("message_selectednull"));
    return;
  }
  const std::u16string question =
      format_text(get_text_or_empty("historymessageform_true_delelemsg"), {user_name(current_user_).toStdU16String()});
  // MB_DEFBUTTON2 puts the focus on No, so a stray Enter does not delete the conversation.
  if (MessageBox(this, QString::fromStdU16String(question), QStringLiteral("Korvu"),
                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
    return;
  if (row_count_ == 0) return;
  int deleted = -1;
  // Deletes up to the last id seen at loading, so a message that arrived since is kept and appears
  // after a refresh.
  if (!guarded("clearing the conversation", [&] { deleted = db()->delete_messages_through(scope_, last_id_); })) return;
  // A negative result means a failure that did not come as an error status; the display is then
  // left untouched, as the rows still exist.
  if (deleted < 0) {
    log_error("history: clearing the conversation with %u failed; nothing was deleted", current_user_);
    notice(QString::fromStdU16String(
        format_text(get_text_or_empty("historymessageform_clearfailed"), {user_name(current_user_).toStdU16String()})));
    return;
  }
  messages_.clear();
  // The known page starts name rows that are gone now and would mislead page_start.
  page_starts_.clear();
  lvw_messagelist->ItemsClear();
  clear_view();
  row_count_ = 0;
  page_ = 0;
  page_count_ = 0;
  pager->set_page(0, 0);
  show_count();
}

// The message pages are drawn in the view, never in the list, so in message mode the list has no
// rows for a single delete to act on: it does nothing, as the window always has.
void Tfrm_historymessageform::single_delete() {}

// Acts on the file list: deletion takes all selected rows, opening takes a single one.
void Tfrm_historymessageform::file_menu(int tag) {
  if (!file_mode_) return;
  const QList<QTreeWidgetItem*> rows = lvw_messagelist->selectedItems();
  if (tag == 2) {
    if (rows.isEmpty()) return;
    if (MessageBox(this, text_of("historymessageform_true_delelemsg1"), QStringLiteral("Korvu"),
                   MB_YESNO | MB_ICONQUESTION) != IDYES)
      return;
    // The ids go to the store, the pointers serve afterwards to find the same records in files_.
    std::vector<uint32_t> ids;
    std::vector<tag_file_data*> gone;
    for (QTreeWidgetItem* row : rows) {
      auto* f = static_cast<tag_file_data*>(TTreeView::NodeData(row));
      if (f == nullptr) continue;
      ids.push_back(f->id);
      gone.push_back(f);
    }
    int deleted = -1;
    if (!guarded("deleting file entries", [&] { deleted = db()->delete_files(ids); })) return;
    if (deleted < 0) {
      log_error("history: deleting %zu file entries failed; nothing was deleted", ids.size());
      notice(text_of("historymessageform_deletefailed"));
      return;
    }
    // Deleting an item takes it out of the tree. It happens before the records are erased, because
    // the rows point at them, and only after the store has confirmed the deletion.
    for (QTreeWidgetItem* row : rows) delete row;
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [&](const std::unique_ptr<tag_file_data>& f) {
                                  return std::find(gone.begin(), gone.end(), f.get()) != gone.end();
                                }),
                 files_.end());
    row_count_ = files_.size();
    page_count_ = static_cast<uint32_t>((row_count_ + kPageSize - 1) / kPageSize);
    // With pages of 20, deleting the one row on page 3 of 41 leaves 2 pages, and the window moves
    // to page 2; with nothing left it becomes 0.
    if (page_ > static_cast<int64_t>(page_count_)) page_ = page_count_;
    pager->set_page(static_cast<int>(page_), static_cast<int>(page_count_));
    // The page is drawn again (rows of the next page move up) and the count follows.
    show_page();
    return;
  }
  QTreeWidgetItem* row = lvw_messagelist->currentItem();
  // Without a current row the first selected one is opened.
  if (row == nullptr && !rows.isEmpty()) row = rows.front();
  auto* f = static_cast<tag_file_data*>(TTreeView::NodeData(row));
  if (f == nullptr) return;
  const std::string recv = folder_of(recv_folder, 0);
  const std::u16string local(f->local_filename);
  // An entry without a local name falls back to the received-files folder itself.
  const QString path = QString::fromStdString(local.empty() ? recv : utf16_to_utf8(local));
  // Received files open only from the received-files folder; the user's own sent files from where
  // they are. Nothing that could run is started.
  const QString inside = f->work_type == 0 ? QString::fromStdString(recv) : QString();
  // An empty answer means that there is nothing to open at this path under that rule, which gets
  // its own message, apart from the one for a failed start.
  if (file_open_target(path, inside, tag == 1).isEmpty()) {
    notice(text_of("historymessageform_filelogmsg1"));
    return;
  }
  // The file is there; the desktop may still have no program that opens it.
  if (!open_file_target(path, inside, tag == 1)) notice(text_of("historymessageform_filelogmsg2"));
}

// ---- painting -----------------------------------------------------------------------------------

void Tfrm_historymessageform::paint_top() {
  TCanvas* c = pbx_topbg->Canvas();
  const int w = pbx_topbg->Width, h = pbx_topbg->Height;
  if (skin == nullptr) {
    c->Brush->Color = kPanelColour;
    c->FillRect(TRect(0, 0, w, h));
    return;
  }
  // The skin's ground: the left edge, the middle stretched, the right edge.
  StretchBlt(c, 0, 0, 10, h, skin, 61, 0, 10, 42, SRCCOPY);
  // The skin's columns 61 to 70, 71 to 90 and 91 to 100 are used, 42 rows high. At a width of 780
  // the middle is drawn 760 wide and the right edge starts at 770; the lower bounds keep a very
  // narrow panel from getting negative sizes.
  StretchBlt(c, 10, 0, std::max(0, w - 20), h, skin, 71, 0, 20, 42, SRCCOPY);
  StretchBlt(c, std::max(10, w - 10), 0, 10, h, skin, 91, 0, 10, 42, SRCCOPY);
}

// ---- window procedure ---------------------------------------------------------------------------

void Tfrm_historymessageform::WndProc(TMessage& m) {
  // A case that returns has dealt with the message in full; whatever leaves the switch goes on to
  // the base class.
  switch (m.Msg) {
    case KVM_PAGE_FIRST:
    case KVM_PAGE_PREVIOUS:
    case KVM_PAGE_NEXT:
    case KVM_PAGE_LAST:
      go_page(m.Msg);
      return;
    case KVM_SIGNED_IN_NOTICE:
      // The tree is new, so the old selection and paging are forgotten; with loaded_ false the
      // next node selected is read even if it is the same user.
      rebuild_tree();
      current_user_ = current_club_ = 0;
      row_count_ = 0;
      page_ = 0;
      page_count_ = 0;
      loaded_ = false;
      return;
    case WM_GETMINMAXINFO:
      if (auto* mmi = WM_GETMINMAXINFO.lparam(m)) {
        // The window cannot be dragged smaller than 600 x 400.
        mmi->ptMinTrackSize.x = 600;
        mmi->ptMinTrackSize.y = 400;
      }
      return;
    case KVM_LANGUAGE_CHANGED:
      load_texts();
      return;
    case KVM_OBJECT_UNPACKED: {
      const std::string* path = KVM_OBJECT_UNPACKED.wparam(m);
      // The object's number travels in the second parameter, and the path is copied into a string
      // of its own before it is used.
      if (path != nullptr) place_object(utf8_to_utf16(*path), KVM_OBJECT_UNPACKED.lparam(m));
      return;
    }
    case KVM_HISTORY_IGNORED_1:
    case KVM_HISTORY_IGNORED_2:
      return;
    case KVM_VOICE_PLAYING:
      // Relayed by the main window: a clip of another window started.
      if (KVM_VOICE_PLAYING.wparam(m) != Handle()) stop_view_clips(rhv_view, 0);
      return;
    default:
      break;
  }
  TForm::WndProc(m);
}

// Closing is always allowed, so the contents are dropped at this point already. closing_ comes
// first: emptying the list changes its selection, and that handler must no longer act.
void Tfrm_historymessageform::FormCloseQuery(TObject*, bool& CanClose) {
  closing_ = true;
  CanClose = true;
  messages_.clear();
  files_.clear();
  lvw_messagelist->ItemsClear();
  clear_view();
  // Keeps the tree from reporting a new current node while its nodes are removed, which would
  // start loading again. It lasts to the end of the method.
  const QSignalBlocker quiet(tvw_deptuserlist);
  clear_tree();
}

void Tfrm_historymessageform::FormClose(TObject*, TCloseAction& Action) {
  closing_ = true;
  Hide();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindHistory, this);
  // The form is freed by the caller after this method, so the global pointer is given up here and
  // an open call in between makes a new window.
  Action = caFree;
  // The comparison keeps an older window from clearing the pointer of a newer one.
  if (g_historymessageform == this) g_historymessageform = nullptr;
}

}  // namespace kv
