/*
 * Shows a small floating window with a user's photo that blinks for a waiting sender. show_sender
 * is the main entry: it loads the photo, starts or stops the blinking and sets the hint. Two
 * timers run beside it, one switching the photo between lit and dark, the other bringing the
 * window back to the top. The window refuses to close until allow_close has been called or the
 * session ends, and it saves its position when it closes.
 */
#include "client/shell/getmessage_form.h"

#include <QFileInfo>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/skinres.h"
#include "platform/crc32.h"
#include "platform/profile.h"

namespace kv {

Tfrm_getmessageform* g_getmessageform = nullptr;

namespace {

// User id 0 stands for the signed-in user. A user the directory does not hold counts as male when
// the default picture is chosen. The lock is held only for the lookup and is released before the
// photo is fetched.
std::string directory_photo(uint32_t uid) {
  if (g_run_base == nullptr) return {};
  if (uid == 0) uid = g_run_base->my_uid;
  bool male = true;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = g_directory->users.find_user(uid)) male = u->sex != 0;  // the flag is set for a man
  }
  std::string path;
  g_run_base->get_photo_or_default(uid, male, path, false);
  return path;
}

// Copies the name while the lock is held, since the record must not be used after the guard is
// gone.
bool directory_name(uint32_t uid, QString* name) {
  if (g_directory == nullptr) return false;
  Tread_guard g(g_directory->lock);
  const tag_user_data* u = g_directory->users.find_user(uid);
  if (u == nullptr) return false;
  *name = QString::fromStdU16String(u->name);
  return true;
}

QString language_text(std::string_view key) {
  const char16_t* t = get_text(key);
  return t != nullptr ? QString::fromUtf16(t) : QString();
}

}  // namespace

Tfrm_getmessageform::Tfrm_getmessageform(QWidget* owner)
    : TForm(owner), photo_of(&directory_photo), name_of(&directory_name) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // The window appears without taking the focus from what the user is typing in.
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  Color = clWhite;
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  resize(kSize, kSize);
  img_photo = make<TImage>("img_photo");
  img_photo->Stretch = true;
  img_photo->SetBounds(1, 1, 62, 62);
  // Both images let the mouse through, so the form itself gets the hits that WndProc turns into
  // dragging, opening and the menu.
  img_photo->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  img_border = make<TImage>("img_border");
  img_border->Picture.Transparent = true;
  img_border->SetBounds(0, 0, kSize, kSize);
  img_border->Align = alClient;
  img_border->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  tmr_topaway = make_component<TTimer>("tmr_topaway");
  tmr_topaway->Interval = 3000;
  tmr_topaway->Enabled = true;
  tmr_topaway->OnTimer = method(this, &Tfrm_getmessageform::tmr_topawayTimer);
  tmr_splash = make_component<TTimer>("tmr_splash");
  tmr_splash->Enabled = false;
  // Applies to the first tick only; after that tmr_splashTimer sets the interval for each phase.
  tmr_splash->Interval = 250;
  tmr_splash->OnTimer = method(this, &Tfrm_getmessageform::tmr_splashTimer);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  load_border();
  apply_font();
  set_hint(0);
}

Tfrm_getmessageform::~Tfrm_getmessageform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_getmessageform == this) g_getmessageform = nullptr;
}

void Tfrm_getmessageform::apply_font() {
  if (g_langres == nullptr) return;
  Font.Name = QString::fromStdU16String(g_langres->font_name);
  Font.Size = g_langres->font_size;
  Font.Height = 0;
  setFont(Font.to_qfont());
}

// Sets the window's outline and the frame picture together, as both depend on the photo shape
// option. If the skin has no such image, the frame keeps the picture it had.
void Tfrm_getmessageform::load_border() {
  const bool rounded = photo_shape_option();
  shaped_border_ = rounded;
  const int corner = rounded ? 9 : 64;
  if (g_vclcommon != nullptr) {
    g_vclcommon->set_round_region(this, corner);
  } else {
    set_widget_round_region(this, corner);
  }
  std::string file;
  if (g_skinres != nullptr &&
      g_skinres->get_image_file(std::string_view(rounded ? "image_getmsgphotobdrrt" : "image_getmsgphotobdr"), file))
    img_border->Picture.LoadFromFile(QString::fromStdString(file));
  img_border->update();
}

// True only when a new picture was loaded; false also covers the case where the same file with the
// same content is already known.
bool Tfrm_getmessageform::show_picture(const QString& path) {
  if (path.isEmpty()) return false;
  // The check of the content is kept with every file shown, so the same file with the same
  // content is not loaded a second time.
  const std::string check = std::to_string(crc32_of_file(path.toStdString()));
  if (path == picture_path_ && !picture_check_.empty() && picture_check_ == check) return false;
  // Remembered before the file is tried, so an unusable file is not tried again until its path or
  // content changes.
  picture_check_ = check;
  picture_path_ = path;
  const int type = Tfun_commoncc::get_image_type(path.toStdU16String(), nullptr);
  if (type < 0 || type > 3) return false;  // TIFF and unknown files are not shown
  // The old animation has to stop before the new picture is loaded, or its next frame would
  // replace that picture.
  if (movie_ != nullptr) {
    movie_->stop();
    delete movie_;
    movie_ = nullptr;
  }
  if (!img_photo->Picture.LoadFromFile(path)) return false;
  // A GIF of more than one frame plays: each frame becomes the picture.
  if (type == 1) {
    auto* movie = new QMovie(path, QByteArray(), this);
    // QMovie gives a frame count of 0 when it cannot tell the number, so such a file is played
    // too; only a count of exactly 1 stays a still picture.
    if (movie->isValid() && movie->frameCount() != 1) {
      movie_ = movie;
      QObject::connect(movie_, &QMovie::frameChanged, this, [this](int) {
        if (movie_ == nullptr) return;
        img_photo->Picture.Assign(movie_->currentImage());
        img_photo->update();
      });
      movie_->start();
    } else {
      delete movie;
    }
  }
  img_photo->SetBounds(1, 1, 62, 62);
  img_photo->update();
  ++picture_loads_;
  return true;
}

void Tfrm_getmessageform::set_hint(uint32_t user_id) {
  if (user_id == 0) {
    hint_user_ = 0;
    setToolTip(language_text("getmessageform_hint"));
    return;
  }
  QString name;
  if (!name_of || !name_of(user_id, &name)) return;  // an unknown sender keeps the hint it had
  // Kept so that a change of language can build the same hint again in the new language.
  hint_user_ = user_id;
  const std::u16string pattern = language_text("getmessageform_hintmsg").toStdU16String();
  setToolTip(QString::fromStdU16String(format_text(pattern, {name.toStdU16String()})));
}

void Tfrm_getmessageform::set_blinking(bool on) {
  blinking_ = on;
  tmr_splash->Enabled = on;
}

void Tfrm_getmessageform::show_sender(uint32_t user_id) {
  if (photo_of) show_picture(QString::fromStdString(photo_of(user_id)));
  if (user_id != 0) {
    set_blinking(true);
  } else {
    // Reset before the photo's visibility is set below; otherwise blinking that stops in its dark
    // phase would leave the photo hidden.
    dark_phase_ = false;
    set_blinking(false);
  }
  set_hint(user_id);
  img_photo->setVisible(!dark_phase_);
  update();
}

// Has to be called before closing the window, because FormCloseQuery refuses until this flag is
// set.
void Tfrm_getmessageform::allow_close() {
  tmr_splash->Enabled = false;
  allow_close_ = true;
}

void Tfrm_getmessageform::tmr_splashTimer(TObject*) {
  dark_phase_ = !dark_phase_;
  // The interval belongs to the phase just entered, so the lit and the dark phase can last for
  // different times.
  tmr_splash->Interval = dark_phase_ ? kDarkMs : kLitMs;
  tmr_splash->Enabled = true;
  img_photo->setVisible(!dark_phase_);
  update();
}

void Tfrm_getmessageform::tmr_topawayTimer(TObject*) {
  // Raising the window while its menu is open could put it over the menu.
  if (menu_open_) return;
  if (g_vclcommon != nullptr) {
    g_vclcommon->set_stay_on_top(this, true);
  } else {
    raise();
  }
}

void Tfrm_getmessageform::FormCloseQuery(TObject*, bool& CanClose) { CanClose = allow_close_; }

void Tfrm_getmessageform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_optiondata != nullptr) {
    // Without a user's configuration file there is nowhere to keep the position, and it is not
    // saved.
    const std::string ini = g_optiondata->user_config_file();
    if (!ini.empty()) {
      profile_write_int(ini, "getmessagepos", "left", x());
      profile_write_int(ini, "getmessagepos", "top", y());
    }
  }
  if (g_getmessageform == this) g_getmessageform = nullptr;
  Action = caFree;
}

void Tfrm_getmessageform::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_ACTIVATE: {
      const uint32_t state = LOWORD(static_cast<uintptr_t>(m.WParam));
      // Activation is taken as the sign that the menu is done, which lets tmr_topawayTimer raise
      // the window again.
      if (state == WA_ACTIVE || state == WA_CLICKACTIVE) menu_open_ = false;
      break;
    }
    case WM_QUERYENDSESSION:
      // The session may end: the main window is told first, then nothing here holds it up.
      allow_close_ = true;
      // Sent and not posted, so the main window has finished its handling before the session gets
      // its answer. allow_close_ is already set in case this form is closed during the call.
      if (main_window != 0 && IsWindow(main_window)) SendMessage(main_window, KVM_END_SESSION, 0, 0);
      m.Result = 1;
      return;
    case WM_NCHITTEST:
      // The whole window counts as a title bar, so it can be dragged anywhere, and clicks arrive
      // as the non-client messages handled below.
      m.Result = HTCAPTION;
      return;
    case WM_NCLBUTTONDBLCLK:
      if (on_open) on_open();
      return;
    case WM_RBUTTONUP:
    case WM_NCRBUTTONUP: {
      menu_open_ = true;
      // WM_RBUTTONUP carries client coordinates, which need mapping; the non-client message
      // already carries screen coordinates. on_menu gets screen coordinates in both cases.
      const QPoint at = m.Msg == WM_RBUTTONUP ? mapToGlobal(QPoint(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam)))
                                              : QPoint(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
      if (on_menu) on_menu(at.x(), at.y());
      return;
    }
    case WM_SYSCOMMAND: {
      const uint32_t cmd = static_cast<uint32_t>(m.WParam);
      if (cmd == SC_MINIMIZE || cmd == SC_MAXIMIZE) return;
      // A close command from the system menu is dropped here, before the base class can start
      // closing the form.
      if (cmd == SC_CLOSE && !allow_close_) return;
      break;
    }
    case KVM_LANGUAGE_CHANGED:
      apply_font();
      set_hint(hint_user_);
      return;
    case KVM_OWN_PHOTO_CHOSEN:
      // User id 0 selects the user's own photo, and it also ends any blinking and restores the
      // general hint.
      show_sender(0);
      return;
    case KVM_OPTIONS_APPLIED:
      load_border();
      return;
    default:
      break;
  }
  TForm::WndProc(m);
}

}  // namespace kv
