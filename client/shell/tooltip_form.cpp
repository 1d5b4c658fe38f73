/*
 * Shows contact pop-ups stacked from the bottom right of the work area, each growing upward,
 * staying for its life and shrinking away. The queue's add_popup looks the user up, creates the
 * form and files an entry in a table that the form reaches through a weak pointer and a serial
 * number. Each tick ages the entries and posts a close request to those whose time is up; the
 * form's own timers do the growing and shrinking. A form that goes blanks its entry, and a later
 * tick erases it. The table's lock guards the entries, because ticks and the user interface may
 * meet there.
 */
#include "client/shell/tooltip_form.h"

#include <QPainter>

#include <algorithm>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"

namespace kv {

Tfun_tooltipform_queue* g_tooltip_queue = nullptr;

namespace {

// The user's name and picture from the directory and the program's pictures.
bool directory_user(uint32_t uid, tag_tooltip_user* out) {
  if (g_directory == nullptr) return false;
  bool male = true;
  {
    // The record is used only under the read lock, so the name and sex are copied out here. The
    // picture is looked up after the lock is released.
    Tread_guard g(g_directory->lock);
    const tag_user_data* u = g_directory->users.find_user(uid);
    if (u == nullptr) return false;
    out->name = QString::fromStdU16String(u->name);
    male = u->sex != 0;  // the flag is set for a man
  }
  // Without the run base the photo name stays empty, and the user still counts as found.
  if (g_run_base != nullptr) g_run_base->get_photo_or_default(uid, male, out->photo, false);
  return true;
}

constexpr TColor kKeyColour = clFuchsia;  // the skin pictures' transparent colour
// Carried in a box's Tag to make pbx_textPaint draw it bold.
constexpr int32_t kBoldTag = 888;

}  // namespace

// ---- the queue ---------------------------------------------------------------------------------

void Tfun_tooltipform_queue::Table::form_closed(uint64_t serial) {
  // Blanks the entry instead of erasing it, so it keeps counting toward the limit and the placing
  // until a tick removes it. A serial no longer in the table changes nothing.
  std::lock_guard<std::mutex> g(lock);
  for (auto& e : entries) {
    if (e->serial != serial) continue;
    e->form = nullptr;
    e->form_window = 0;
    return;
  }
}

// The table is shared so that a form outliving the queue finds its weak pointer expired instead of
// a dead table. The interval of one second makes an entry's life a number of seconds.
Tfun_tooltipform_queue::Tfun_tooltipform_queue(HWND owner)
    : find_user(&directory_user), owner_(owner), table_(std::make_shared<Table>()) {
  set_interval_seconds(1);
}

Tfun_tooltipform_queue::~Tfun_tooltipform_queue() { clear(); }

// Fills a column upward, then starts the next one to its left. The point is the pop-up's bottom
// left corner, as it is shown with no height: n 0 gives the work area's bottom edge, n 1 lies one
// pop-up height above it, and n equal to kRows is the bottom of the second column.
QPoint Tfun_tooltipform_queue::place(const RECT& work, size_t n) {
  const int column = static_cast<int>(n / kRows) + 1;
  const int row = static_cast<int>(n % kRows);
  return QPoint(work.right - kWidth * column, work.bottom - kHeight * row);
}

// Returns null when the table is full, when a pop-up of kind 0 or 1 is already shown for this
// user, or when the user is not found. Other kinds may repeat. The seconds are ignored; every
// entry gets kLife.
Tfrm_tooltipform* Tfun_tooltipform_queue::add_popup(uint32_t user_id, uint32_t kind, int /*seconds*/,
                                                    const QString& text, uint32_t value) {
  const size_t n = count();
  if (n >= kMaxPopups) return nullptr;
  if ((kind == 0 || kind == 1) && is_shown(kind, user_id)) return nullptr;
  tag_tooltip_user user;
  if (!find_user || !find_user(user_id, &user)) return nullptr;

  auto entry = std::make_unique<tag_tooltip_form_info>();
  entry->user_id = user_id;
  entry->life = kLife;
  entry->kind = kind;
  // is_shown compares this field, so a pop-up added without a value is found by its user id. The
  // form's fill applies the same fallback to its own copy.
  entry->value = value != 0 ? value : user_id;
  auto* form = new Tfrm_tooltipform(owner_);
  form->run_create();
  entry->form = form;
  // The handle is kept beside the pointer so that tick can post to the window without touching the
  // form.
  entry->form_window = form->Handle();
  const QPoint at = place(services().screen->work_area(), n);
  {
    std::lock_guard<std::mutex> g(table_->lock);
    // A form's clear_slot reads serial 0 as having no slot, so no entry may be given 0.
    entry->serial = table_->next_serial++;
  }
  // Filled outside the lock (it reads the picture file); the pop-up is not shown yet, so it
  // cannot close before its entry is in the table.
  form->fill(kind, user_id, user.name, text, value, table_, entry->serial, user.photo);
  {
    std::lock_guard<std::mutex> g(table_->lock);
    table_->entries.push_back(std::move(entry));
  }
  // Started only once the entry is in the table, since a tick that finds the table empty stops the
  // timer again.
  if (!manual_ticks_ && !running()) start();
  form->show_at(at.x(), at.y(), kWidth, 0);
  return form;
}

// A blanked entry does not count, so a user whose pop-up was closed early can be shown again at
// once. A pop-up still shrinking does count.
bool Tfun_tooltipform_queue::is_shown(uint32_t kind, uint32_t id) const {
  if (kind != 0 && kind != 1) return false;
  std::lock_guard<std::mutex> g(table_->lock);
  for (const auto& e : table_->entries)
    if (e->form != nullptr && e->kind == kind && e->value == id) return true;
  return false;
}

// Only the entries go; the forms are not closed here. A form closing afterwards finds no entry
// with its serial and leaves the table alone.
void Tfun_tooltipform_queue::clear() {
  stop();
  std::lock_guard<std::mutex> g(table_->lock);
  table_->entries.clear();
}

void Tfun_tooltipform_queue::tick() {
  OutputDebugString(QStringLiteral("Tfun_tooltipform_queue"));
  std::vector<HWND> to_close;
  {
    std::lock_guard<std::mutex> g(table_->lock);
    auto& entries = table_->entries;
    // An entry is first counted up, then asked to close, then erased. With a life of 3, ticks 1 to
    // 3 count, tick 4 posts the request and tick 5 erases. If the user closed the pop-up earlier,
    // its window is 0 and tick 4 erases it directly.
    for (size_t i = 0; i < entries.size();) {
      tag_tooltip_form_info& e = *entries[i];
      if (e.elapsed < e.life) {
        ++e.elapsed;
      } else if (e.form_window != 0 && !e.closing) {
        // Keeps the next tick from posting a second request.
        e.closing = true;
        to_close.push_back(e.form_window);
      } else {
        // The pop-up is closing or gone: once its entry is erased it names nothing any more.
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        // The next entry has moved into position i, so i must not advance.
        continue;
      }
      ++i;
    }
    // An idle queue does not keep ticking; add_popup starts the timer again.
    if (entries.empty() && !manual_ticks_) stop();
  }
  // Posted, after the lock is released: the user interface thread may be waiting for the lock.
  for (HWND w : to_close) PostMessage(w, KVM_POPUP_BEGIN_CLOSE, 0, 0);
}

size_t Tfun_tooltipform_queue::count() const {
  std::lock_guard<std::mutex> g(table_->lock);
  return table_->entries.size();
}

// The copies may be read without the lock, but their form pointers may be stale by then, as a
// pop-up can close at any moment.
std::vector<tag_tooltip_form_info> Tfun_tooltipform_queue::snapshot() const {
  std::lock_guard<std::mutex> g(table_->lock);
  std::vector<tag_tooltip_form_info> out;
  for (const auto& e : table_->entries) out.push_back(*e);
  return out;
}

// ---- the pop-up --------------------------------------------------------------------------------

Tfrm_tooltipform::Tfrm_tooltipform(HWND owner) : TForm(nullptr), owner_(owner) {
  // Together with WA_ShowWithoutActivating, this keeps a pop-up from taking the keyboard from the
  // window in use.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  // FormClose frees the form through caFree, so Qt must not delete it on close as well.
  setAttribute(Qt::WA_DeleteOnClose, false);
  pbx_bg = make<TkvPaintBox>("pbx_bg");
  pbx_bg->Align = alClient;
  pbx_bg->setAttribute(Qt::WA_TransparentForMouseEvents, true);  // the body drags the pop-up
  pbx_bg->OnPaint = method(this, &Tfrm_tooltipform::pbx_bgPaint);
  pbx_name = make<TkvPaintBox>("pbx_name");
  pbx_name->SetBounds(85, 8, 140, 19);
  pbx_info = make<TkvPaintBox>("pbx_info");
  pbx_info->SetBounds(85, 28, 146, 19);
  pbx_info->Tag = kBoldTag;
  for (TkvPaintBox* box : {pbx_name, pbx_info}) wire_text_box(box);
  pbx_closebut = make<TkvPaintBox>("pbx_closebut");
  pbx_closebut->SetBounds(244, 6, 12, 12);
  pbx_closebut->SetTransparent(true);
  pbx_closebut->OnPaint = method(this, &Tfrm_tooltipform::pbx_closebutPaint);
  // close_state_ picks the button's picture in pbx_closebutPaint: 0 at rest, 1 under the pointer,
  // 2 pressed.
  pbx_closebut->OnMouseEnter = [this](TObject*) {
    close_state_ = 1;
    pbx_closebut->Invalidate();
  };
  pbx_closebut->OnMouseLeave = [this](TObject*) {
    close_state_ = 0;
    pbx_closebut->Invalidate();
  };
  pbx_closebut->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) {
    close_state_ = 2;
    pbx_closebut->Invalidate();
  };
  pbx_closebut->OnMouseUp = [this](TObject*, TMouseButton, TShiftState, int x, int y) {
    close_state_ = 0;
    // Coordinates are relative to the 12 by 12 button, so a press carried off it only resets the
    // picture.
    if (x >= 0 && y >= 0 && x < 12 && y < 12) close_now();
  };
  photo = new Tgui_photoview(this, true, Handle());
  photo->setObjectName(QStringLiteral("photo"));
  photo->set_position(11, 11);
  // Both timers start disabled: show_at enables this one, and KVM_POPUP_BEGIN_CLOSE enables
  // tmr_close.
  tmr_show = make_component<TTimer>("tmr_show");
  tmr_show->Enabled = false;
  tmr_show->Interval = 210;
  tmr_show->OnTimer = method(this, &Tfrm_tooltipform::tmr_showTimer);
  tmr_close = make_component<TTimer>("tmr_close");
  tmr_close->Enabled = false;
  tmr_close->Interval = 210;
  tmr_close->OnTimer = method(this, &Tfrm_tooltipform::tmr_closeTimer);
  apply_font();
  resize(Tfun_tooltipform_queue::kWidth, Tfun_tooltipform_queue::kHeight);
}

// Covers a form destroyed without passing through FormClose; after a normal close the slot is
// already cleared and this does nothing.
Tfrm_tooltipform::~Tfrm_tooltipform() { clear_slot(); }

void Tfrm_tooltipform::wire_text_box(TkvPaintBox* box) {
  box->SetTransparent(true);
  box->OnPaint = method(this, &Tfrm_tooltipform::pbx_textPaint);
  box->OnMouseEnter = [this, box](TObject*) {
    hovered_ = box;
    set_window_cursor(box->Handle(), true);
    box->Invalidate();
  };
  box->OnMouseLeave = [this, box](TObject*) {
    if (hovered_ == box) hovered_ = nullptr;
    set_window_cursor(box->Handle(), false);
    box->Invalidate();
  };
  box->OnMouseDown = [this, box](TObject*, TMouseButton, TShiftState, int, int) {
    pressed_ = box;
    // Shifts the text by one pixel to look pressed. The release shifts it back only if this box
    // took the press, otherwise the box would creep up and left.
    box->SetBounds(box->Left + 1, box->Top + 1, box->Width, box->Height);
    box->Invalidate();
  };
  box->OnMouseUp = [this, box](TObject*, TMouseButton button, TShiftState, int x, int y) {
    const bool was_pressed = pressed_ == box;
    if (was_pressed) box->SetBounds(box->Left - 1, box->Top - 1, box->Width, box->Height);
    pressed_ = nullptr;
    box->Invalidate();
    // A click is a press and a release on the same text: a press carried off it opens nothing.
    const bool inside = x >= 0 && y >= 0 && x < box->width() && y < box->height();
    if (button == mbLeft && was_pressed && inside) click_text();
  };
}

// Also runs when the language changes. The text boxes copy Font each time they paint, so a new
// font reaches them at their next repaint.
void Tfrm_tooltipform::apply_font() {
  if (g_langres == nullptr) return;
  Font.Name = QString::fromStdU16String(g_langres->font_name);
  Font.Size = g_langres->font_size;
  Font.Height = 0;
  setFont(Font.to_qfont());
}

void Tfrm_tooltipform::fill(uint32_t kind, uint32_t user_id, const QString& name, const QString& text, uint32_t value,
                            std::weak_ptr<Tfun_tooltipform_queue::Table> table, uint64_t serial,
                            const std::string& photo_file) {
  kind_ = kind;
  value_ = value != 0 ? value : user_id;
  table_ = std::move(table);
  serial_ = serial;
  pbx_name->Caption = name;
  pbx_info->Caption = text;
  // An offline contact shows in grey; every other pop-up in colour.
  photo->load_picture(QString::fromStdString(photo_file), kind != kKindOffline);
  photo->Show();
}

void Tfrm_tooltipform::apply_geometry() {
  // The window keeps at least one pixel: a window of no height cannot be shown.
  setGeometry(left_, top_, width_, std::max(1, height_));
}

// Given a height of 0, top is also the bottom edge. With top 1000 the finished pop-up spans 916 to
// 1000.
void Tfrm_tooltipform::show_at(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  apply_geometry();
  tmr_show->Interval = 210;
  tmr_show->Enabled = true;
  show();
}

// The pop-up grows by 10 pixels a step (the first step 210 ms after showing, then every 10 ms)
// until it is 84 high, its bottom edge staying where it is.
void Tfrm_tooltipform::tmr_showTimer(TObject*) {
  constexpr int full = Tfun_tooltipform_queue::kHeight;
  if (height_ >= full) {
    tmr_show->Enabled = false;
    return;
  }
  // Steps of 10 take the height from 0 to 80. There only 4 remain, less than 11, so the last step
  // adds exactly 4 to reach 84 and stops the timer.
  if (full - height_ >= kStep + 1) {
    height_ += kStep;
    top_ -= kStep;
    tmr_show->Interval = 10;
  } else {
    top_ -= full - height_;
    height_ = full;
    tmr_show->Enabled = false;
  }
  apply_geometry();
  photo->update();
}

// The pop-up shrinks by 10 pixels a step toward its bottom edge, then hides and closes.
void Tfrm_tooltipform::tmr_closeTimer(TObject*) {
  // From 84 the height falls in eight steps to 4, which is below 11, so the ninth tick ends it. A
  // pop-up asked to close while growing shrinks from the height it had reached.
  if (height_ < kStep + 1) {
    height_ = 0;
    tmr_close->Enabled = false;
    hide();
    // Clears the window from the table before it is destroyed, so no later tick posts to it. The
    // close is posted rather than called because it frees the form, and this timer handler is
    // still running on it.
    clear_slot();
    PostMessage(Handle(), WM_CLOSE, 0, 0);
    return;
  }
  height_ -= kStep;
  top_ += kStep;
  tmr_close->Interval = 10;
  apply_geometry();
}

// Several closing paths lead here; the serial set to 0 makes every call after the first do
// nothing. Locking the weak pointer keeps the table alive during the call.
void Tfrm_tooltipform::clear_slot() {
  if (serial_ == 0) return;
  if (auto table = table_.lock()) table->form_closed(serial_);
  serial_ = 0;
  table_.reset();
}

// Closes without shrinking. Both timers are stopped so that neither changes the form while the
// posted close is waiting.
void Tfrm_tooltipform::close_now() {
  hide();
  tmr_show->Enabled = false;
  tmr_close->Enabled = false;
  clear_slot();
  PostMessage(Handle(), WM_CLOSE, 0, 0);
}

// Serves the name, the text and the photo alike: the owner window gets the value and kind given to
// fill, and the pop-up then closes at once.
void Tfrm_tooltipform::click_text() {
  hide();
  KVM_TOOLTIP_CLICK.post(owner_, value_, kind_);
  close_now();
}

void Tfrm_tooltipform::pbx_bgPaint(TObject*) {
  TCanvas* c = pbx_bg->Canvas();
  int32_t w = 0, h = 0;
  HDC skin = g_skinres != nullptr ? g_skinres->get_image_dc(std::string_view("image_tooltipform"), &w, &h) : nullptr;
  if (skin != nullptr) {
    BitBlt(c, 0, 0, pbx_bg->Width, pbx_bg->Height, skin, 0, 0, SRCCOPY);
  } else {
    c->Brush->Color = RGB(236, 242, 250);
    c->FillRect(TRect(0, 0, pbx_bg->Width, pbx_bg->Height));
  }
  const bool shape = photo_shape_option();
  // The photo's frame goes onto the same canvas, so it must follow the background, which would
  // cover it.
  photo->paint_frame(pbx_bg, shape, shape);
}

void Tfrm_tooltipform::pbx_closebutPaint(TObject*) {
  HDC skin = g_skinres != nullptr ? g_skinres->get_image_dc(std::string_view("image_tooltipform")) : nullptr;
  if (skin == nullptr) return;
  TransparentBlt(pbx_closebut->Canvas(), 0, 0, 12, 12, skin, 1 + 12 * close_state_, 85, 12, 12, kKeyColour);
}

void Tfrm_tooltipform::pbx_textPaint(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(Sender);
  if (box == nullptr) return;
  TCanvas* c = box->Canvas();
  c->Font->Name = Font.Name;
  c->Font->Size = Font.Size;
  c->Font->Height = Font.Height;
  c->Font->Style = box->Tag == kBoldTag ? fsBold : 0u;
  // Pressed wins over hovered, so a held text is red even though the pointer is on it.
  c->Font->Color = pressed_ == box ? RGB(0xFF, 0, 0) : hovered_ == box ? RGB(0, 0, 0xFF) : clBlack;
  c->Brush->Style = bsClear;
  TRect r(0, 0, box->Width, box->Height);
  c->DrawText(box->Caption, r, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
}

void Tfrm_tooltipform::WndProc(TMessage& m) {
  switch (m.Msg) {
    case KVM_POPUP_BEGIN_CLOSE:
      // A request that comes while the pop-up is already shrinking is dropped, as it would set the
      // interval back to 210 and stall the shrinking.
      if (tmr_close->Enabled) return;
      // Growing and shrinking must not run together, as both timers change the same height and
      // top.
      tmr_show->Enabled = false;
      tmr_close->Interval = 210;
      tmr_close->Enabled = true;
      return;
    case KVM_POPUP_CLOSE:
      PostMessage(Handle(), WM_CLOSE, 0, 0);
      return;
    case KVM_PHOTO_CLICKED:
      click_text();
      return;
    case KVM_LANGUAGE_CHANGED:
      apply_font();
      return;
    case WM_SYSCOMMAND: {
      const uint32_t cmd = static_cast<uint32_t>(m.WParam);
      // Swallowed, so the system menu's commands cannot minimise or maximise a pop-up.
      if (cmd == SC_MINIMIZE || cmd == SC_MAXIMIZE) return;
      break;
    }
    case WM_NCHITTEST: {
      // The message carries screen coordinates, while the children's geometry is relative to the
      // form.
      const QPoint at = mapFromGlobal(QPoint(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam)));
      for (QWidget* w : {static_cast<QWidget*>(pbx_closebut), static_cast<QWidget*>(pbx_name),
                         static_cast<QWidget*>(pbx_info), static_cast<QWidget*>(photo)}) {
        if (w->isVisible() && w->geometry().contains(at)) {
          m.Result = HTCLIENT;
          return;
        }
      }
      // Everywhere else counts as a title bar, which lets the user drag the pop-up; the boxes and
      // photo above answer as client area so that they get their clicks.
      m.Result = HTCAPTION;
      return;
    }
    default:
      break;
  }
  TForm::WndProc(m);
}

void Tfrm_tooltipform::FormClose(TObject*, TCloseAction& Action) {
  // Comes before caFree, so the entry no longer points to this form when it is freed.
  clear_slot();
  tmr_show->Enabled = false;
  tmr_close->Enabled = false;
  Action = caFree;
}

}  // namespace kv
