/*
 * Runs the window of a server file store with a shared, a department and a personal area. The
 * tree, the file list and the search results carry bare pointers to entries owned by the listing
 * cache, so a replaced listing calls for a rebuild of the rows. Uploads and downloads go to the
 * transfer queue, with a progress window for each; creating, renaming and deleting send a web
 * request, keep it as pending and touch cache and rows after a successful reply. Stored uploads,
 * web replies and colleagues' changes enter through WndProc, while settings, rights and sending
 * pass through hooks.
 */
#include "client/transfer/edisk_form.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QInputDialog>
#include <QPainter>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTreeWidgetItem>

#include <algorithm>
#include <map>

#include "client/foundation/file_names.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/gui/drop_target.h"
#include "client/foundation/langres.h"
#include "client/foundation/text_format.h"
#include "client/platform/services.h"
#include "client/session/directory_messages.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/edisk_progress_form.h"
#include "client/transfer/edisk_transfer.h"
#include "platform/codepage.h"

namespace kv {

// Cleared by FormClose and by the destructor, in both cases only if it still names the window that
// is going.
Tfrm_ediskform* g_frm_ediskform = nullptr;

namespace {

// Item data role under which set_entry stores a row's cache entry and entry_of reads it back.
constexpr int kDataRole = Qt::UserRole + 7;
constexpr uint32_t MB_ICONINFORMATION_ = MB_ICONINFORMATION;
// Yes and No, No the default: the box's own flags (it offers only OK otherwise, so no question
// could ever be answered Yes).
constexpr uint32_t MB_QUESTION_ = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;

// Glyph n (16 x 16) of the skin's "image_edisk" strip, magenta see-through; null without a skin
// or with a strip too short.
QImage edisk_glyph(int n) {
  // Glyph n starts at x = 16 * n, so the strip must be at least 16 * (n + 1) wide: glyph 3, the
  // search magnifier, needs 64 pixels. Callers test the result with isNull and then leave the
  // glyph out.
  const TBitmap* strip = g_skinres != nullptr ? g_skinres->get_image(std::string_view("image_edisk")) : nullptr;
  if (strip == nullptr || strip->Width() < 16 * (n + 1) || strip->Height() < 16) return QImage();
  // Converting to 32-bit ARGB makes each scan line an array of QRgb, which the loop below relies
  // on. The comparison masks off the alpha byte, so magenta matches whatever its alpha is, and a
  // matching pixel becomes 0, fully transparent.
  QImage glyph = strip->image().copy(16 * n, 0, 16, 16).convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < 16; ++y) {
    auto* line = reinterpret_cast<QRgb*>(glyph.scanLine(y));
    for (int x = 0; x < 16; ++x)
      if ((line[x] & 0x00FFFFFF) == 0x00FF00FF) line[x] = 0;
  }
  return glyph;
}

// The folder tree: below the area nodes each folder shows the skin's glyph left of its icon, a
// box with a plus (it can open), with a minus (it is open) or a short line (no sub-folders); a
// click on the glyph opens or closes the folder as the toolkit's own branch does.
class TEdiskFolderTree : public TTreeView {
 public:
  using TTreeView::TTreeView;

 protected:
  // The glyph index follows the folder's state: 0 with sub-folders and closed, 1 with sub-folders
  // and open, 2 without sub-folders. The base class's own branch drawing is not called, so a
  // missing skin leaves the column empty.
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override {
    if (!index.parent().isValid() || rect.width() < 16) return;  // the area nodes have none
    const int n = model()->hasChildren(index) ? (isExpanded(index) ? 1 : 0) : 2;
    const QImage glyph = edisk_glyph(n);
    if (glyph.isNull()) return;
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 before taking off 16:
    // the glyph ends flush with the branch area. In a 26-pixel row it starts (26 - 16) / 2 = 5
    // pixels down.
    painter->drawImage(QPoint(rect.right() + 1 - 16, rect.top() + (rect.height() - 16) / 2), glyph);
  }
};

QString qs(std::u16string_view s) { return QString::fromStdU16String(std::u16string(s)); }
std::u16string us(const QString& s) { return s.toStdU16String(); }

// Last part of a backslash path: "\docs\a.txt" gives "a.txt"; a path without a backslash is
// returned whole.
std::u16string name_of(std::u16string_view path) {
  const size_t cut = path.find_last_of(u'\\');
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// Everything before the last backslash: "\docs\a.txt" gives "\docs", while "\a.txt" and a name
// without a backslash both give an empty string, which the tree code takes as the area itself.
std::u16string parent_of(std::u16string_view path) {
  const size_t cut = path.find_last_of(u'\\');
  return std::u16string(cut == std::u16string_view::npos ? std::u16string_view() : path.substr(0, cut));
}

// Taking name_of first keeps a dot in a folder name out of it: "\v1.2\readme" has no extension and
// gives an empty string, "\docs\a.tar.gz" gives "gz".
QString extension_of(std::u16string_view name) {
  const QString n = qs(name_of(name));
  const int dot = n.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : n.mid(dot + 1);
}

// One provider serves the file list and the search results; as a function-local static it is built
// on first use, not while the program loads.
QFileIconProvider& icon_provider() {
  static QFileIconProvider provider;
  return provider;
}

QIcon icon_for(std::u16string_view name) {
  // The icon of the kind of file the name's extension says (no file is looked at).
  return icon_provider().icon(QFileInfo(QStringLiteral("/nonexistent/x.") + extension_of(name)));
}

std::string utf8(std::u16string_view s) { return utf16_to_utf8(std::u16string(s)); }

}  // namespace

QString edisk_size_text(uint64_t bytes) {
  std::u16string out;
  Tfun_commoncc::format_size(static_cast<int64_t>(bytes), out);
  return qs(out);
}

// One set shared by the windows of this class. A hook may be unset, so each use tests it first; an
// unset one falls back to a default, refuses a right or makes the action do nothing.
Tedisk_form_hooks& Tfrm_ediskform::hooks() {
  static Tedisk_form_hooks h;
  return h;
}

// A null cache is allowed: cache() then looks up the global listing on each call. With a null
// queue the transfer windows still open, but no task is queued for them.
Tfrm_ediskform::Tfrm_ediskform(QWidget* owner, Tnet_edisk_queue* queue, Trun_edisklist* cache)
    : TFormSkinParent(owner), queue_(queue), cache_(cache) {
  set_sizeable(true);
  if (g_skinres != nullptr) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
  }
  // Buttons start disabled; update_tree_menu and update_list_menu switch them according to the
  // selection.
  auto button = [&](const char* name) {
    TSpeedButton* b = make<TSpeedButton>(name);
    b->Flat = true;
    b->Enabled = false;
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return b;
  };
  spt_upload = button("spt_upload");
  spt_createdir = button("spt_createdir");
  spt_download = button("spt_download");
  spt_downloadtodesk = button("spt_downloadtodesk");
  spt_rename = button("spt_rename");
  spt_delete = button("spt_delete");
  pnl_content = make<TPanel>("pnl_content");
  pbx_dirlist = make<TkvPaintBox>("pbx_dirlist", pnl_content);
  lbl_disktype = make<TLabel>("lbl_disktype", pbx_dirlist);
  tvw_disktype = make<TTreeView>("tvw_disktype", pbx_dirlist);
  tvw_edisklist = make<TEdiskFolderTree>("tvw_edisklist", pbx_dirlist);
  spl_content = make<TPanel>("spl_content", pnl_content);
  pnl_rightarea = make<TPanel>("pnl_rightarea", pnl_content);
  pnl_pathbar = make<TPanel>("pnl_pathbar", pnl_rightarea);
  pbx_search = make<TkvPaintBox>("pbx_search", pnl_pathbar);
  edt_search_edisk = make<TEdit>("edt_search_edisk", pnl_pathbar);
  spt_cancelsearch_edisk = make<TSpeedButton>("spt_cancelsearch_edisk", pnl_pathbar);
  spt_cancelsearch_edisk->setText(QStringLiteral("x"));
  spt_cancelsearch_edisk->Hide();
  rbt_usehttp = make<TRadioButton>("rbt_usehttp", pnl_rightarea);
  // The tags tell the two radio buttons apart in rbt_usehttpClick, which both share: 1 means HTTP,
  // another value TCP.
  rbt_usehttp->Tag = 1;
  rbt_usetcp = make<TRadioButton>("rbt_usetcp", pnl_rightarea);
  rbt_usetcp->Tag = 2;
  lvw_filelist = make<TListView>("lvw_filelist", pnl_rightarea);
  pnl_progress = make<TPanel>("pnl_progress", pnl_rightarea);
  pbx_progress = make<TkvPaintBox>("pbx_progress", pnl_progress);
  pnl_searchbg_edisk = make<TPanel>("pnl_searchbg_edisk");
  pnl_searchbg_edisk->setFrameShape(QFrame::Box);
  pnl_searchbg_edisk->Color = clWhite;
  lbl_searchnull = make<TLabel>("lbl_searchnull", pnl_searchbg_edisk);
  lbl_searchnull->setAlignment(Qt::AlignCenter);
  tvw_searchlist_edisk = make<TTreeView>("tvw_searchlist_edisk", pnl_searchbg_edisk);
  pnl_searchbg_edisk->Hide();

  for (TTreeView* t : {tvw_disktype, tvw_edisklist, tvw_searchlist_edisk}) {
    t->setHeaderHidden(true);
    t->setRootIsDecorated(false);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setFrameShape(QFrame::NoFrame);
  }
  // One indentation step is exactly the width of a branch glyph. With a smaller step the folders
  // directly under the area would have a branch rectangle narrower than 16 pixels, and
  // drawBranches would leave their glyph out.
  tvw_edisklist->setIndentation(16);
  tvw_edisklist->setIconSize(QSize(16, 16));
  tvw_edisklist->setStyleSheet(QStringLiteral("QTreeView::item { height: 26px; }"));
  tvw_searchlist_edisk->setStyleSheet(QStringLiteral("QTreeView::item { height: 30px; }"));
  tvw_disktype->setStyleSheet(QStringLiteral("QTreeView::item { height: 32px; }"));
  tvw_disktype->setCursor(Qt::PointingHandCursor);
  lvw_filelist->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvw_filelist->setRootIsDecorated(false);
  lvw_filelist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvw_filelist->setIconSize(QSize(16, 16));
  // The columns are name, size, date, extension and full path. Column 4, the path, doubles as the
  // key by which find_list_item finds a row.
  for (int i = 0; i < 5; ++i) lvw_filelist->ColumnsAdd(QString(), kColumnWidths[i]);

  // The menu items must exist before load_texts sets their captions, and load_texts must have
  // filled area_names_ before update_caption reads them.
  make_menu();
  load_texts();
  shown_disk_type = kDiskPersonal;
  update_caption();

  // The search edit's procedure goes through this window first.
  old_search_proc_ = edt_search_edisk->WindowProc;
  // search_edit_proc hands what it doesn't consume to the saved procedure, so the saving has to
  // come before this assignment; the other way round it would call itself.
  edt_search_edisk->WindowProc = [this](TMessage& m) { search_edit_proc(m); };
  edt_search_edisk->OnChange = [this](TObject*) { edt_search_ediskChange(); };
  spt_cancelsearch_edisk->OnClick = [this](TObject*) { cancel_search(); };
  tvw_disktype->OnClick = [this](TObject* s) { tvw_disktypeClick(s); };
  tvw_edisklist->OnChange = [this](TObject* s) { tvw_edisklistChange(s); };
  tvw_edisklist->OnClick = [this](TObject*) { update_tree_menu(); };
  lvw_filelist->OnClick = [this](TObject*) { update_list_menu(); };
  tvw_searchlist_edisk->OnClick = [this](TObject*) { open_search_result(); };
  // Covers selection changes made without a click, such as by keyboard.
  QObject::connect(lvw_filelist, &QTreeWidget::itemSelectionChanged, this, [this] { update_list_menu(); });
  tvw_edisklist->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(tvw_edisklist, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // A right click first makes the node under the pointer current, since the menu handlers act on
    // the current item and not on a position. A click beside the nodes keeps the current one.
    if (QTreeWidgetItem* node = tvw_edisklist->itemAt(at)) tvw_edisklist->setCurrentItem(node);
    update_tree_menu();
    // Tells rename and delete which view the menu was opened for; they reset it to null once they
    // have picked their row.
    popup_component = tvw_edisklist;
    const QPoint g = tvw_edisklist->viewport()->mapToGlobal(at);
    ppm_edisk->Popup(g.x(), g.y());
  });
  lvw_filelist->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(lvw_filelist, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // With a row selected, update_list_menu sets the toolbar buttons alone; the lines below copy
    // their state to the menu items, so that menu and toolbar agree for the same selection.
    update_list_menu();
    mmu_edisk_upload->Enabled = spt_upload->Enabled.get();
    mmu_edisk_createdir->Enabled = spt_createdir->Enabled.get();
    mmu_edisk_download->Enabled = spt_download->Enabled.get();
    mmu_edisk_download_desktop->Enabled = spt_downloadtodesk->Enabled.get();
    mmu_edisk_rename->Enabled = spt_rename->Enabled.get();
    mmu_edisk_delete->Enabled = spt_delete->Enabled.get();
    popup_component = lvw_filelist;
    const QPoint g = lvw_filelist->viewport()->mapToGlobal(at);
    ppm_edisk->Popup(g.x(), g.y());
  });
  tvw_searchlist_edisk->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(tvw_searchlist_edisk, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* node = tvw_searchlist_edisk->itemAt(at);
    if (node == nullptr) return;
    tvw_searchlist_edisk->setCurrentItem(node);
    // Search results may be downloaded or deleted but not renamed, and they offer no place to
    // upload to or to create a folder in.
    mmu_edisk_upload->Enabled = false;
    mmu_edisk_createdir->Enabled = false;
    mmu_edisk_download->Enabled = true;
    mmu_edisk_download_desktop->Enabled = true;
    mmu_edisk_rename->Enabled = false;
    mmu_edisk_delete->Enabled = true;
    popup_component = tvw_searchlist_edisk;
    const QPoint g = tvw_searchlist_edisk->viewport()->mapToGlobal(at);
    ppm_edisk->Popup(g.x(), g.y());
  });
  QObject::connect(tvw_edisklist, &QTreeWidget::itemDoubleClicked, this, [](QTreeWidgetItem* node, int) {
    if (node->childCount() > 0) node->setExpanded(!node->isExpanded());
  });
  // The toolbar buttons share their menu items' handlers (no popup component: the toolbar).
  auto both = [this](TSpeedButton* b, TMenuItem* item, void (Tfrm_ediskform::*handler)(TObject*)) {
    b->OnClick = [this, handler](TObject* s) {
      popup_component = nullptr;
      (this->*handler)(s);
    };
    // The menu item's handler keeps popup_component as the context menu set it, while the button's
    // handler above clears it. Rename and delete can therefore read null as a click on the
    // toolbar.
    item->OnClick = [this, handler](TObject* s) { (this->*handler)(s); };
  };
  both(spt_upload, mmu_edisk_upload, &Tfrm_ediskform::mmu_edisk_uploadClick);
  both(spt_createdir, mmu_edisk_createdir, &Tfrm_ediskform::mmu_edisk_createdirClick);
  both(spt_download, mmu_edisk_download, &Tfrm_ediskform::mmu_edisk_downloadClick);
  both(spt_downloadtodesk, mmu_edisk_download_desktop, &Tfrm_ediskform::mmu_edisk_download_desktopClick);
  both(spt_rename, mmu_edisk_rename, &Tfrm_ediskform::mmu_edisk_renameClick);
  both(spt_delete, mmu_edisk_delete, &Tfrm_ediskform::mmu_edisk_deleteClick);
  rbt_usehttp->OnClick = [this](TObject* s) { rbt_usehttpClick(s); };
  rbt_usetcp->OnClick = [this](TObject* s) { rbt_usehttpClick(s); };
  pbx_progress->OnPaint = [this](TObject*) { paint_usage(); };
  // The search box: a white field in a flat frame with the skin's magnifier at its left.
  pbx_search->OnPaint = [this](TObject*) {
    QImage* target = pbx_search->Canvas()->image();
    if (target == nullptr) return;
    QPainter p(target);
    const int w = pbx_search->width(), h = pbx_search->height();
    const QRect field(2, 4, std::max(10, w - 6), std::max(10, h - 8));
    p.fillRect(field, Qt::white);
    p.setPen(QColor(0x96, 0xaa, 0xc8));
    // A one-pixel outline drawn by QPainter reaches one pixel beyond the rectangle's width and
    // height, so the rectangle is shrunk by one to keep the outline on the white field.
    p.drawRect(field.adjusted(0, 0, -1, -1));
    const QImage glyph = edisk_glyph(3);
    if (!glyph.isNull()) p.drawImage(QPoint(8, field.top() + (field.height() - 16) / 2), glyph);
  };

  // Saved sizes.
  Tedisk_form_hooks& h = hooks();
  // Without a read hook the built-in size is used. save_sizes writes the same section and keys, so
  // the two must change together.
  auto read = [&](const char* key, int fallback) { return h.read_int ? h.read_int("edisk", key, fallback) : fallback; };
  for (int i = 0; i < 5; ++i) {
    const std::string key = "lvwc" + std::to_string(i);
    // A column restored at zero width would be hard to get hold of with the mouse, so at least 20
    // pixels are given.
    lvw_filelist->setColumnWidth(i, std::max(20, read(key.c_str(), kColumnWidths[i])));
  }
  resize(std::max(500, read("formw", kFormWidth)), std::max(400, read("formh", kFormHeight)));
  pbx_dirlist->Width = std::max(80, read("leftwidth", kLeftWidth));
  setMinimumSize(500, 400);
  layout_caption();
  // Comes after the left width is restored, because layout reads it from pbx_dirlist to divide the
  // body.
  layout();
}

Tfrm_ediskform::~Tfrm_ediskform() {
  // The global may by now name a newer window, which must stay registered.
  if (g_frm_ediskform == this) g_frm_ediskform = nullptr;
}

// Looked up on each use instead of being stored, so a global listing that is replaced or dropped
// later is noticed. The result may be null, and the callers check it.
Trun_edisklist* Tfrm_ediskform::cache() const { return cache_ != nullptr ? cache_ : g_edisklist; }

QString Tfrm_ediskform::text_of(const char* key) const { return qs(get_text_or_empty(key)); }

// Without the hook each right counts as missing, so the tree shows its refusal row and the checked
// actions are turned down.
bool Tfrm_ediskform::right(int n) const { return hooks().has_right && hooks().has_right(n); }

void Tfrm_ediskform::box(const char* key) {
  MessageBox(this, text_of(key), QStringLiteral("Korvu"), MB_ICONINFORMATION_);
}

bool Tfrm_ediskform::ask(const QString& text) {
  return MessageBox(this, text, QStringLiteral("Korvu"), MB_QUESTION_) == IDYES;
}

void Tfrm_ediskform::make_menu() {
  ppm_edisk = new TPopupMenu(this);
  ppm_edisk->setObjectName(QStringLiteral("ppm_edisk"));
  // The captions stay empty here; load_texts fills them.
  mmu_edisk_upload = ppm_edisk->Add(QStringLiteral("mmu_edisk_upload"), QString());
  mmu_edisk_createdir = ppm_edisk->Add(QStringLiteral("mmu_edisk_createdir"), QString());
  ppm_edisk->addSeparator();
  mmu_edisk_download = ppm_edisk->Add(QStringLiteral("mmu_edisk_download"), QString());
  mmu_edisk_download_desktop = ppm_edisk->Add(QStringLiteral("mmu_edisk_download_desktop"), QString());
  ppm_edisk->addSeparator();
  mmu_edisk_rename = ppm_edisk->Add(QStringLiteral("mmu_edisk_rename"), QString());
  mmu_edisk_move = ppm_edisk->Add(QStringLiteral("mmu_edisk_move"), QString());
  // Moving has nothing behind it yet, so it is not offered.
  mmu_edisk_move->Visible = false;
  ppm_edisk->addSeparator();
  mmu_edisk_delete = ppm_edisk->Add(QStringLiteral("mmu_edisk_delete"), QString());
}

void Tfrm_ediskform::load_texts() {
  if (g_langres != nullptr) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Size = g_langres->font_size;
    Font.Height = 0;
  }
  setFont(Font.to_qfont());
  mmu_edisk_upload->Caption = text_of("edisk_mmu_upload");
  mmu_edisk_createdir->Caption = text_of("edisk_mmu_createdir");
  mmu_edisk_download->Caption = text_of("edisk_mmu_download");
  mmu_edisk_download_desktop->Caption = text_of("edisk_mmu_download_desk");
  mmu_edisk_rename->Caption = text_of("edisk_mmu_rename");
  mmu_edisk_move->Caption = text_of("edisk_mmu_move");
  mmu_edisk_delete->Caption = text_of("edisk_mmu_delete");
  spt_upload->setText(text_of("edisk_mmu_upload1"));
  spt_createdir->setText(text_of("edisk_mmu_createdir1"));
  spt_download->setText(text_of("edisk_mmu_download1"));
  spt_downloadtodesk->setText(text_of("edisk_mmu_download_desk1"));
  spt_rename->setText(text_of("edisk_mmu_rename1"));
  spt_delete->setText(text_of("edisk_mmu_delete1"));
  rbt_usehttp->setText(text_of("edisk_rbt_usehttp"));
  rbt_usetcp->setText(text_of("edisk_rbt_usetcp"));
  // The order is that of the disk type numbers: the window caption, the area node and the rows of
  // tvw_disktype are indexed by disk type, so shared, department and personal must stay at 0, 1
  // and 2.
  area_names_[0] = get_text_or_empty("ediskform_sharedircap");
  area_names_[1] = get_text_or_empty("ediskform_deptdircap");
  area_names_[2] = get_text_or_empty("ediskform_mydircap");
  lbl_searchnull->setText(text_of("ediskform_searchnull"));
  lbl_disktype->setText(text_of("ediskform_lbl_disktype"));
  QStringList captions;
  // The text keys count from 1 and the columns from 0: ediskform_listcap1 heads column 0.
  for (int i = 1; i <= 5; ++i) captions << text_of(("ediskform_listcap" + std::to_string(i)).c_str());
  lvw_filelist->setHeaderLabels(captions);
  placeholder = text_of("ediskform_searchedit");
  edt_search_edisk->Hint = text_of("ediskform_searchedit_hint");
  tvw_disktype->clear();
  for (int i = 0; i < 3; ++i) tvw_disktype->ItemsAdd(nullptr, qs(area_names_[i]));
}

// Making the area node current runs tvw_edisklistChange, which fills the list with the files of
// the area's top level. The drop target is made once and lives until FormClose.
void Tfrm_ediskform::FormCreate(TObject*) {
  build_tree(shown_disk_type);
  if (tvw_edisklist->topLevelItemCount() > 0) {
    tvw_edisklist->setCurrentItem(tvw_edisklist->topLevelItem(0));
    update_tree_menu();
    update_usage();
  }
  if (QTreeWidgetItem* row = tvw_disktype->topLevelItem(static_cast<int>(shown_disk_type)))
    tvw_disktype->setCurrentItem(row);
  if (!drop_target_) {
    drop_target_ = std::make_unique<Tfun_droptarget>(this);
    drop_target_->on_drop = [this](TObject*, const QMimeData* data, uint32_t, POINT) {
      on_drop(Tfun_droptarget::local_files(data));
    };
    // Dragging over the tree moves the current node along, and upload_file later takes the target
    // folder from it, so a drop lands in the folder last hovered. The position comes in screen
    // coordinates and is mapped to the tree's viewport before the lookup.
    drop_target_->on_drag_over = [this](POINT at) {
      if (!tvw_edisklist->isVisible()) return;
      const QPoint p = tvw_edisklist->viewport()->mapFromGlobal(QPoint(at.x, at.y));
      if (QTreeWidgetItem* node = tvw_edisklist->itemAt(p)) tvw_edisklist->setCurrentItem(node);
    };
    drop_target_->on_drag_leave = [] {};
  }
  // The saved text "true", in upper or lower case, or "1" chooses HTTP; anything else, including
  // no saved value or no hook, chooses TCP.
  const QString http = hooks().read_text ? hooks().read_text("normal", "rbt_usehttp") : QString();
  const bool use_http = http.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0 || http == QStringLiteral("1");
  rbt_usehttp->Checked = use_http;
  rbt_usetcp->Checked = !use_http;
}

void Tfrm_ediskform::FormShow(TObject*) { update_search_placeholder(false); }

// The flag lets the sizes be written once per window, on the first close, even if closing is
// reported again. Without a write hook nothing is written and the flag stays unset.
void Tfrm_ediskform::save_sizes() {
  if (sizes_saved_ || !hooks().write_int) return;
  sizes_saved_ = true;
  for (int i = 0; i < 5; ++i) {
    const std::string key = "lvwc" + std::to_string(i);
    hooks().write_int("edisk", key.c_str(), lvw_filelist->columnWidth(i));
  }
  hooks().write_int("edisk", "formw", width());
  hooks().write_int("edisk", "formh", height());
  hooks().write_int("edisk", "leftwidth", pbx_dirlist->Width.get());
}

// Sizes are read while the widgets are still there. The global is cleared at once, so that the
// closing window is not taken for an open one in the time before caFree has it destroyed.
void Tfrm_ediskform::FormClose(TObject*, TCloseAction& Action) {
  save_sizes();
  drop_target_.reset();
  // Replies that come later reach no window.
  mkdir_request_.reset();
  delete_request_.reset();
  rename_request_.reset();
  if (g_frm_ediskform == this) g_frm_ediskform = nullptr;
  Action = caFree;
}

void Tfrm_ediskform::FormResize(TObject*) {
  layout_caption();
  layout();
}

// The toolbar buttons sit directly on the window, above pnl_content, so their places are tested
// here; other points give false. The point is in the window's coordinates, because geometry() is
// relative to the parent.
bool Tfrm_ediskform::hit_test_client(int x, int y) {
  for (TSpeedButton* b : {spt_upload, spt_createdir, spt_download, spt_downloadtodesk, spt_rename, spt_delete}) {
    if (b->geometry().contains(x, y)) return true;
  }
  return false;
}

// Serves both radio buttons: the sender's Tag decides, and a sender that is no control falls back
// to the state of rbt_usehttp. FormCreate reads the saved text back.
void Tfrm_ediskform::rbt_usehttpClick(TObject* Sender) {
  auto* b = dynamic_cast<TControlProps*>(static_cast<QObject*>(Sender));
  const bool http = b != nullptr ? b->Tag == 1 : rbt_usehttp->isChecked();
  if (hooks().write_text)
    hooks().write_text("normal", "rbt_usehttp", http ? QStringLiteral("true") : QStringLiteral("false"));
}

// ---------------------------------------------------------------------------------------------
// Browsing

void Tfrm_ediskform::update_caption() {
  // The std::min shows a disk type beyond 2 under the personal area's name instead of reading past
  // area_names_.
  Caption =
      text_of("ediskform_title") + QStringLiteral(" - ") + qs(area_names_[std::min<uint32_t>(shown_disk_type, 2)]);
}

void Tfrm_ediskform::tvw_disktypeClick(TObject*) {
  QTreeWidgetItem* row = tvw_disktype->currentItem();
  if (row == nullptr) return;
  // The row number is the disk type, since load_texts adds the rows in that order.
  select_disk_type(static_cast<uint32_t>(tvw_disktype->indexOfTopLevelItem(row)));
}

// Choosing the area already shown keeps the tree as it is, with its open folders and current node;
// the search closes, and the usage bar and the caption are refreshed. An unknown type closes the
// search and changes nothing else.
void Tfrm_ediskform::select_disk_type(uint32_t disk_type) {
  hide_search();
  if (disk_type > kDiskPersonal) return;
  if (QTreeWidgetItem* row = tvw_disktype->topLevelItem(static_cast<int>(disk_type))) tvw_disktype->setCurrentItem(row);
  if (disk_type != shown_disk_type) {
    lvw_filelist->clear();
    // Must be set before the area node becomes current below: the change handler fills the list
    // for shown_disk_type, and with the old value it would list the previous area.
    shown_disk_type = disk_type;
    build_tree(disk_type);
    if (tvw_edisklist->topLevelItemCount() > 0) {
      tvw_edisklist->setCurrentItem(tvw_edisklist->topLevelItem(0));
      update_tree_menu();
    }
  }
  update_usage();
  pbx_progress->Invalidate();
  update_caption();
  layout();
}

// Null stands for no item, for the area node and for the row that tells of a missing right. The
// entry belongs to the cache, so the pointer is good until the cache drops it.
const tag_edisk_node* Tfrm_ediskform::entry_of(QTreeWidgetItem* item) const {
  if (item == nullptr) return nullptr;
  return static_cast<const tag_edisk_node*>(item->data(0, kDataRole).value<void*>());
}

namespace {
// The QVariant carries the pointer as void*, hence the const_cast; entry_of gives it back as
// const, so reading a row does not open a way to change the entry.
void set_entry(QTreeWidgetItem* item, const tag_edisk_node* entry) {
  item->setData(0, kDataRole, QVariant::fromValue(static_cast<void*>(const_cast<tag_edisk_node*>(entry))));
}
// Rights go by area: viewing is 14 for shared, 17 for department and 20 for personal; uploading is
// 15 and 18; creating, renaming and deleting is 16 and 19. Such changes in the personal area are
// not checked against an area right.
int view_right(uint32_t disk_type) { return disk_type == kDiskShared ? 14 : disk_type == kDiskDept ? 17 : 20; }
}  // namespace

void Tfrm_ediskform::build_tree(uint32_t disk_type) {
  Trun_edisklist* list = cache();
  if (list == nullptr) return;
  // The search results hold entry pointers as well, so an open panel is emptied along with the
  // tree.
  hide_search();
  {
    // The rows name entries a cleared listing has freed already: they go without the selection
    // handlers reading them.
    const QSignalBlocker list_quiet(lvw_filelist);
    const QSignalBlocker tree_quiet(tvw_edisklist);
    lvw_filelist->clear();
    tvw_edisklist->clear();
  }
  // The map points at the nodes just deleted; entries left in it would make find_folder_node and
  // find_parent_node return dangling pointers.
  folder_nodes_.clear();
  auto* area = new QTreeWidgetItem(tvw_edisklist);
  area->setText(0, qs(area_names_[std::min<uint32_t>(disk_type, 2)]));
  area->setIcon(0, QFileIconProvider().icon(disk_type == kDiskPersonal ? QFileIconProvider::Computer
                                                                       : QFileIconProvider::Network));
  // The area node carries no entry; get_current_folder and tvw_edisklistChange read that as the
  // top level.
  set_entry(area, nullptr);

  if (!right(view_right(disk_type))) {
    // Without the view right a single row with the refusal text stands in place of the folders,
    // and it carries no entry, so the menu handlers find nothing to act on.
    auto* none = new QTreeWidgetItem(area);
    none->setText(0, text_of("ediskform_edisk_nopure"));
    set_entry(none, nullptr);
  } else {
    const QIcon folder_icon = QFileIconProvider().icon(QFileIconProvider::Folder);
    // The path-to-node map finds a folder's parent at once (folders come by increasing path
    // length, so a parent is in the map before its children).
    const size_t n = list->count(disk_type);
    for (size_t i = 0; i < n; ++i) {
      const tag_edisk_node* e = list->at(disk_type, i);
      if (e == nullptr || !e->folder) continue;
      // For "\docs\plans" the parent key is "\docs", whose node is already in the map. For "\docs"
      // the key is empty and not found, so the node goes under the area, as does a folder whose
      // parent is not in the listing.
      auto parent = folder_nodes_.find(parent_of(e->path));
      QTreeWidgetItem* under = parent != folder_nodes_.end() ? parent->second : area;
      auto* node = new QTreeWidgetItem(under);
      node->setText(0, qs(name_of(e->path)));
      node->setIcon(0, folder_icon);
      set_entry(node, e);
      folder_nodes_.emplace(e->path, node);
    }
  }
  area->setExpanded(true);
  tvw_edisklist->viewport()->update();
}

// Top-level paths and unknown parents end at the area node. Before build_tree has run the tree is
// empty, and the result is null.
QTreeWidgetItem* Tfrm_ediskform::find_parent_node(std::u16string_view path) const {
  const std::u16string parent = parent_of(path);
  if (!parent.empty()) {
    if (QTreeWidgetItem* node = find_folder_node(parent)) return node;
  }
  return tvw_edisklist->topLevelItem(0);
}

QTreeWidgetItem* Tfrm_ediskform::find_folder_node(std::u16string_view path) const {
  if (path.empty()) return nullptr;
  auto it = folder_nodes_.find(std::u16string(path));
  return it != folder_nodes_.end() ? it->second : nullptr;
}

// The map is keyed by path, so the entry is taken out and put in again under the new path;
// changing the text alone would leave the node to be found under its old name. The iterator is
// invalid after erase, which is why node is copied first.
void Tfrm_ediskform::rename_folder_node(std::u16string_view from, std::u16string_view to) {
  auto it = folder_nodes_.find(std::u16string(from));
  if (it == folder_nodes_.end()) return;
  QTreeWidgetItem* node = it->second;
  folder_nodes_.erase(it);
  node->setText(0, qs(name_of(to)));
  folder_nodes_.emplace(std::u16string(to), node);
}

// A linear walk that compares the path in column 4, case-sensitively. The list holds one folder's
// files, so null for a file elsewhere in the area is a normal result.
QTreeWidgetItem* Tfrm_ediskform::find_list_item(std::u16string_view path) const {
  const QString text = qs(path);
  for (int i = 0; i < lvw_filelist->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = lvw_filelist->topLevelItem(i);
    if (item->text(4) == text) return item;
  }
  return nullptr;
}

// The area node, or no current node, passes an empty folder, which fill_file_list takes as the top
// level.
void Tfrm_ediskform::tvw_edisklistChange(TObject*) {
  const tag_edisk_node* e = entry_of(tvw_edisklist->currentItem());
  fill_file_list(shown_disk_type, e != nullptr ? std::u16string_view(e->path) : std::u16string_view());
}

// Picks the files directly inside folder from the flat listing by where their last backslash is.
// With folder "\docs" (5 characters), "\docs\a.txt" has it at 5 and its first 5 characters match;
// "\docs\x\b.txt" has it at 7 and is passed over. At the top level folder is empty and the
// backslash must be at 0.
void Tfrm_ediskform::fill_file_list(uint32_t disk_type, std::u16string_view folder) {
  Trun_edisklist* list = cache();
  if (list == nullptr) return;
  lvw_filelist->clear();
  if (!right(view_right(disk_type))) return;
  const size_t n = list->count(disk_type);
  for (size_t i = 0; i < n; ++i) {
    const tag_edisk_node* e = list->at(disk_type, i);
    if (e == nullptr || e->folder) continue;
    const size_t cut = e->path.find_last_of(u'\\');
    if (cut == std::u16string::npos) continue;
    const bool top = cut == 0 && folder.empty();
    const bool inside = cut == folder.size() && std::u16string_view(e->path).substr(0, cut) == folder;
    if (top || inside) add_file_item(e);
  }
}

// Column 4 must hold the exact cache path, because find_list_item compares against it; the rename
// code updates it together with column 0.
void Tfrm_ediskform::set_list_item(QTreeWidgetItem* item, const tag_edisk_node* e) {
  item->setText(0, qs(name_of(e->path)));
  item->setText(1, edisk_size_text(e->size));
  item->setText(2, QString::fromStdString(e->date));
  item->setText(3, extension_of(e->path));
  item->setText(4, qs(e->path));
  item->setIcon(0, icon_for(e->path));
  set_entry(item, e);
}

// Checks the file against the current tree node, because add_file_entry calls this for files from
// the whole area: with "\docs" current, want is "\docs\", and a new "\b.txt" adds no row. Without
// a current node the row is added unchecked.
void Tfrm_ediskform::add_file_item(const tag_edisk_node* e) {
  if (QTreeWidgetItem* node = tvw_edisklist->currentItem()) {
    const tag_edisk_node* folder = entry_of(node);
    const std::u16string want = folder != nullptr ? folder->path + u"\\" : u"\\";
    const size_t cut = e->path.find_last_of(u'\\');
    if (cut == std::u16string::npos || e->path.substr(0, cut + 1) != want) return;
  }
  set_list_item(new QTreeWidgetItem(lvw_filelist), e);
}

// Sets the menu items from the current tree node, then copies them to the toolbar. Uploading and
// creating stay enabled without the right for them, which their handlers check on the click. With
// no current node the function returns before the copying, and the buttons keep their state.
void Tfrm_ediskform::update_tree_menu() {
  for (TMenuItem* i : {mmu_edisk_createdir, mmu_edisk_upload}) i->Enabled = true;
  for (TMenuItem* i :
       {mmu_edisk_download, mmu_edisk_download_desktop, mmu_edisk_delete, mmu_edisk_move, mmu_edisk_rename})
    i->Enabled = false;
  QTreeWidgetItem* node = tvw_edisklist->currentItem();
  if (node == nullptr) return;
  const tag_edisk_node* e = entry_of(node);
  mmu_edisk_delete->Enabled = e != nullptr;
  if (e != nullptr) {
    const bool file = !e->folder;
    mmu_edisk_download->Enabled = file;
    mmu_edisk_download_desktop->Enabled = file;
    mmu_edisk_move->Enabled = file;
    // A folder can be renamed while it has no sub-folders in the tree and the list shows no files.
    // This relies on the list showing the contents of the current node.
    mmu_edisk_rename->Enabled = file || (node->childCount() == 0 && lvw_filelist->topLevelItemCount() == 0);
  }
  spt_upload->Enabled = mmu_edisk_upload->Enabled.get();
  spt_download->Enabled = mmu_edisk_download->Enabled.get();
  spt_downloadtodesk->Enabled = mmu_edisk_download_desktop->Enabled.get();
  spt_rename->Enabled = mmu_edisk_rename->Enabled.get();
  spt_delete->Enabled = mmu_edisk_delete->Enabled.get();
  spt_createdir->Enabled = mmu_edisk_createdir->Enabled.get();
}

// With a row selected the toolbar buttons are switched on; without one they fall back to what the
// tree node permits. While the list has the focus, the delete button follows the list alone,
// matching mmu_edisk_deleteClick, which then takes the list's row.
void Tfrm_ediskform::update_list_menu() {
  const bool selected = lvw_filelist->currentItem() != nullptr && !lvw_filelist->selectedItems().isEmpty();
  for (TSpeedButton* b : {spt_upload, spt_createdir, spt_download, spt_downloadtodesk, spt_rename, spt_delete})
    b->Enabled = selected;
  if (!selected) update_tree_menu();
  if (lvw_filelist->hasFocus()) spt_delete->Enabled = selected;
}

void Tfrm_ediskform::update_usage() {
  Trun_edisklist* list = cache();
  if (list == nullptr) return;
  const Tedisk_quota which = shown_disk_type == kDiskShared ? kQuotaShared
                             : shown_disk_type == kDiskDept ? kQuotaDept
                                                            : kQuotaPersonal;
  const uint64_t used = list->used(shown_disk_type);
  const uint64_t quota_mb = list->quota(which);
  // The cache gives quotas in MB and use in bytes. With 25 MB used of 100 the ratio is 26214400 /
  // 104857600 = 0.25. It may exceed 1 when more is stored than allowed; paint_usage caps it.
  const uint64_t quota = quota_mb * 1024 * 1024;
  // A quota of 0 leaves no room at all: the bar is full.
  if (used == 0 && quota != 0) {
    usage_ratio = 0;
  } else {
    usage_ratio = quota == 0 ? 1.0f : static_cast<float>(static_cast<double>(used) / static_cast<double>(quota));
  }
  usage_label = edisk_size_text(used) + QStringLiteral(" / ") + edisk_size_text(quota) + QStringLiteral(" ( ") +
                QString::number(quota_mb) + QStringLiteral(" MB )");
  pbx_progress->Invalidate();
}

void Tfrm_ediskform::paint_usage() {
  TCanvas* c = pbx_progress->Canvas();
  const int w = pbx_progress->width(), h = pbx_progress->height();
  c->Brush->Color = clWhite;
  c->FillRect(TRect(0, 0, w, h));
  c->Brush->Color = TColor(0x00A08060);
  c->FrameRect(TRect(0, 0, w, h));
  const int inner = std::max(0, w - 4);
  // A ratio of 1 or more fills the whole inner width, so overuse does not paint past the frame. A
  // bar 204 pixels wide has 200 inside its two-pixel margins; at 0.25 it fills 50, from x = 2 to
  // 52. From 0.9 on the fill changes colour.
  const int fill = usage_ratio >= 1 ? inner : static_cast<int>(static_cast<float>(inner) * std::max(0.0f, usage_ratio));
  if (fill > 0) {
    c->Brush->Color = usage_ratio >= 0.9f ? TColor(0x004040E0) : TColor(0x00E0A040);
    c->FillRect(TRect(2, 2, 2 + fill, h - 2));
  }
  c->Font->Color = clBlack;
  TRect r(0, 0, w, h);
  // A clear brush keeps the text from painting its own background over the bar; the solid style is
  // put back afterwards for the next fill.
  c->Brush->Style = bsClear;
  c->DrawText(usage_label, r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  c->Brush->Style = bsSolid;
}

// Works down from the window's size: the toolbar, then the body, split into the left column, a
// 5-pixel splitter and the right side. The std::max calls keep a small window from producing
// negative sizes.
void Tfrm_ediskform::layout() {
  const int top = title_height;
  int x = 10;
  for (TSpeedButton* b : {spt_upload, spt_createdir, spt_download, spt_downloadtodesk, spt_rename, spt_delete}) {
    const int w = std::max(64, b->sizeHint().width() + 8);
    b->SetBounds(x, top + 7, w, 30);
    x += w + 6;
  }
  const int body_top = top + 50;
  const int body_w = std::max(100, width() - 20);
  const int body_h = std::max(100, height() - body_top - 12);
  pnl_content->SetBounds(10, body_top, body_w, body_h);
  // 85 is the splitter's 5 plus the 80 pixels the right side keeps. The upper bound is itself
  // raised to 80, as std::clamp is undefined when the upper bound is below the lower: with a body
  // of 100 the bounds are 80 and 80, not 80 and 15.
  const int left_w = std::clamp(pbx_dirlist->Width.get(), 80, std::max(80, body_w - 85));
  pbx_dirlist->SetBounds(0, 0, left_w, body_h);
  lbl_disktype->SetBounds(6, 0, left_w - 12, 20);
  tvw_disktype->SetBounds(0, 20, left_w, 96);
  tvw_edisklist->SetBounds(0, 20 + 96, left_w, std::max(10, body_h - 116));
  spl_content->SetBounds(left_w, 0, 5, body_h);
  const int right_w = std::max(80, body_w - left_w - 5);
  pnl_rightarea->SetBounds(left_w + 5, 0, right_w, body_h);
  pnl_pathbar->SetBounds(0, 0, right_w, 32);
  pbx_search->SetBounds(0, 0, right_w, 32);
  // The magnifier takes the first 30 pixels, and the 59 taken off leave room for the cancel button
  // as well. On a right side 300 wide the edit runs from 30 to 271 and the button from 273 to 293.
  edt_search_edisk->SetBounds(30, 7, std::max(20, right_w - 59), 18);
  spt_cancelsearch_edisk->SetBounds(30 + std::max(20, right_w - 59) + 2, 7, 20, 18);
  const int tcp_w = rbt_usetcp->sizeHint().width() + 4, http_w = rbt_usehttp->sizeHint().width() + 4;
  rbt_usetcp->SetBounds(std::max(0, right_w - tcp_w), 32 + 6, tcp_w, 20);
  rbt_usehttp->SetBounds(std::max(0, right_w - tcp_w - 12 - http_w), 32 + 6, http_w, 20);
  // The terms add up to body_h - 92. With a body of 400 the list is 308 high and runs from 62 to
  // 370, and the usage bar goes from 376 to 397, three pixels above the bottom.
  const int list_h = std::max(20, body_h - 32 - 35 - 27 + 32 - 30);
  lvw_filelist->SetBounds(0, 32 + 30, right_w, list_h);
  pnl_progress->SetBounds(0, 32 + 30 + list_h + 6, right_w, 21);
  pbx_progress->SetBounds(0, 0, right_w, 21);
  if (pnl_searchbg_edisk->isVisible()) {
    // The panel is a child of the window, not of the path bar, so it can lie over the list. Its
    // place is therefore the sum of the three parents' offsets, two pixels below the 32-pixel
    // search bar.
    pnl_searchbg_edisk->SetBounds(pnl_content->x() + pnl_rightarea->x() + pnl_pathbar->x(),
                                  pnl_content->y() + pnl_rightarea->y() + pnl_pathbar->y() + 32 + 2, right_w,
                                  pnl_searchbg_edisk->height());
    tvw_searchlist_edisk->SetBounds(1, 1, right_w - 2, pnl_searchbg_edisk->height() - 2);
    lbl_searchnull->SetBounds(1, 1, right_w - 2, pnl_searchbg_edisk->height() - 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Search

void Tfrm_ediskform::edt_search_ediskChange() {
  tvw_searchlist_edisk->clear();
  const QString text = edt_search_edisk->text().trimmed();
  // The placeholder is real text in the edit, so it must be ruled out here, or it would itself be
  // searched for.
  if (text.isEmpty() || text == placeholder) {
    spt_cancelsearch_edisk->Hide();
    return;
  }
  spt_cancelsearch_edisk->Show();
  // Receives pointers to the cache's own entries, which the result rows keep; this is why the rows
  // are cleared whenever the panel closes.
  std::vector<tag_edisk_node*> found;
  if (Trun_edisklist* list = cache()) list->search(us(text), found);
  const int right_w = pnl_pathbar->width();
  if (found.empty()) {
    pnl_searchbg_edisk->SetBounds(0, 0, right_w, kSearchNoneHeight);
    tvw_searchlist_edisk->Hide();
    lbl_searchnull->Show();
  } else {
    const QIcon folder_icon = icon_provider().icon(QFileIconProvider::Folder);
    for (const tag_edisk_node* e : found) {
      auto* node = new QTreeWidgetItem(tvw_searchlist_edisk);
      const QString path = qs(e->path);
      node->setText(0, path);
      node->setToolTip(0, path);
      node->setIcon(0, e->folder ? folder_icon : icon_for(e->path));
      set_entry(node, e);
    }
    // One row height per result plus 2, for a frame pixel at the top and one at the bottom. The
    // position given here is provisional: layout moves the panel into place and, as it skips a
    // hidden panel, has to be called after Show.
    pnl_searchbg_edisk->SetBounds(0, 0, right_w, kSearchRowHeight * static_cast<int>(found.size()) + 2);
    lbl_searchnull->Hide();
    tvw_searchlist_edisk->Show();
    // The first result starts as the current one, so Return and the arrow keys have a row to work
    // from.
    tvw_searchlist_edisk->setCurrentItem(tvw_searchlist_edisk->topLevelItem(0));
  }
  pnl_searchbg_edisk->Show();
  pnl_searchbg_edisk->raise();
  layout();
}

void Tfrm_ediskform::cancel_search() {
  {
    // Signals are blocked so that emptying the edit does not start a new search run in the middle
    // of the clean-up.
    QSignalBlocker quiet(edt_search_edisk);
    edt_search_edisk->setText(QString());
  }
  spt_cancelsearch_edisk->Hide();
  pnl_searchbg_edisk->Hide();
  tvw_searchlist_edisk->clear();
  update_search_placeholder(false);
  tvw_edisklist->setFocus();
}

// Closes the panel but leaves typed text in the edit; cancel_search empties the edit as well and
// moves the focus to the tree. Nothing happens when the panel isn't visible, so callers need not
// check.
void Tfrm_ediskform::hide_search() {
  if (!pnl_searchbg_edisk->isVisible()) return;
  pnl_searchbg_edisk->Hide();
  tvw_searchlist_edisk->clear();
  update_search_placeholder(false);
}

void Tfrm_ediskform::open_search_result() {
  if (entry_of(tvw_searchlist_edisk->currentItem()) == nullptr) return;
  cancel_search();
}

// On focus the placeholder is taken out and the text colour set to black; on leaving, the grey
// placeholder returns to an empty edit, while typed text stays as it is. Signals are blocked to
// keep these changes from counting as a search.
void Tfrm_ediskform::update_search_placeholder(bool focused) {
  QSignalBlocker quiet(edt_search_edisk);
  QPalette p = edt_search_edisk->palette();
  if (focused) {
    if (edt_search_edisk->text() == placeholder) edt_search_edisk->setText(QString());
    p.setColor(QPalette::Text, Qt::black);
  } else if (edt_search_edisk->text().isEmpty()) {
    edt_search_edisk->setText(placeholder);
    p.setColor(QPalette::Text, QColor(0x80, 0x80, 0x80));
    edt_search_edisk->setToolTip(text_of("ediskform_searchedit_hint"));
  }
  edt_search_edisk->setPalette(p);
}

// Sees the search edit's messages ahead of its own procedure. A return swallows the message, a
// break passes it on to the saved procedure at the end, so focus changes still reach the edit
// after the placeholder has been handled.
void Tfrm_ediskform::search_edit_proc(TMessage& m) {
  switch (m.Msg) {
    case WM_SETFOCUS:
      update_search_placeholder(true);
      break;
    case WM_KILLFOCUS:
      update_search_placeholder(false);
      break;
    case WM_KEYDOWN:
      if ((m.WParam == VK_DOWN || m.WParam == VK_UP) && pnl_searchbg_edisk->isVisible()) {
        const int n = tvw_searchlist_edisk->topLevelItemCount();
        QTreeWidgetItem* cur = tvw_searchlist_edisk->currentItem();
        // Without a current row counting starts at -1, so Down goes to 0. The ends hold: with 3
        // rows, Down on row 2 gives min(2, 3) = 2. With no rows the result may not be a valid
        // index, and the n > 0 test keeps it from being used.
        int row = cur != nullptr ? tvw_searchlist_edisk->indexOfTopLevelItem(cur) : -1;
        row = m.WParam == VK_DOWN ? std::min(n - 1, row + 1) : std::max(0, row - 1);
        if (n > 0) tvw_searchlist_edisk->setCurrentItem(tvw_searchlist_edisk->topLevelItem(row));
        return;
      }
      if (m.WParam == VK_RETURN) {
        open_search_result();
        return;
      }
      if (m.WParam == VK_ESCAPE) {
        hide_search();
        return;
      }
      break;
    case WM_CHAR:
      // Return and Escape arrive again as characters after their key-down message; they are
      // swallowed here, as the key-down has already done the work.
      if (m.WParam == 13 || m.WParam == 27) return;
      break;
    default:
      break;
  }
  if (old_search_proc_) old_search_proc_(m);
}

// ---------------------------------------------------------------------------------------------
// Operations

std::u16string Tfrm_ediskform::get_current_folder() const {
  // Folders come without a closing backslash ("\docs"), the top level as "\" alone, so a caller
  // that appends a name must look at the last character first.
  const tag_edisk_node* e = entry_of(tvw_edisklist->currentItem());
  return e != nullptr ? e->path : u"\\";
}

// Reaching the quota exactly counts as exceeding it: with 1 MB allowed and 1048000 bytes used, a
// file of 576 bytes is refused and one of 575 is accepted. Without a listing the room left is
// unknown, and the upload is refused.
bool Tfrm_ediskform::exceeds_quota(uint32_t disk_type, uint64_t size) const {
  Trun_edisklist* list = cache();
  if (list == nullptr) return true;
  const Tedisk_quota which = disk_type == kDiskShared ? kQuotaShared
                             : disk_type == kDiskDept ? kQuotaDept
                                                      : kQuotaPersonal;
  return list->used(disk_type) + size >= list->quota(which) * 1048576ull;
}

// The folder of the chosen file is remembered before upload_file runs, so it is kept even when the
// upload is then refused.
void Tfrm_ediskform::mmu_edisk_uploadClick(TObject*) {
  const QString filter = text_of("common_aafilefilter1") + QStringLiteral(" (*)");
  QString path;
  if (!services().dialogs->open_file(this, text_of("edisk_mmu_upload"), filter, &path)) return;
  if (!QFileInfo(path).isFile()) return;
  if (hooks().write_text) hooks().write_text("transfer", "initdir", QFileInfo(path).absolutePath());
  upload_file(path);
}

// The refusals (right to write, empty file, quota) come before the question about a file of the
// same name and size, so the user isn't asked about a file that would be turned down anyway. True
// means the progress window is open, not that the transfer has finished.
bool Tfrm_ediskform::upload_file(const QString& local_path) {
  const std::u16string folder = get_current_folder();
  if (folder.empty()) return false;
  if (shown_disk_type == kDiskShared && !right(15)) {
    box("ediskform_nopurwrite");
    return false;
  }
  if (shown_disk_type == kDiskDept && !right(18)) {
    box("ediskform_nopurdwrite");
    return false;
  }
  const QFileInfo info(local_path);
  // QFileInfo reports 0 for a file that doesn't exist, so a vanished file ends with the same
  // message as an empty one. The std::max keeps a negative size from turning into a huge unsigned
  // one.
  const uint64_t size = static_cast<uint64_t>(std::max<qint64>(0, info.size()));
  if (size == 0) {
    box("ediskform_fileisnull");
    return false;
  }
  if (exceeds_quota(shown_disk_type, size)) {
    box("ediskform_istoobig");
    return false;
  }
  const std::u16string name = us(info.fileName());
  if (Trun_edisklist* list = cache(); list != nullptr && list->find_file(name, size, shown_disk_type) != nullptr) {
    if (!ask(qs(format_text(get_text_or_empty("ediskform_msgbox1"), {name})))) return false;
  }
  // The progress window is made first, because the queue's task is given its handle.
  auto* progress = new Tfrm_edisk_progress_form(nullptr, true, Handle());
  progress->run_create();
  if (queue_ != nullptr)
    queue_->add_upload(progress->Handle(), local_path.toStdString(), utf8(folder), shown_disk_type);
  progress->Show();
  return true;
}

void Tfrm_ediskform::on_drop(const QStringList& files) {
  for (const QString& f : files) {
    const QFileInfo info(f);
    if (!info.exists()) continue;
    // Tested for each dropped item, so the message appears once per existing item when the right
    // is missing.
    if (!right(8)) {
      box("purviewinfo_pur_box6");
      continue;
    }
    // Folders (and anything but a regular file) are skipped.
    if (info.isFile()) upload_file(f);
  }
}

void Tfrm_ediskform::on_upload_finished(const tag_edisk_upload_stored& stored) {
  // The file is on the server whether or not the queue still holds its task (a sign-in again
  // swaps the queue): it is listed and the colleagues are told either way.
  const std::u16string remote = utf8_to_utf16(stored.remote_path);
  const size_t cut = remote.find_last_of(u'\\');
  // The server names the file it stored ("name(1).txt" for a taken name); without a name the file
  // kept the one asked for.
  const std::u16string folder = cut == std::u16string::npos ? u"\\" : remote.substr(0, cut + 1);
  // With the remote path "\docs\a.txt" and the stored name "a(1).txt", the folder part "\docs\"
  // gives "\docs\a(1).txt". Without a stored name, a remote path that has no backslash gets one in
  // front: "a.txt" is entered as "\a.txt", the form the listing code expects of a top-level file.
  const std::u16string path = stored.stored_name.empty() ? (cut == std::u16string::npos ? u"\\" + remote : remote)
                                                         : folder + utf8_to_utf16(stored.stored_name);
  const uint32_t type = stored.disk_type;
  add_file_entry(path, type, stored.total_bytes);
  // The personal area concerns no colleague, so no notice goes out for it.
  if (type != kDiskPersonal && hooks().send_notice)
    hooks().send_notice(type, utf8(path), static_cast<uint32_t>(stored.total_bytes), kEdiskFileAdded);
  recount(type);
  // A task of the same address in the queue is this one only if it is the finished upload of that
  // path (the queue of a later sign-in may hold a new task at a reused address).
  auto* task = const_cast<Tfun_edisk_transfer*>(stored.task);
  // The order of the tests matters: find compares the address with the tasks in the queue, and
  // only after that is the task itself read. Reading first could touch a task that has been freed.
  if (queue_ != nullptr && queue_->find(task) && task->remote_path() == stored.remote_path && task->done())
    queue_->remove(task);
  update_usage();
  update_caption();
}

// Brings the cache's byte count of one area up to date. update_usage reads that count, so callers
// that show it run this first.
void Tfrm_ediskform::recount(uint32_t disk_type) {
  Trun_edisklist* list = cache();
  if (list == nullptr) return;
  if (disk_type == kDiskShared) list->update_used_share();
  if (disk_type == kDiskDept) list->update_used_dept();
  if (disk_type == kDiskPersonal) list->update_used_personal();
  tvw_edisklist->viewport()->update();
}

// The entry is read before hide_search, which clears the result rows and with them the current
// item; the entry itself belongs to the cache and stays. A search can return a folder, which is
// why both callers test for one.
const tag_edisk_node* Tfrm_ediskform::download_target() {
  if (pnl_searchbg_edisk->isVisible()) {
    const tag_edisk_node* e = entry_of(tvw_searchlist_edisk->currentItem());
    hide_search();
    return e;
  }
  return entry_of(lvw_filelist->currentItem());
}

void Tfrm_ediskform::mmu_edisk_downloadClick(TObject*) {
  const tag_edisk_node* e = download_target();
  if (e == nullptr || e->folder) return;
  // The dialog's loop may apply a colleague's removal or the loss of the connection, which free
  // the entry: it is found again by its path once the dialog has returned.
  const std::u16string entry_path = e->path;
  const uint32_t entry_disk = e->disk_type;
  e = nullptr;
  QString path;
  if (!services().dialogs->save_file(this, text_of("edisk_mmu_download"), QString(), qs(name_of(entry_path)), &path))
    return;
  Trun_edisklist* list = cache();
  // Path, kind (false for a file) and area together name the entry; the path alone would not tell
  // the three areas apart.
  const tag_edisk_node* found = list != nullptr ? list->find(entry_path, false, entry_disk) : nullptr;
  if (found == nullptr) {
    box("ediskform_filegone");
    return;
  }
  if (hooks().write_text) hooks().write_text("transfer", "initdir", QFileInfo(path).absolutePath());
  std::u16string unique;
  // If get_unique_file_name leaves the result empty, the chosen path is used as it is.
  Tfun_commoncc::get_unique_file_name(us(path), unique);
  start_download(found, qs(unique.empty() ? us(path) : unique));
}

// No dialog runs here, so the entry from download_target is used directly. Without a desktop
// folder from the hook, the file goes to the home folder.
void Tfrm_ediskform::mmu_edisk_download_desktopClick(TObject*) {
  const tag_edisk_node* e = download_target();
  if (e == nullptr || e->folder) return;
  QString desk = hooks().desktop_folder ? hooks().desktop_folder() : QString();
  if (desk.isEmpty()) desk = QDir::homePath();
  std::u16string unique;
  const std::u16string wanted = us(QDir(desk).filePath(qs(name_of(e->path))));
  Tfun_commoncc::get_unique_file_name(wanted, unique);
  start_download(e, qs(unique.empty() ? wanted : unique));
}

// The transport is read once at the start, so switching the radio buttons later affects only
// downloads started after that. Unless the queue sets download, the progress window gets a null
// http_download.
void Tfrm_ediskform::start_download(const tag_edisk_node* e, const QString& local_path) {
  const bool http = rbt_usehttp->isChecked();
  auto* progress = new Tfrm_edisk_progress_form(nullptr, false, Handle());
  progress->run_create();
  if (queue_ != nullptr) {
    Thttp_download* download = nullptr;
    queue_->add_download(progress->Handle(), utf8(e->path), local_path.toStdString(), e->disk_type, http, &download);
    progress->http_download = download;
  }
  progress->set_file_name(e->path);
  progress->Show();
}

void Tfrm_ediskform::mmu_edisk_createdirClick(TObject*) {
  // A reply names the kind of request but not the path, and each kind has a single slot for its
  // record. A second request sent too early would replace the record that the first reply needs.
  if (!no_request_pending()) {
    box("ediskform_waitfornext");
    return;
  }
  if (shown_disk_type == kDiskShared && !right(16)) {
    box("ediskform_nopurcrdir");
    return;
  }
  if (shown_disk_type == kDiskDept && !right(19)) {
    box("ediskform_nopurdcrdir");
    return;
  }
  QString name;
  if (!hooks().input_query || !hooks().input_query(this, text_of("edisk_inputbox1"), text_of("edisk_inputbox2"), &name))
    return;
  name = name.trimmed();
  if (name.isEmpty()) return;
  // A folder name follows the rule of every file name (no separators, no reserved names).
  const std::u16string n = us(name);
  if (check_file_name(n.c_str()) != 0) {
    box("ediskform_renamemsg3");
    return;
  }
  std::u16string path = get_current_folder();
  // The top level is already "\", so "new" becomes "\new" there; in "\docs" the separator is
  // added, which gives "\docs\new".
  if (path.empty() || path.back() != u'\\') path += u'\\';
  path += n;
  // Stored before sending, so that on_web_reply finds it whenever the answer comes. It keeps the
  // backslash path that the cache uses, while the server is sent the same path with forward
  // slashes: "\docs\new" goes out as "/docs/new".
  mkdir_request_ = std::make_unique<tag_edisk_mkdir_request>();
  mkdir_request_->disk_type = shown_disk_type;
  mkdir_request_->path = utf8(path);
  std::u16string slashed = path;
  std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
  if (hooks().send_request)
    hooks().send_request(
        u"edisk/fun_clouds_mkdir.php",
        u"disktype=" + utf8_to_utf16(std::to_string(shown_disk_type)) + u"&pathname=" + edisk_query_value(slashed),
        kEdiskRequestMkdir);
}

// Renaming and deleting: one request at a time, and in the shared and department areas only with
// the area's right (16, 19); the refusal is shown.
bool Tfrm_ediskform::may_rename_or_delete() {
  if (!no_request_pending()) {
    box("ediskform_waitfornext");
    return false;
  }
  if (shown_disk_type == kDiskShared && !right(16)) {
    box("ediskform_nopurdel");
    return false;
  }
  if (shown_disk_type == kDiskDept && !right(19)) {
    box("ediskform_nopurddel");
    return false;
  }
  return true;
}

void Tfrm_ediskform::mmu_edisk_renameClick(TObject*) {
  if (!may_rename_or_delete()) return;
  // A menu opened on the tree renames the folder; the file list's menu and the toolbar, where
  // popup_component is null, rename the list's current row.
  const tag_edisk_node* e =
      popup_component == tvw_edisklist ? entry_of(tvw_edisklist->currentItem()) : entry_of(lvw_filelist->currentItem());
  popup_component = nullptr;
  if (e == nullptr) return;
  const std::u16string old_name = name_of(e->path);
  QString answer = qs(old_name);
  if (!hooks().input_query ||
      !hooks().input_query(this, text_of("edisk_renamemsg1"), text_of("edisk_renamemsg2"), &answer))
    return;
  const std::u16string name = us(answer.trimmed());
  if (name.empty() || name == old_name) return;
  if (check_file_name(name.c_str()) != 0) {
    box("ediskform_renamemsg3");
    return;
  }
  // Replaces the last part and keeps the folder in front: "\docs\a.txt" less the 5 characters of
  // "a.txt" leaves "\docs\", and the answer "b.txt" makes it "\docs\b.txt".
  const std::u16string new_path = e->path.substr(0, e->path.size() - old_name.size()) + name;
  // A name already taken by an entry of the same kind is refused here, before a request goes out.
  if (Trun_edisklist* list = cache(); list != nullptr && list->find(new_path, e->folder != 0, shown_disk_type)) {
    box("edisk_msgbox1");
    return;
  }
  // Both paths are kept, since the reply brings back neither: the old one finds the entry and its
  // row, the new one replaces it.
  rename_request_ = std::make_unique<tag_edisk_rename_request>();
  rename_request_->old_path = utf8(e->path);
  rename_request_->new_path = utf8(new_path);
  rename_request_->disk_type = e->disk_type;
  rename_request_->folder = e->folder != 0;
  std::u16string from = e->path, to = new_path;
  std::replace(from.begin(), from.end(), u'\\', u'/');
  std::replace(to.begin(), to.end(), u'\\', u'/');
  if (hooks().send_request)
    hooks().send_request(u"edisk/fun_clouds_rename.php",
                         u"isdir=" + std::u16string(e->folder ? u"1" : u"0") + u"&disktype=" +
                             utf8_to_utf16(std::to_string(e->disk_type)) + u"&oldname=" + edisk_query_value(from) +
                             u"&newname=" + edisk_query_value(to),
                         kEdiskRequestRename);
}

void Tfrm_ediskform::mmu_edisk_deleteClick(TObject*) {
  if (!may_rename_or_delete()) return;
  QTreeWidgetItem* item = nullptr;
  // A menu decides by the view it was opened on. From the toolbar the list wins when it has the
  // focus, or when the tree lacks the focus and a list row is selected; otherwise the tree's
  // current folder is meant.
  if (popup_component == lvw_filelist || (popup_component == nullptr && lvw_filelist->hasFocus()) ||
      (popup_component == nullptr && !tvw_edisklist->hasFocus() && lvw_filelist->currentItem() != nullptr &&
       !lvw_filelist->selectedItems().isEmpty())) {
    item = lvw_filelist->currentItem();
  } else if (popup_component == tvw_edisklist || tvw_edisklist->hasFocus() || popup_component == nullptr) {
    item = tvw_edisklist->currentItem();
  } else if (popup_component == tvw_searchlist_edisk) {
    item = tvw_searchlist_edisk->currentItem();
  }
  const tag_edisk_node* e = entry_of(item);
  // The text must be copied before hide_search clears the result rows, after which item would
  // dangle. The entry is not affected, as it belongs to the cache.
  const QString shown = item != nullptr ? item->text(0) : QString();
  if (popup_component == tvw_searchlist_edisk) hide_search();
  popup_component = nullptr;
  if (e == nullptr) return;
  const QString question = e->folder ? text_of("edisk_deldirconfmsg")
                                     : qs(format_text(get_text_or_empty("edisk_delfileconfmsg"), {us(shown)}));
  if (!ask(question)) return;
  delete_request_ = std::make_unique<tag_edisk_delete_request>();
  delete_request_->disk_type = e->disk_type;
  delete_request_->folder = e->folder != 0;
  delete_request_->path = utf8(e->path);
  std::u16string slashed = e->path;
  std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
  if (hooks().send_request)
    hooks().send_request(u"edisk/fun_clouds_delete.php",
                         u"isdir=" + std::u16string(e->folder ? u"1" : u"0") + u"&disktype=" +
                             utf8_to_utf16(std::to_string(e->disk_type)) + u"&filename=" + edisk_query_value(slashed),
                         kEdiskRequestDelete);
}

// Matches a reply to the pending request by its kind. A reply for which no request is pending is
// ignored, so the handlers below can count on their record being there.
void Tfrm_ediskform::on_web_reply(uint32_t value, bool success) {
  if (value == kEdiskRequestMkdir && mkdir_request_) {
    mkdir_request_->success = success;
    on_mkdir_reply();
  } else if (value == kEdiskRequestDelete && delete_request_) {
    delete_request_->success = success;
    on_delete_reply();
  } else if (value == kEdiskRequestRename && rename_request_) {
    rename_request_->success = success;
    on_rename_reply();
  }
}

void Tfrm_ediskform::on_mkdir_reply() {
  // Moved into a local first, so the slot is free again before a message box runs its loop, and
  // the record is released on each way out.
  std::unique_ptr<tag_edisk_mkdir_request> r = std::move(mkdir_request_);
  if (!r->success) {
    box("edisk_msgbox4");
    return;
  }
  add_folder_entry(utf8_to_utf16(r->path), r->disk_type);
  if (r->disk_type != kDiskPersonal && hooks().send_notice)
    hooks().send_notice(r->disk_type, r->path, 0, kEdiskFolderAdded);
}

void Tfrm_ediskform::on_rename_reply() {
  std::unique_ptr<tag_edisk_rename_request> r = std::move(rename_request_);
  if (!r->success) {
    box("edisk_msgbox3");
    return;
  }
  Trun_edisklist* list = cache();
  const std::u16string from = utf8_to_utf16(r->old_path), to = utf8_to_utf16(r->new_path);
  // Looked up again by the old path, since the entry may have gone while the request was on its
  // way; in that case no row changes and no notice is sent.
  tag_edisk_node* e = list != nullptr ? list->find(from, r->folder, r->disk_type) : nullptr;
  if (e != nullptr) {
    if (r->disk_type == shown_disk_type) {
      if (!r->folder) {
        if (QTreeWidgetItem* item = find_list_item(from)) {
          // Name and path change together; with the path column left as it was, find_list_item
          // would miss the row under its new path.
          item->setText(0, qs(name_of(to)));
          item->setText(4, qs(to));
        }
      } else {
        rename_folder_node(from, to);
      }
    }
    // The entry is changed in place, so the pointers that the rows hold stay good.
    e->path = to;
    if (r->disk_type != kDiskPersonal && hooks().send_rename_notice)
      hooks().send_rename_notice(r->disk_type, r->old_path, r->new_path, r->folder);
  }
  tvw_edisklist->viewport()->update();
}

void Tfrm_ediskform::on_delete_reply() {
  std::unique_ptr<tag_edisk_delete_request> r = std::move(delete_request_);
  if (!r->success) {
    box("edisk_msgbox2");
    return;
  }
  const std::u16string path = utf8_to_utf16(r->path);
  // Works on rows and cache first; then the area is recounted, and last the usage bar reads the
  // new total.
  remove_entry(path, r->folder, r->disk_type);
  if (r->disk_type != kDiskPersonal && hooks().send_notice)
    hooks().send_notice(r->disk_type, r->path, 0, r->folder ? kEdiskFolderRemoved : kEdiskFileRemoved);
  recount(r->disk_type);
  update_usage();
}

void Tfrm_ediskform::add_file_entry(std::u16string_view path, uint32_t disk_type, uint64_t size) {
  Trun_edisklist* list = cache();
  if (list == nullptr) return;
  // The cache takes the file whichever area is displayed; a row is added if its area and folder
  // are the ones on show.
  tag_edisk_node* e = list->add_file_now(path, disk_type, size);
  if (e != nullptr && disk_type == shown_disk_type) add_file_item(e);
}

void Tfrm_ediskform::add_folder_entry(std::u16string_view path, uint32_t disk_type) {
  Trun_edisklist* list = cache();
  if (list == nullptr) return;
  tag_edisk_node* e = list->add_folder_now(path, disk_type);
  // The cache has the folder by now even if its area is not displayed or may not be viewed;
  // build_tree makes the node when the area is next built.
  if (e == nullptr || disk_type != shown_disk_type || !right(view_right(disk_type))) return;
  QTreeWidgetItem* parent = find_parent_node(path);
  if (parent == nullptr) return;
  auto* node = new QTreeWidgetItem();
  node->setText(0, qs(name_of(path)));
  node->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
  set_entry(node, e);
  // The new folder goes in front of its siblings, and the parent is opened below so that it can be
  // seen. Entering it in folder_nodes_ lets later renames, removals and sub-folders find it.
  parent->insertChild(0, node);
  folder_nodes_.emplace(std::u16string(path), node);
  if (!parent->isExpanded()) parent->setExpanded(true);
}

// Takes a file, or a folder with everything below it, out of the views and the cache. Rows go
// before the cache entries they point to, because entry_of would otherwise hand out a freed entry.
// An area that is not displayed needs the cache part alone.
void Tfrm_ediskform::remove_entry(std::u16string_view path, bool folder, uint32_t disk_type) {
  Trun_edisklist* list = cache();
  if (list == nullptr) return;
  if (disk_type == shown_disk_type) {
    if (folder) {
      if (QTreeWidgetItem* node = find_folder_node(path)) {
        // The folder's node goes with everything under it (and their map entries).
        std::vector<QTreeWidgetItem*> gone{node};
        // gone grows while it is walked, which gathers the whole subtree level by level. Indexing
        // keeps this valid when the vector reallocates, where iterators would not be.
        for (size_t i = 0; i < gone.size(); ++i) {
          for (int c = 0; c < gone[i]->childCount(); ++c) gone.push_back(gone[i]->child(c));
        }
        for (auto it = folder_nodes_.begin(); it != folder_nodes_.end();) {
          it = std::find(gone.begin(), gone.end(), it->second) != gone.end() ? folder_nodes_.erase(it) : std::next(it);
        }
        const bool was_current = std::find(gone.begin(), gone.end(), tvw_edisklist->currentItem()) != gone.end();
        if (was_current) {
          // Moving to the area node refills the list while the old nodes still exist, instead of
          // leaving the choice of a new current node to the toolkit during the deletion.
          tvw_edisklist->setCurrentItem(tvw_edisklist->topLevelItem(0));
        }
        // Deleting a QTreeWidgetItem takes it out of the tree and deletes its children too, so the
        // map entries of the whole subtree had to go before this.
        delete node;
      }
    } else if (QTreeWidgetItem* item = find_list_item(path)) {
      delete item;
    }
  }
  if (folder) {
    // Everything inside the folder goes from the cache as well.
    const std::u16string prefix = std::u16string(path) + u"\\";
    // The paths are copied out first and removed in a second pass, because remove_path changes the
    // listing that the index runs over and may free the entry holding the path.
    std::vector<std::pair<std::u16string, bool>> inside;
    for (size_t i = 0; i < list->count(disk_type); ++i) {
      const tag_edisk_node* e = list->at(disk_type, i);
      // The prefix ends in a backslash, so removing "\docs" takes "\docs\a.txt" but not
      // "\docs2\a.txt".
      if (e != nullptr && e->path.compare(0, prefix.size(), prefix) == 0) inside.emplace_back(e->path, e->folder != 0);
    }
    for (const auto& [p, f] : inside) {
      if (disk_type == shown_disk_type && !f) {
        if (QTreeWidgetItem* item = find_list_item(p)) delete item;
      }
      list->remove_path(p, f, disk_type);
    }
  }
  // A folder's own path lacks the closing backslash and so did not match the prefix; it is removed
  // here, by the same call that serves a single file.
  list->remove_path(path, folder, disk_type);
}

void Tfrm_ediskform::apply_notice(uint32_t disk_type, uint16_t kind, const char* path, uint32_t value) {
  // The path ends at its first zero or after 512 bytes, so a field filled to the end without a
  // terminator is not read past that.
  const std::u16string p = utf8_to_utf16(std::string(path, strnlen(path, 512)));
  switch (kind) {
    case kEdiskFileAdded:
      // For an added file value is its size; the other kinds don't use it.
      add_file_entry(p, disk_type, value);
      break;
    case kEdiskFileRemoved:
      remove_entry(p, false, disk_type);
      break;
    case kEdiskFolderAdded:
      add_folder_entry(p, disk_type);
      break;
    case kEdiskFolderRemoved:
      remove_entry(p, true, disk_type);
      break;
    default:
      break;
  }
  recount(disk_type);
  if (disk_type == shown_disk_type) update_usage();
}

void Tfrm_ediskform::on_rename_notice(std::unique_ptr<tag_edisk_rename_notice> n) {
  const std::u16string from = utf8_to_utf16(std::string(n->old_path, strnlen(n->old_path, 512)));
  const std::u16string to = utf8_to_utf16(std::string(n->new_path, strnlen(n->new_path, 512)));
  // The rows are changed first, because the notice is handed over to the cache at the end; from
  // and to are copies and don't depend on it. An area that is not displayed has no rows to change.
  if (n->disk_type == shown_disk_type) {
    if (!n->folder) {
      if (QTreeWidgetItem* item = find_list_item(from)) {
        item->setText(0, qs(name_of(to)));
        item->setText(4, qs(to));
      }
    } else {
      rename_folder_node(from, to);
    }
  }
  if (Trun_edisklist* list = cache()) list->apply_rename_notice(std::move(n));
}

// Each take_wparam call moves the message's record into a unique_ptr, so the record is freed here
// or, for a rename notice, passed on to the cache. Messages handled here return; the rest go to
// the base form.
void Tfrm_ediskform::WndProc(TMessage& m) {
  switch (m.Msg) {
    case KVM_EDISK_UPLOAD_STORED:
      if (std::unique_ptr<tag_edisk_upload_stored> stored = KVM_EDISK_UPLOAD_STORED.take_wparam(m))
        on_upload_finished(*stored);
      return;
    case KVM_EDISK_LISTED:
      // A fresh listing of another area leaves the tree alone, since select_disk_type builds that
      // area when it is chosen. For the area on show the rows must be rebuilt, as they name
      // entries of the earlier listing.
      if (KVM_EDISK_LISTED.wparam(m) == shown_disk_type) {
        build_tree(shown_disk_type);
        if (tvw_edisklist->topLevelItemCount() > 0) {
          tvw_edisklist->setCurrentItem(tvw_edisklist->topLevelItem(0));
          update_tree_menu();
        }
      }
      update_usage();
      return;
    case KVM_EDISK_SHARE_NOTICE:
      // Without a payload there is no record to take, and the message is dropped.
      if (m.Payload != nullptr) {
        std::unique_ptr<tag_edisk_notice> n = KVM_EDISK_SHARE_NOTICE.take_wparam(m);
        if (n) apply_notice(kDiskShared, n->kind, n->path, n->value);
      }
      return;
    case KVM_EDISK_DEPT_NOTICE:
      if (m.Payload != nullptr) {
        std::unique_ptr<tag_edisk_dept_notice> n = KVM_EDISK_DEPT_NOTICE.take_wparam(m);
        if (n) apply_notice(kDiskDept, n->kind, n->path, n->value);
      }
      return;
    case KVM_EDISK_RENAME_NOTICE:
      if (m.Payload != nullptr) {
        std::unique_ptr<tag_edisk_rename_notice> n = KVM_EDISK_RENAME_NOTICE.take_wparam(m);
        if (n) on_rename_notice(std::move(n));
      }
      return;
    case KVM_OWN_RIGHTS:
      tvw_edisklist->viewport()->update();
      update_usage();
      return;
    case KVM_WEB_REQUEST_RESULT:
      on_web_reply(static_cast<uint32_t>(KVM_WEB_REQUEST_RESULT.wparam(m)), KVM_WEB_REQUEST_RESULT.lparam(m));
      return;
    default:
      break;
  }
  TFormSkinParent::WndProc(m);
}

}  // namespace kv
