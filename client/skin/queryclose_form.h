// Tfrm_queryclosefrom: asks whether a chat window may close on Esc and offers to stop asking.
// It is an application-modal top-level window centred on its owner, and answers through OnResult
// once it closes: 1 (OK, close the chat window) or 2 (Cancel, the title bar's close or Esc: keep
// it). Closing writes the state of its tick box as "ckb_showqueryclose" in section "normal" of the
// user's configuration, so a ticked box stops the question.
//
// query_close_on_escape is what a chat window calls on Esc: it closes at once while
// "ckb_showqueryclose" is set, otherwise it asks and closes on OK. No nested event loop runs: the
// answer comes later, from the dialog's close, and is dropped when the chat window is gone by then.
//
// Ownership: made by query_close_on_escape (or create_form), freed when it closes. User interface
// thread only.
#pragma once
#include <QPointer>

#include <functional>

#include "client/skin/skinparent.h"

namespace kv {

class Tfrm_queryclosefrom : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 340;
  static constexpr int kClientHeight = 150;
  enum : int { kResultClose = 1, kResultKeep = 2 };

  explicit Tfrm_queryclosefrom(QWidget* owner = nullptr);
  ~Tfrm_queryclosefrom() override;

  void apply_texts();
  // Shows the dialog modal, centred on its owner; OnResult follows when it closes.
  void show_modal();
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TLabel* lbl_query = nullptr;
  TCheckBox* ckb_query = nullptr;

  // The pressed button's result (kResultKeep until OK is pressed).
  int ModalResult = kResultKeep;
  std::function<void(int)> OnResult;

 private:
  QPointer<QWidget> owner_;
  bool answered_ = false;
};

// The configuration value that stops the question.
inline constexpr const char* kShowQueryCloseSection = "normal";
inline constexpr const char* kShowQueryCloseKey = "ckb_showqueryclose";

// Esc in a chat window: runs close at once while the question is turned off, otherwise asks
// (owner: the chat window) and runs close only when the user confirms. Returns the dialog it
// opened, null when it closed at once.
Tfrm_queryclosefrom* query_close_on_escape(QWidget* owner, const std::function<void()>& close);

}  // namespace kv
