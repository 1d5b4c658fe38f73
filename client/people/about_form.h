// Tfrm_aboutform: the about box: the product name, the program's version (major and minor of the
// build's version stamp, which the running program carries) and up to four web
// links. The links are settings (section "links" of the per-user korvu.ini, keys "mainsite1",
// "mainsite2", "othersite1", "othersite2"), empty by default; an empty link is hidden, and a
// caption with no link under it is hidden too. A main-site link opens its page and closes the
// box; an other-site link leaves it open. Escape closes it. Pages open by the client's one link
// rule.
//
// Ownership: at most one instance (g_aboutform), made by show_about_form, freed when it closes,
// which clears the pointer. Not registered in the window list. User interface thread only.
#pragma once
#include <functional>
#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Tfrm_aboutform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 414;
  static constexpr int kClientHeight = 450;

  Tfrm_aboutform();
  ~Tfrm_aboutform() override;

  void apply_texts();
  void layout_labels();
  // Reads the four link settings into their labels and hides the empty ones.
  void load_links();
  void lbl_mainsitelink1Click(TObject* Sender);
  void lbl_othersitelink1Click(TObject* Sender);
  void but_okClick(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;

  TPanel* pnl_about = nullptr;
  TImage* ProgramIcon = nullptr;
  TLabel* lbl_pro = nullptr;
  TLabel* lbl_version = nullptr;
  TPanel* bvl_line = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TLabel* lbl_versionnumber = nullptr;
  TLabel* lbl_mainsitelink1 = nullptr;
  TLabel* lbl_mainsitelink2 = nullptr;
  TLabel* lbl_mainsite = nullptr;
  TLabel* lbl_othersite = nullptr;
  TLabel* lbl_othersitelink1 = nullptr;
  TLabel* lbl_othersitelink2 = nullptr;
  TLabel* lbl_cnname = nullptr;

  // Seam: opens a page (default: the client's link rule); tests record the call.
  std::function<void(const QString& address)> open_page;
  // The version text of a program file: "major.minor", empty without a stamp.
  static QString version_of(const std::string& path);
  // "major.minor" of a version text, empty when it has not two numbers.
  static QString major_minor(const std::string& version);

 private:
  void wire_link(TLabel* link, bool closes);
};

extern Tfrm_aboutform* g_aboutform;
// Opens the about box (shows the open one again) and returns it.
Tfrm_aboutform* show_about_form(QWidget* owner);

}  // namespace kv
