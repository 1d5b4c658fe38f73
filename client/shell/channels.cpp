/*
 * Fills a vertical bar of channel buttons from ini files and turns mouse events on them into
 * messages. The manager reads each section into a channel record, loads its icon and hands both to
 * the bar, which owns them from then on. The bar keeps a box, a record, an icon and sometimes a
 * web view per channel, with the drawing state in faces_ at the same index. Clicks and hovers
 * update the selection or the face, notify through send() and repaint. The views are made hidden
 * here.
 */
#include "client/shell/channels.h"

#include <QPainter>

#include "client/foundation/config_file.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/fmt_velz.h"
#include "client/platform/message_numbers.h"
#include "client/platform/messages.h"
#include "client/skin/kvpaintbox.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tfun_channel_manager* g_channel_manager = nullptr;

namespace {

constexpr int kButtonSize = 30;
constexpr int kSeparatorHeight = 15;
constexpr int kGap = 5;
// Red and blue are equal in both key colours, so the byte order of TColor makes no difference to
// them.
constexpr TColor kFaceKey = 0xC800C8;  // RGB(200, 0, 200): the sprite's see-through colour
constexpr TColor kIconKey = 0xFF00FF;  // RGB(255, 0, 255): the icons' see-through colour

std::u16string cut(std::u16string text, size_t chars) {
  if (text.size() > chars) text.resize(chars);
  return text;
}

}  // namespace

// ---- the bar ----------------------------------------------------------------------------------------

Tgui_channel_butpool::Tgui_channel_butpool(QWidget* owner, HWND owner_window, QWidget* host)
    : TPanel(owner), owner_window_(owner_window), host_(host) {
  setObjectName(QStringLiteral("channel_bar"));
  setFrameShape(QFrame::NoFrame);
  hide();
}

// The items and their views are held by raw pointers, so clear() has to release them; Qt would
// delete only the child boxes.
Tgui_channel_butpool::~Tgui_channel_butpool() { clear(); }

void Tgui_channel_butpool::set_color(TColor colour) { Color = colour; }

// Takes over info and icon and returns the number of channels after the call: 1 for the first one
// added, and the unchanged count when info is null.
int Tgui_channel_butpool::add_channel(std::unique_ptr<tag_channel_info> info, std::unique_ptr<TBitmap> icon) {
  if (!info) return static_cast<int>(items_.size());
  // The handlers below capture this raw pointer, so the item must outlive its box; clear() deletes
  // them in that order.
  auto* item = new tag_channel_button();
  auto* box = new TkvPaintBox(this);
  box->setObjectName(QStringLiteral("channel_button_%1").arg(items_.size()));
  box->Width = kButtonSize;
  box->Height = info->kind == kChannelSeparator ? kSeparatorHeight : kButtonSize;
  box->ShowHint = true;
  if (info->kind != kChannelSeparator) box->Hint = QString::fromStdU16String(info->name);
  // The kind is copied into Tag, from which button_click() and select_kind() set selected_kind_
  // and which paint_button() compares with it.
  box->Tag = static_cast<int32_t>(info->kind);
  box->SetTransparent(true);
  box->OnPaint = [this, item](TObject*) { paint_button(item); };
  box->OnClick = [this, item](TObject*) { button_click(item); };
  box->OnMouseEnter = [this, item](TObject*) { button_enter(item); };
  box->OnMouseLeave = [this, item](TObject*) { button_leave(item); };
  box->OnMouseDown = [this, item](TObject*, TMouseButton, TShiftState, int, int) { button_down(item); };
  box->show();
  item->button = box;
  // A web channel shown inside the window gets its view, hidden until the channel is chosen.
  if (info->kind == kChannelWeb && !info->outopen && host_ != nullptr) {
    item->view = create_kvview();
    if (item->view != nullptr) {
      item->view->initialise(host_, info->showsclbar ? 1 : 0, nullptr);
      item->view->allow_context_menu(info->showsysmenu ? 1 : 0);
      // Without the page's own menu a right click on the page asks the host panel for the web
      // panel's menu at the pointer (8825 with the screen point).
      auto* panel = dynamic_cast<TControlProps*>(host_);
      // A host that is not a TControlProps gives a null panel, and then no menu handler is
      // connected.
      if (!info->showsysmenu && panel != nullptr)
        if (QWidget* page = item->view->window_handle()) {
          const HWND target = panel->Handle();
          // The page is also the connection's context object, so Qt drops the handler when the
          // page is destroyed. The target handle is captured by value and does not depend on the
          // bar.
          QObject::connect(page, &QWidget::customContextMenuRequested, page, [page, target](const QPoint& at) {
            // Qt reports the point in the page's own coordinates, while the message carries screen
            // coordinates.
            const QPoint screen = page->mapToGlobal(at);
            SendMessage(target, KVM_BROWSER_MENU, static_cast<WPARAM>(screen.x()), static_cast<LPARAM>(screen.y()));
          });
        }
      item->view->show(0);
    }
  }
  // The record is moved last because the code above still reads it; info is null from here on.
  item->info = std::move(info);
  item->icon = std::move(icon);
  items_.push_back(item);
  // faces_ must grow and shrink together with items_, since face_of() and set_face() use one index
  // for both.
  faces_.push_back(0);
  return static_cast<int>(items_.size());
}

// Stacks the boxes from the top. A button, a separator and a button land at y 0, 35 and 55, and
// the bar becomes 90 high, which includes the gap after the last one.
void Tgui_channel_butpool::fit_height() {
  int y = 0;
  for (tag_channel_button* item : items_) {
    item->button->SetBounds(0, y, kButtonSize, item->button->Height.get());
    y += item->button->Height.get() + kGap;
  }
  Height = y;
}

// The third argument is ignored: the height comes from the buttons, through fit_height().
void Tgui_channel_butpool::set_bounds(int left, int top, int, int width) {
  Left = left;
  Top = top;
  Width = width;
  fit_height();
}

// Selects the first channel of the kind and leaves any further ones alone. Unlike a click,
// choosing the channel that is already selected sends nothing, so it cannot toggle it.
void Tgui_channel_butpool::select_kind(uint32_t kind) {
  for (tag_channel_button* item : items_) {
    if (item->info->kind != kind) continue;
    if (item == selected_) return;
    selected_kind_ = static_cast<uint32_t>(item->button->Tag);
    // The selection is set before the message goes out, so a handler that looks at the bar sees
    // the new channel.
    selected_ = item;
    send(KVM_CHANNEL_OPEN, item);
    for (tag_channel_button* b : items_) b->button->Invalidate();
    return;
  }
}

void Tgui_channel_butpool::hide_views() {
  for (tag_channel_button* item : items_)
    if (item->info->kind == kChannelWeb && item->view != nullptr) item->view->show(0);
}

int Tgui_channel_butpool::collect_view_windows(std::vector<QWidget*>& out) const {
  for (tag_channel_button* item : items_)
    if (item->info->kind == kChannelWeb && item->view != nullptr)
      if (QWidget* w = item->view->window_handle()) out.push_back(w);
  return static_cast<int>(items_.size());
}

void Tgui_channel_butpool::clear() {
  for (tag_channel_button* item : items_) {
    // View and box go before the item that points to them, because the box's handlers still refer
    // to the item.
    if (item->view != nullptr) delete_kvview(item->view);
    delete item->button;
    delete item;
  }
  items_.clear();
  faces_.clear();
  // selected_kind_ keeps its old value here, which is why paint_button() also tests selected_ for
  // null.
  selected_ = nullptr;
}

// The face is 0 at rest, 1 under the pointer and 2 when pressed; an item not in the list counts as
// at rest.
int Tgui_channel_butpool::face_of(const tag_channel_button* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == item) return faces_[i];
  return 0;
}


void Tgui_channel_butpool::set_face(tag_channel_button* item, int face) {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == item) faces_[i] = face;
  item->button->Invalidate();
}

void Tgui_channel_butpool::button_click(tag_channel_button* item) {
  if (item == nullptr || item->info->kind == kChannelSeparator) return;
  if (item != selected_) {
    // A channel that opens elsewhere (the desktop's browser, the cloud-disk window) keeps the
    // selection where it was.
    if (!item->info->outopen && item->info->kind != kChannelCloudDisk) {
      selected_kind_ = static_cast<uint32_t>(item->button->Tag);
      selected_ = item;
    }
    // A channel that opens elsewhere does not become selected by a click, so clicking it again
    // sends the open message again and not the toggle.
    send(KVM_CHANNEL_OPEN, item);
  } else {
    send(KVM_CHANNEL_TOGGLE, item);
  }
  // All buttons are repainted because the one that was selected before changes its look too.
  for (tag_channel_button* b : items_) b->button->Invalidate();
}

void Tgui_channel_butpool::button_enter(tag_channel_button* item) {
  if (item == nullptr) return;
  set_face(item, 1);
  if (item == selected_) return;
  const QPoint at = item->button->mapToGlobal(QPoint(0, 0));
  // The point is kept in a member because its address goes out with the message, so it stays valid
  // after this method returns.
  hover_point_ = POINT{at.x(), at.y()};
  send(KVM_CHANNEL_HOVER_IN, item, &hover_point_);
}

void Tgui_channel_butpool::button_leave(tag_channel_button* item) {
  if (item == nullptr) return;
  set_face(item, 0);
  if (item != selected_) send(KVM_CHANNEL_HOVER_OUT, item);
}

void Tgui_channel_butpool::button_down(tag_channel_button* item) {
  if (item != nullptr && item->info->kind != kChannelSeparator) set_face(item, 2);
}

void Tgui_channel_butpool::paint_button(tag_channel_button* item) {
  TkvPaintBox* box = item->button;
  TCanvas* c = box->Canvas();
  const int face = face_of(item);
  const int w = box->width(), h = box->height();
  if (skin_dc != nullptr && item->info->kind != kChannelSeparator) {
    // The sprite holds four faces 31 pixels apart: faces 0, 1 and 2 start at y 1, 32 and 63, and
    // the selected look at 94. Selection takes precedence over the hover and pressed faces.
    const int y = static_cast<uint32_t>(box->Tag) == selected_kind_ && selected_ != nullptr ? 94 : 31 * face + 1;
    TransparentBlt(c, 0, 0, w, h, skin_dc, 215, y, 30, 30, kFaceKey);
  }
  if (item->icon && item->icon->Width() > 0) {
    // A pressed button draws its icon one pixel further right and down, so that it seems to sink.
    const int at = face == 2 ? 3 : 2;
    TransparentBlt(c, at, at, 24, item->icon->Height(), item->icon->dc(), 0, 0, 24, item->icon->Height(), kIconKey);
  }
  const QString caption = box->Caption.get();
  if (!caption.isEmpty()) {
    TRect r(6, 32, w - 6, h);
    c->DrawText(caption, r, DT_CENTER | DT_VCENTER | DT_WORDBREAK);
  }
}

// ---- the channel lists -----------------------------------------------------------------------------

Tfun_channel_manager::Tfun_channel_manager(HWND owner_window, Tgui_channel_butpool* bar, std::string root)
    : owner_window_(owner_window), bar_(bar), root_(std::move(root)) {}

Tfun_channel_manager::~Tfun_channel_manager() = default;

void Tfun_channel_manager::load_channels() {
  const std::string folder = join_path(root_, "channel");
  const std::string package = join_path(folder, "channel.velz");
  // Without the package the method returns at once: no list is read and no change message is
  // posted.
  if (!file_exists(package)) return;
  Tfmt_velz_decode decoder;
  // A failed unpack is logged but does not stop the loading; a channel.ini already in the folder
  // is still read.
  if (decoder.unpack_to_folder(utf8_to_utf16(package), utf8_to_utf16(folder), nullptr, 0, 0) <= 0)
    log_error("channels: the package %s did not unpack", package.c_str());
  read_channel_file(join_path(folder, "channel.ini"), folder);
}

// Reads the list straight from its folder, with no package to unpack. Its channels are appended
// after those already on the bar.
void Tfun_channel_manager::load_ad_channels() {
  const std::string folder = join_path(root_, "ad/chl");
  read_channel_file(join_path(folder, "channel.ini"), folder);
}

std::unique_ptr<tag_channel_info> Tfun_channel_manager::read_section(const Tfun_config_file& ini,
                                                                     const std::u16string& section) {
  auto info = std::make_unique<tag_channel_info>();
  // The section name is the channel's name. Texts longer than their limit are shortened, not
  // refused.
  info->name = cut(section, kChannelNameChars);
  info->url = cut(ini.read_string(section, u"url", u""), kChannelUrlChars);
  info->iconcrc = cut(ini.read_string(section, u"iconcrc", u""), kChannelCrcChars);
  info->filename = cut(ini.read_string(section, u"filename", u""), kChannelFileChars);
  info->width = static_cast<uint32_t>(ini.read_int(section, u"width", 0));
  info->sortindex = static_cast<uint32_t>(ini.read_int(section, u"sortindex", 0));
  info->outopen = ini.read_bool(section, u"outopen");
  info->useparam = ini.read_bool(section, u"useparam");
  info->showsclbar = ini.read_bool(section, u"showsclbar");
  info->showsysmenu = ini.read_bool(section, u"showsysmenu");
  // Each channel read from a file is a web channel; separators and other kinds have to reach
  // add_channel() by another way.
  info->kind = kChannelWeb;
  return info;
}

void Tfun_channel_manager::read_channel_file(const std::string& ini_path, const std::string& icon_folder) {
  ini_ = std::make_unique<Tfun_config_file>(ini_path, false);
  std::vector<std::u16string> sections;
  ini_->get_section_names(sections);
  for (const std::u16string& section : sections) {
    std::unique_ptr<tag_channel_info> info = read_section(*ini_, section);
    // The icon must be a file of the list's own folder.
    const std::string name = utf16_to_utf8(info->filename);
    // Without a usable icon name the channel is left out altogether. An empty name is passed over
    // silently, any other refused name is logged.
    if (!is_plain_file_name(name)) {
      if (!name.empty())
        log_error("channels: the icon name \"%s\" of [%s] is refused", name.c_str(), utf16_to_utf8(section).c_str());
      continue;
    }
    const std::string icon_path = join_path(icon_folder, name);
    if (!file_exists(icon_path)) continue;
    auto icon = std::make_unique<TBitmap>();
    // A missing icon file drops the channel, but a file that exists and cannot be loaded does not:
    // the channel is added with a null icon, and paint_button() then skips the picture.
    if (!icon->LoadFromFile(QString::fromStdString(icon_path))) icon.reset();
    if (bar_ != nullptr) {
      bar_->add_channel(std::move(info), std::move(icon));
      // A new box has no place in the column until fit_height() runs, so the layout follows each
      // addition.
      bar_->fit_height();
    }
  }
  // Posted once per list read, after the last channel is on the bar, even when no channel was
  // added.
  if (owner_window_ != 0) PostMessage(owner_window_, KVM_CHANNELS_CHANGED, 0, 0);
}

}  // namespace kv
