// Numbers of the window messages, commands and codes that the client's windows act on.
//
// The numbers that other components of the client rely on (the frame's hit-test codes, the window
// commands, the size/cursor/min-max/hit-test/button messages) keep their fixed values; the others
// are this layer's own choice. All window-layer messages lie below 1024, under the first internal
// message number (1038), so internal messages never collide with them. Plain constants: any thread.
#pragma once
#include <cstdint>

namespace kv {

// ---- window messages -----------------------------------------------------------------------
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_SETCURSOR = 0x0020;
inline constexpr uint32_t WM_GETMINMAXINFO = 0x0024;
inline constexpr uint32_t WM_NCHITTEST = 0x0084;
inline constexpr uint32_t WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;

inline constexpr uint32_t WM_CREATE = 0x0301;
inline constexpr uint32_t WM_DESTROY = 0x0302;
inline constexpr uint32_t WM_MOVE = 0x0303;
inline constexpr uint32_t WM_ACTIVATE = 0x0304;
inline constexpr uint32_t WM_SETFOCUS = 0x0305;
inline constexpr uint32_t WM_KILLFOCUS = 0x0306;
inline constexpr uint32_t WM_CLOSE = 0x0307;
inline constexpr uint32_t WM_QUERYENDSESSION = 0x0308;
inline constexpr uint32_t WM_QUIT = 0x0309;
inline constexpr uint32_t WM_ERASEBKGND = 0x030A;
inline constexpr uint32_t WM_SYSCOLORCHANGE = 0x030B;
inline constexpr uint32_t WM_STYLECHANGED = 0x030C;
inline constexpr uint32_t WM_WINDOWPOSCHANGING = 0x030D;
inline constexpr uint32_t WM_MOVING = 0x030E;
inline constexpr uint32_t WM_SHOWWINDOW = 0x030F;
inline constexpr uint32_t WM_KEYDOWN = 0x0310;
inline constexpr uint32_t WM_KEYUP = 0x0311;
inline constexpr uint32_t WM_CHAR = 0x0312;
inline constexpr uint32_t WM_HOTKEY = 0x0313;
inline constexpr uint32_t WM_TIMER = 0x0314;
inline constexpr uint32_t WM_HSCROLL = 0x0315;
inline constexpr uint32_t WM_VSCROLL = 0x0316;
inline constexpr uint32_t WM_MOUSEMOVE = 0x0317;
inline constexpr uint32_t WM_LBUTTONUP = 0x0318;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0319;
inline constexpr uint32_t WM_RBUTTONDOWN = 0x031A;
inline constexpr uint32_t WM_RBUTTONUP = 0x031B;
inline constexpr uint32_t WM_MOUSEWHEEL = 0x031C;
inline constexpr uint32_t WM_NCLBUTTONDBLCLK = 0x031D;
inline constexpr uint32_t WM_NCRBUTTONUP = 0x031E;
inline constexpr uint32_t WM_NCACTIVATE = 0x031F;
inline constexpr uint32_t WM_DROPFILES = 0x0321;
inline constexpr uint32_t WM_SETTEXT = 0x0322;
inline constexpr uint32_t WM_GETTEXT = 0x0323;
inline constexpr uint32_t WM_GETTEXTLENGTH = 0x0324;
inline constexpr uint32_t WM_SETFONT = 0x0325;
inline constexpr uint32_t WM_PAINT = 0x0326;
inline constexpr uint32_t WM_MOUSELEAVE = 0x0327;

// The tray icon's callback message (lParam carries the mouse message).
inline constexpr uint32_t WM_TRAYICON = 4124;

// ---- WM_SYSCOMMAND commands (wParam) --------------------------------------------------------
inline constexpr uint32_t SC_SIZE = 0xF000;  // plus the direction 1..8 (left, right, top,
                                             // top-left, top-right, bottom, bottom-left,
                                             // bottom-right)
inline constexpr uint32_t SC_MOVE = 0xF010;
inline constexpr uint32_t SC_MINIMIZE = 0xF020;
inline constexpr uint32_t SC_MAXIMIZE = 0xF030;
inline constexpr uint32_t SC_MAXIMIZE_DBLCLK = 0xF032;  // maximise from a caption double-click
inline constexpr uint32_t SC_CLOSE = 0xF060;
inline constexpr uint32_t SC_RESTORE = 0xF120;
inline constexpr uint32_t SC_RESTORE_DBLCLK = 0xF122;  // restore from a caption double-click

// ---- WM_NCHITTEST results --------------------------------------------------------------------
inline constexpr int HTNOWHERE = 0;
inline constexpr int HTCLIENT = 1;
inline constexpr int HTCAPTION = 2;
inline constexpr int HTSYSMENU = 3;
inline constexpr int HTMENU = 5;
inline constexpr int HTLEFT = 10;
inline constexpr int HTRIGHT = 11;
inline constexpr int HTTOP = 12;
inline constexpr int HTTOPLEFT = 13;
inline constexpr int HTTOPRIGHT = 14;
inline constexpr int HTBOTTOM = 15;
inline constexpr int HTBOTTOMLEFT = 16;
inline constexpr int HTBOTTOMRIGHT = 17;

// ---- WM_ACTIVATE states (low word of wParam) -------------------------------------------------
inline constexpr uint32_t WA_INACTIVE = 0;
inline constexpr uint32_t WA_ACTIVE = 1;
inline constexpr uint32_t WA_CLICKACTIVE = 2;

// ---- WM_SIZE kinds (wParam) ------------------------------------------------------------------
inline constexpr uint32_t SIZE_RESTORED = 0;
inline constexpr uint32_t SIZE_MINIMIZED = 1;
inline constexpr uint32_t SIZE_MAXIMIZED = 2;

// ---- WM_VSCROLL / WM_HSCROLL requests (low word of wParam) -----------------------------------
inline constexpr uint32_t SB_LINEUP = 0;
inline constexpr uint32_t SB_LINELEFT = 0;
inline constexpr uint32_t SB_LINEDOWN = 1;
inline constexpr uint32_t SB_LINERIGHT = 1;
inline constexpr uint32_t SB_PAGEUP = 2;
inline constexpr uint32_t SB_PAGEDOWN = 3;
inline constexpr uint32_t SB_TOP = 4;
inline constexpr uint32_t SB_LEFT = 4;
inline constexpr uint32_t SB_BOTTOM = 5;
inline constexpr uint32_t SB_RIGHT = 5;

// ---- virtual key codes (wParam of WM_KEYDOWN / WM_KEYUP; letters and digits are their upper-
// case ASCII codes) --------------------------------------------------------------------------
inline constexpr uint32_t VK_BACK = 0x08;
inline constexpr uint32_t VK_TAB = 0x09;
inline constexpr uint32_t VK_RETURN = 0x0D;
inline constexpr uint32_t VK_ESCAPE = 0x1B;
inline constexpr uint32_t VK_SPACE = 0x20;
inline constexpr uint32_t VK_DELETE = 0x7F;
inline constexpr uint32_t VK_LEFT = 0x80;
inline constexpr uint32_t VK_UP = 0x81;
inline constexpr uint32_t VK_RIGHT = 0x82;
inline constexpr uint32_t VK_DOWN = 0x83;
inline constexpr uint32_t VK_HOME = 0x84;
inline constexpr uint32_t VK_END = 0x85;
inline constexpr uint32_t VK_PRIOR = 0x86;
inline constexpr uint32_t VK_NEXT = 0x87;
inline constexpr uint32_t VK_INSERT = 0x88;
inline constexpr uint32_t VK_F1 = 0x90;  // VK_F1 + n - 1 is Fn, up to F24
inline constexpr uint32_t VK_SHIFT = 0xA0;
inline constexpr uint32_t VK_CONTROL = 0xA1;
inline constexpr uint32_t VK_MENU = 0xA2;  // Alt
inline constexpr uint32_t VK_UNKNOWN = 0xFF;

// Modifier flags carried in the high word of WM_KEYDOWN's lParam and in shortcut states.
inline constexpr uint32_t KF_SHIFT = 0x1;
inline constexpr uint32_t KF_CONTROL = 0x2;
inline constexpr uint32_t KF_ALT = 0x4;

// Wheel step of WM_MOUSEWHEEL (the signed delta rides in the high word of wParam).
inline constexpr int WHEEL_DELTA = 120;

// ---- ShowWindow commands ---------------------------------------------------------------------
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// ---- message boxes ---------------------------------------------------------------------------
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_YESNO = 0x2;
inline constexpr uint32_t MB_ICONINFORMATION = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x40;
inline constexpr uint32_t MB_ICONERROR = 0x80;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 3;
inline constexpr int IDNO = 4;

struct POINT {
  int32_t x = 0;
  int32_t y = 0;
};
struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};
// The lParam of WM_GETMINMAXINFO points at one of these; the handler adjusts it.
struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

// ---- notices of the shell's own controls to the windows that own them ----------------------
// Tool-bar button click (sent): wParam the button's Tag, lParam 1 when pressed on the arrow part.
inline constexpr uint32_t KVM_TOOLBAR_CLICK = 4030;
// Paging bar buttons (sent, 0, 0).
inline constexpr uint32_t KVM_PAGE_FIRST = 8874;
inline constexpr uint32_t KVM_PAGE_PREVIOUS = 8875;
inline constexpr uint32_t KVM_PAGE_NEXT = 8876;
inline constexpr uint32_t KVM_PAGE_LAST = 8877;
// Drawing board: the pointer entered / left the board (sent, 0, 0).
inline constexpr uint32_t KVM_BOARD_ENTER = 14843;
inline constexpr uint32_t KVM_BOARD_LEAVE = 14844;
// Scroll bar position (posted): wParam the position, lParam 0.
inline constexpr uint32_t KVM_SCROLL_POSITION = 1690;
// A repeat tick of a held scroll-bar arrow, posted from the timer thread to the bar's own window.
inline constexpr uint32_t KVM_SCROLL_REPEAT = 1691;

}  // namespace kv
