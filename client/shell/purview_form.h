// Tfrm_purviewform: shows the signed-in user's 24 rights as a tree of seven groups, each right
// marked granted (image 2) or not (image 1) from the directory's rights (Trun_permission). The
// legend under the tree shows both marks.
//
// Ownership: at most one instance (g_purviewform), made by show_purview_form and freed when it
// closes, which clears the pointer. User interface thread only.
#pragma once
#include <array>

#include "client/skin/skinparent.h"

namespace kv {

class Trun_permission;

// A group of the tree: its language key and the first and last right number it holds.
struct PurviewGroup {
  const char* key;
  int first, last;
};
inline constexpr std::array<PurviewGroup, 7> kPurviewGroups{{{"purviewform_purview_user_type1", 0, 2},
                                                             {"purviewform_purview_user_type2", 3, 5},
                                                             {"purviewform_purview_user_type3", 6, 10},
                                                             {"purviewform_purview_user_type4", 11, 13},
                                                             {"purviewform_purview_user_type5", 14, 20},
                                                             {"purviewform_purview_user_type6", 21, 22},
                                                             {"purviewform_purview_user_type7", 23, 23}}};

class Tfrm_purviewform : public TFormSkinParent {
 public:
  enum Icon { kIconGroup = 0, kIconMissing = 1, kIconGranted = 2 };
  static constexpr int kClientWidth = 320;
  static constexpr int kClientHeight = 420;

  // rights: whose rights the tree shows (the directory's when null).
  explicit Tfrm_purviewform(const Trun_permission* rights = nullptr);
  ~Tfrm_purviewform() override;

  void apply_texts();
  // Rebuilds the tree: seven groups, each with its rights marked.
  void fill_tree();
  void but_okClick(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TImageList* img_purviewlist = nullptr;
  TTreeView* tvw_purlist = nullptr;
  TImage* img_yes = nullptr;
  TImage* img_no = nullptr;
  TLabel* lbl_yes = nullptr;
  TLabel* lbl_no = nullptr;
  TkvFlatButton* but_ok = nullptr;

 private:
  const Trun_permission* rights_;
};

extern Tfrm_purviewform* g_purviewform;
// Opens the rights dialog (brings the open one to the front) and returns it.
Tfrm_purviewform* show_purview_form();

}  // namespace kv
