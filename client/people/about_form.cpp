/*
 * Builds and runs the about box, held in g_aboutform while it is open. The constructor places the
 * controls, then load_links fills the link labels from the settings, and apply_texts sets the
 * captions and has layout_labels fit the neighbouring controls to their new widths. A click on a
 * link opens the address kept in that label's caption. Closing clears the shared pointer and frees
 * the form, so the next show_about_form builds a new box and reads the settings afresh.
 */
#include "client/people/about_form.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPalette>

#include <cstdio>

#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/program_icons.h"
#include "client/skin/skinres.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/version.h"

namespace kv {

Tfrm_aboutform* g_aboutform = nullptr;

namespace {

constexpr TColor kPanelColour = RGB(245, 250, 250);
constexpr TColor kLinkColour = RGB(0, 0, 255);

// Red sits in the lowest byte of a TColor and blue in the third, so the channels are unpacked one
// by one: kLinkColour is 0xFF0000 as a number and comes out as QColor(0, 0, 255).
void set_label_font(TLabel* l, const char* face, int pixels, bool bold, TColor colour) {
  QFont f(QString::fromLatin1(face));
  f.setPixelSize(pixels);
  f.setBold(bold);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF));
  l->setPalette(p);
}

// Starts from the label's present font and palette, so face, size and weight survive and only the
// text colour and the underline change.
void set_label_colour(TLabel* l, const QColor& colour, bool underline) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
  QFont f = l->font();
  f.setUnderline(underline);
  l->setFont(f);
}

// The links are settings of the user's installation (section "links" of korvu.ini in the
// per-user folder, where the forum and download pages are set too).
QString link_setting(const char* key) {
  // Without the run base there is no per-user folder to read; the empty result makes load_links
  // hide the link, just as an unset key does.
  if (g_run_base == nullptr) return QString();
  const std::string text = profile_get_string(join_path(g_run_base->appdata_folder(), "korvu.ini"), "links", key);
  return QString::fromStdString(text).trimmed();
}

}  // namespace

Tfrm_aboutform::Tfrm_aboutform() : TFormSkinParent(nullptr) {
  const int top = title_height;
  pnl_about = make<TPanel>("pnl_about");
  // Leaves a strip of 48 pixels under the panel for but_ok: the panel ends at 402, the button runs
  // from 413 to 439, and 11 pixels remain below it.
  pnl_about->SetBounds(0, top, kClientWidth, kClientHeight - 48);
  pnl_about->setAutoFillBackground(true);
  pnl_about->Color = kPanelColour;
  // Takes the control's type from the field it fills. The new control belongs to pnl_about, so the
  // bounds given below count from the panel's corner, not the form's.
  auto child = [&](auto*& field, const char* name) {
    using T = std::remove_reference_t<decltype(*field)>;
    field = new T(pnl_about);
    field->setObjectName(QString::fromLatin1(name));
  };
  child(ProgramIcon, "ProgramIcon");
  ProgramIcon->SetBounds(24, 24, 48, 48);
  ProgramIcon->Stretch = true;
  const QIcon icon = program_icon(0);
  if (!icon.isNull()) {
    // Laid on the panel's colour: the picture control shows no alpha.
    QImage face(48, 48, QImage::Format_ARGB32);
    // The same three values as kPanelColour; change both together, or the icon shows a square of
    // another shade.
    face.fill(QColor(245, 250, 250));
    QPainter p(&face);
    p.drawPixmap(0, 0, icon.pixmap(48, 48));
    // Painting has to be finished before the image is handed over, and the painter must let go of
    // it before the image goes out of scope.
    p.end();
    ProgramIcon->Picture.Assign(face);
  }
  child(lbl_pro, "lbl_pro");
  lbl_pro->SetBounds(88, 26, 300, 24);
  set_label_font(lbl_pro, "Verdana", 16, true, clBlack);
  child(lbl_version, "lbl_version");
  lbl_version->SetBounds(88, 56, 60, 16);
  set_label_font(lbl_version, "Verdana", 11, false, clBlack);
  child(lbl_versionnumber, "lbl_versionnumber");
  lbl_versionnumber->SetBounds(150, 52, 80, 20);
  set_label_font(lbl_versionnumber, "Cambria", 16, true, clBlack);
  child(lbl_cnname, "lbl_cnname");
  lbl_cnname->SetBounds(88, 80, 300, 18);
  child(bvl_line, "bvl_line");
  bvl_line->setFrameShape(QFrame::HLine);
  bvl_line->setFrameShadow(QFrame::Sunken);
  bvl_line->SetBounds(16, 112, kClientWidth - 32, 2);
  child(lbl_mainsite, "lbl_mainsite");
  lbl_mainsite->SetBounds(24, 132, 90, 18);
  child(lbl_mainsitelink1, "lbl_mainsitelink1");
  lbl_mainsitelink1->SetBounds(130, 132, 260, 18);
  child(lbl_mainsitelink2, "lbl_mainsitelink2");
  lbl_mainsitelink2->SetBounds(130, 154, 260, 18);
  child(lbl_othersite, "lbl_othersite");
  lbl_othersite->SetBounds(24, 190, 90, 18);
  child(lbl_othersitelink1, "lbl_othersitelink1");
  lbl_othersitelink1->SetBounds(130, 190, 260, 18);
  child(lbl_othersitelink2, "lbl_othersitelink2");
  lbl_othersitelink2->SetBounds(130, 212, 260, 18);
  for (TLabel* l : {lbl_mainsitelink1, lbl_mainsitelink2, lbl_othersitelink1, lbl_othersitelink2}) {
    set_label_font(l, "Verdana", 12, false, kLinkColour);
    l->setWordWrap(true);
    l->setCursor(Qt::PointingHandCursor);
  }
  wire_link(lbl_mainsitelink1, true);
  wire_link(lbl_mainsitelink2, true);
  wire_link(lbl_othersitelink1, false);
  wire_link(lbl_othersitelink2, false);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 16 - 75, top + kClientHeight - 26 - 11, 75, 26);
  but_ok->OnClick = method(this, &Tfrm_aboutform::but_okClick);
  resize(kClientWidth, top + kClientHeight);
  // Qt hides a window whose flags change while it is shown, so this belongs here, before the first
  // Show.
  setWindowFlag(Qt::WindowStaysOnTopHint, true);

  lbl_pro->Caption = QStringLiteral("Korvu");
  lbl_cnname->Caption = QStringLiteral("Korvu — the company messenger");
  // The running program carries this build's stamp; reading it back from the program file
  // (hundreds of megabytes in a checked build) would stall the box for seconds.
  lbl_versionnumber->Caption = major_minor(build_version());
  load_links();
  apply_texts();
  skin_dialog(this, {but_ok});
  // Set again after skin_dialog, so that the panel ends up in this colour whatever the skinning
  // did to it.
  pnl_about->Color = kPanelColour;
}

// Covers a form deleted without passing through FormClose. The comparison keeps a dying form from
// clearing a pointer that already names a newer one.
Tfrm_aboutform::~Tfrm_aboutform() {
  if (g_aboutform == this) g_aboutform = nullptr;
}

QString Tfrm_aboutform::major_minor(const std::string& version) {
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) < 2) return QString();
  return QStringLiteral("%1.%2").arg(major).arg(minor);
}

QString Tfrm_aboutform::version_of(const std::string& path) {
  std::string text;
  Tfun_vclcommon probe;
  // Falls back to a temporary service object, so this also works before the main window has made
  // the shared one.
  Tfun_vclcommon* vcl = g_vclcommon != nullptr ? g_vclcommon : &probe;
  if (path.empty() || !vcl->get_file_version(path, false, &text, nullptr)) return QString();
  return QString::fromStdString(text);
}

// The fonts and captions come first because layout_labels measures the finished text; after a
// change of language the whole method has to run again.
void Tfrm_aboutform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("aboutform_title");
  but_ok->setText(dialog_text("aboutform_but_ok"));
  lbl_version->Caption = dialog_text("aboutform_ver");
  lbl_mainsite->Caption = dialog_text("aboutform_mainsite");
  lbl_othersite->Caption = dialog_text("aboutform_othersite");
  layout_labels();
  layout_caption();
}

void Tfrm_aboutform::layout_labels() {
  for (TLabel* l : {lbl_version, lbl_versionnumber, lbl_mainsite, lbl_othersite}) l->adjustSize();
  // Lines up the bottom edges of the two labels: with the version label at y 56 and 16 high, a
  // number 20 high goes to y 52.
  lbl_versionnumber->move(lbl_version->x() + lbl_version->width() + 1,
                          lbl_version->y() + lbl_version->height() - lbl_versionnumber->height());
  // The links start 15 pixels after their heading and end 16 pixels before the client edge: a
  // heading at 24 and 90 wide puts them at 129 with a width of 269.
  const int main_left = lbl_mainsite->x() + lbl_mainsite->width() + 15;
  const int other_left = lbl_othersite->x() + lbl_othersite->width() + 15;
  for (TLabel* l : {lbl_mainsitelink1, lbl_mainsitelink2})
    l->setGeometry(main_left, l->y(), kClientWidth - 16 - main_left, l->height());
  for (TLabel* l : {lbl_othersitelink1, lbl_othersitelink2})
    l->setGeometry(other_left, l->y(), kClientWidth - 16 - other_left, l->height());
}

void Tfrm_aboutform::load_links() {
  const std::pair<TLabel*, const char*> links[] = {{lbl_mainsitelink1, "mainsite1"},
                                                   {lbl_mainsitelink2, "mainsite2"},
                                                   {lbl_othersitelink1, "othersite1"},
                                                   {lbl_othersitelink2, "othersite2"}};
  for (const auto& [label, key] : links) {
    const QString address = link_setting(key);
    // The caption is also what a click opens, so it must stay the bare address. Hint and tooltip
    // repeat it for when the label is too narrow to show it whole.
    label->Caption = address;
    label->Hint = address;
    label->setToolTip(address);
    label->Visible = !address.isEmpty();
  }
  // Needs the links' own visibility, so it must follow the loop; one visible link is enough to
  // keep its heading.
  lbl_mainsite->Visible = lbl_mainsitelink1->Visible.get() || lbl_mainsitelink2->Visible.get();
  lbl_othersite->Visible = lbl_othersitelink1->Visible.get() || lbl_othersitelink2->Visible.get();
}

// The handlers hold the bare label pointer, which is sound because they are stored in that same
// label and go with it. `closes` picks the click method that also closes the box.
void Tfrm_aboutform::wire_link(TLabel* link, bool closes) {
  link->OnMouseEnter = [link](TObject*) {
    set_label_colour(link, QApplication::palette().color(QPalette::Link), true);
  };
  link->OnMouseLeave = [link](TObject*) { set_label_colour(link, QColor(0, 0, 255), false); };
  link->OnMouseDown = [link](TObject*, TMouseButton, TShiftState, int, int) {
    // The label shifts by one pixel each way while pressed, and OnMouseUp takes back the same
    // step; the two must stay equal or the link would creep with every click.
    set_label_colour(link, Qt::black, false);
    link->move(link->x() + 1, link->y() + 1);
  };
  link->OnMouseUp = [link](TObject*, TMouseButton, TShiftState, int, int) { link->move(link->x() - 1, link->y() - 1); };
  link->OnClick = closes ? method(this, &Tfrm_aboutform::lbl_mainsitelink1Click)
                         : method(this, &Tfrm_aboutform::lbl_othersitelink1Click);
}

void Tfrm_aboutform::lbl_mainsitelink1Click(TObject* Sender) {
  // Open the page before closing: the address is read from a label that is freed with the form.
  lbl_othersitelink1Click(Sender);
  Close();
}

void Tfrm_aboutform::lbl_othersitelink1Click(TObject* Sender) {
  // A sender that is not a label gives null here and the click is dropped.
  auto* link = dynamic_cast<TLabel*>(static_cast<QObject*>(Sender));
  if (link == nullptr) return;
  const QString address = link->Caption.get();
  if (address.isEmpty()) return;
  // A page that cannot be opened gives no message.
  if (open_page)
    open_page(address);
  else
    open_link(address);
}

void Tfrm_aboutform::but_okClick(TObject*) { Close(); }

void Tfrm_aboutform::FormCreate(TObject*) { fix_dialog_frame(this); }

void Tfrm_aboutform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode == 27) {
    Close();
    Handled = true;
  }
}

void Tfrm_aboutform::FormClose(TObject*, TCloseAction& Action) {
  // Cleared already at closing, not only in the destructor, so a show_about_form call before the
  // form is really freed makes a new box instead of raising the closing one.
  if (g_aboutform == this) g_aboutform = nullptr;
  Action = caFree;
}

// While a box is open, creation and centring are skipped, so it stays where the user moved it and
// is only shown, raised and activated.
Tfrm_aboutform* show_about_form(QWidget* owner) {
  if (g_aboutform == nullptr) {
    g_aboutform = create_form<Tfrm_aboutform>();
    centre_form(g_aboutform, nullptr);
    (void)owner;
  }
  g_aboutform->Show();
  g_aboutform->raise();
  g_aboutform->activateWindow();
  return g_aboutform;
}

}  // namespace kv
