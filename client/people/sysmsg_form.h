// Tfrm_showsystemmsgform: the window of a system notice. A skinned window (caption band 86 pixels
// high) that shows a title, a time text and either a text in the read-only message view or a web
// page in a view of the web-view library; placed in one of nine places of the work area (or over
// the whole screen), shaken once when it opens, closed after its display time (0: it stays until
// the user closes it). Ctrl+C or Ctrl+X in the text copies the selection with CR LF line ends.
// Links in the text open by the client's one link rule.
//
// Ownership: made by the main window (or the notice composer's preview), frees itself when it
// closes; it owns its web view and deletes it through the library when it closes. Registered in
// the window list under kind 8. User interface thread only.
#pragma once
#include <QPoint>

#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Ikvview;
class Tgui_richview;

class Tfrm_showsystemmsgform : public TFormSkinParent {
 public:
  static constexpr int kTitleHeight = 86;
  static constexpr int kMargin = 2;
  static constexpr int kShakeStepMs = 30;
  static constexpr size_t kMaxFontSpec = 128;  // a font part this long or longer is text

  explicit Tfrm_showsystemmsgform(QWidget* owner = nullptr);
  ~Tfrm_showsystemmsgform() override;

  // Placement 0: the whole screen's size, the position unchanged. 1-9: the given size (each 50
  // when below 1) at one of nine places of the work area, 2 pixels in from its edges.
  void set_placement(int width, int height, int placement);
  QPoint get_position() const { return QPoint(left_, top_); }
  // Where a form of that size lands for placements 1-9 (halves rounded toward zero).
  static QPoint position_for(const RECT& work, int width, int height, int placement);

  void show_text_notice(int seconds, const std::u16string& title, const std::u16string& time,
                        const std::u16string& body);
  void show_web_notice(int seconds, const std::u16string& title, const std::u16string& time,
                       const std::u16string& address_field);
  // Eight moves 30 ms apart (left -15, top -15, left +30, top +30, left -30, top -30, left +15,
  // top +15); it ends where it began.
  void shake();
  bool shaking() const { return shake_step_ < 8; }

  // The address a web notice opens: the part after "^|", else the whole field.
  static std::u16string web_address(const std::u16string& field);

  void tmr_closeformTimer(TObject* Sender);
  void pbx_borderPaint(TObject* Sender);
  void FormCreate(TObject* Sender) override;
  void FormResize(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;

  Tgui_richview* rhv_view = nullptr;
  TTimer* tmr_closeform = nullptr;
  TLabel* lbl_title = nullptr;
  TkvPaintBox* pbx_border = nullptr;
  TImage* img_icon = nullptr;
  TLabel* lbl_time = nullptr;
  Ikvview* web_view = nullptr;
  int placement = 0;

 private:
  void view_key(TMessage& m);
  void set_labels(int seconds, const std::u16string& title, const std::u16string& time, bool bold);
  void shake_step();

  TWndMethod saved_view_proc_;
  TTimer* tmr_shake_ = nullptr;
  int shake_step_ = 8;
  int left_ = 0, top_ = 0;
};

}  // namespace kv
