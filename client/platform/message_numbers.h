// Numbers of the window messages, commands and codes that the client's windows act on.
//
// The numbers that other components of the client rely on (the frame's hit-test codes, the window
// commands, the size/cursor/min-max/hit-test/button messages) keep their fixed values; the others
// are this layer's own choice. All window-layer messages lie below 1024, under the first internal
// message number (1038), so internal messages never collide with them; the internal messages of
// the client's windows follow them. Plain constants: any thread.
#pragma once
#include <cstdint>
#include <string>

#include "client/platform/message_types.h"

namespace kv {

// What some numbers below carry (their owners declare them).
struct MINMAXINFO;
struct POINT;
struct tag_channel_button;
struct tag_file_data;
struct tag_http_task;
struct tag_package_name;
struct tag_file_offer;
struct tag_direct_request;
struct tag_lane_refusal;
struct tag_lane_datagram;
struct tag_file_progress;
struct tag_testnet_event;
struct tag_edisk_notice;
struct tag_edisk_dept_notice;
struct tag_edisk_rename_notice;
class Thttp_download;
class Thttp_execute;
class Thttp_upload;

// ---- window messages -----------------------------------------------------------------------
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_SETCURSOR = 0x0020;
// Sent by the window layer; (0, MINMAXINFO* the handler adjusts).
inline constexpr TMessageOf<0x0024, TNoArg, MINMAXINFO*, TMessageWay::kSendOnly> WM_GETMINMAXINFO;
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

// ---- internal messages of the client's windows (1038 and up) ----------------------------------
// The numbers the client's workers, dialogs and controls post or send to the main window and the
// numbers it passes on to other windows. The session's own numbers are in
// client/session/session_messages.h, directory_messages.h, msg_transceiver.h and work_queue.h.
// (wParam, lParam) as the senders fill them; "freed here" marks a heap record the receiver owns.
inline constexpr uint32_t KVM_UPLOAD_SIZE = 2025;        // (low 32 bits of the size, 0) an upload is prepared
inline constexpr uint32_t KVM_UPLOAD_RATE = 2027;        // (bytes per second over 3 s, 0)
inline constexpr uint32_t KVM_UPLOAD_STORED = 2028;      // (job value, 0) the server stored the upload
// Sent; (upload task record, valid during the call; 0) to the task's caller: a broadcast's package
// is uploaded.
inline constexpr TMessageOf<9063, const tag_http_task*, TNoArg, TMessageWay::kSendOnly> KVM_BROADCAST_UPLOADED;
// (the server's refusal text, owned; 0) from an upload to its node.
inline constexpr TMessageOf<2030, TOwned<std::string>> KVM_UPLOAD_REFUSAL;
// The node passes it on, under a number of its own, through its list to the chat window: (the
// text, owned; the node's file row, node-owned: only compared with the list's nodes).
inline constexpr TMessageOf<9064, TOwned<std::string>, const tag_file_data*> KVM_NODE_UPLOAD_REFUSAL;
// Sent; (path of the unpacked file, valid during the call; object number) to the window unpacking.
inline constexpr TMessageOf<2068, const std::string*, uint32_t, TMessageWay::kSendOnly> KVM_OBJECT_UNPACKED;
// A custom-object package to download: (sender id or club id; the package's name, owned).
inline constexpr TMessageOf<2075, uint32_t, TOwned<tag_package_name>, TMessageWay::kPostOnly> KVM_OBJECT_OF_USER;
inline constexpr TMessageOf<2076, uint32_t, TOwned<tag_package_name>, TMessageWay::kPostOnly> KVM_OBJECT_OF_CLUB;
// Sent; (package path, valid during the call; 0).
inline constexpr TMessageOf<2100, const std::string*, TNoArg, TMessageWay::kSendOnly> KVM_OBJECT_PACKED;
// Sent; (language name text, valid during the call; 0); to every form (null, 0).
inline constexpr TMessageOf<2024, const char16_t*, TNoArg, TMessageWay::kSendOnly> KVM_LANGUAGE_CHANGED;
inline constexpr uint32_t KVM_ACCOUNTS_CHANGED = 2032;   // (0, 0) an account was removed
inline constexpr uint32_t KVM_EMOTICON_CHOSEN = 2035;    // (emoticon number, 0) from the picker, default set
inline constexpr uint32_t KVM_STATE_MENU = 2043;         // (any, any) pop up the status menu
inline constexpr uint32_t KVM_AUTOREPLY_CHANGED = 2047;  // (0, 0)
// Sent; (the user whose photo an open card shows again, 0 when none; 0).
inline constexpr TMessageOf<2051, uint32_t> KVM_OWN_PHOTO_CHOSEN;
// Sent; (signature text, zero-terminated, valid during the call; 0).
inline constexpr TMessageOf<2056, const char16_t*, TNoArg, TMessageWay::kSendOnly> KVM_SIGNATURE;
// (picture path, owned by the message; 1 to send the picture at once, else 0).
inline constexpr TMessageOf<2060, TOwned<std::u16string>, uint32_t, TMessageWay::kPostOnly> KVM_CLIPBOARD_FILE;
// From the emoticon picker to a chat window or dialog, sent: (picture path of a set other than the
// default one, valid only during the call; 0).
inline constexpr TMessageOf<9061, const std::string*, TNoArg, TMessageWay::kSendOnly> KVM_EMOTICON_FILE;
// From the capture window to its starter: reply mode 0 sends (picture path, zero-terminated,
// valid only during the call; 0); reply mode 1 posts KVM_CLIPBOARD_FILE instead.
inline constexpr TMessageOf<9062, const char16_t*, TNoArg, TMessageWay::kSendOnly> KVM_CAPTURE_DONE;
inline constexpr uint32_t KVM_COLOR_CHOSEN = 2079;      // (colour 0x00BBGGRR, 0) from the colour picker
inline constexpr uint32_t KVM_MORE_COLORS = 2080;       // (0, 0) from the colour picker: offer the full choice
inline constexpr uint32_t KVM_PEN_SIZE_CHOSEN = 2081;   // (pen width 1-60, 0) from the pen-size picker
inline constexpr uint32_t KVM_SHAPE_CHOSEN = 2082;      // (shape 0-3, 0) from the shape picker
// An offline file offered, live or stored: (the file row, owned; 0), handed on to the chat window.
inline constexpr TMessageOf<2064, TOwned<tag_file_data>, TNoArg, TMessageWay::kPostOnly> KVM_DOCUMENT_NEW;
inline constexpr TMessageOf<2065, TOwned<tag_file_data>, TNoArg, TMessageWay::kPostOnly> KVM_DOCUMENT_STORED;
// (user id, 0) open the user's information card.
inline constexpr TMessageOf<2074, uint32_t> KVM_VIEW_INFORMATION;
// Sent; (channel button record, the bar's; 0).
inline constexpr TMessageOf<2093, tag_channel_button*, TNoArg, TMessageWay::kSendOnly> KVM_CHANNEL_OPEN;
inline constexpr uint32_t KVM_SKIN_CHANGED = 2094;       // to every form (0, 0)
// Sent; (skin name text, valid during the call; 0).
inline constexpr TMessageOf<2095, const char16_t*, TNoArg, TMessageWay::kSendOnly> KVM_SKIN_CHOSEN;
// Sent by the quick-reply menu to the main window: (reply file path, valid during the call; 0).
inline constexpr TMessageOf<2096, const std::string*, TNoArg, TMessageWay::kSendOnly> KVM_FAST_REPLY;
// Posted on to the chat window of the menu: (reply file path, owned; 0).
inline constexpr TMessageOf<9065, TOwned<std::string>, TNoArg, TMessageWay::kPostOnly> KVM_FAST_REPLY_CHOSEN;
inline constexpr uint32_t KVM_FAST_REPLIES_CHANGED = 2097;  // (0, 0)
// (user id, pop-up kind) a corner pop-up was clicked.
inline constexpr TMessageOf<2098, uint32_t, uint32_t> KVM_TOOLTIP_CLICK;
inline constexpr uint32_t KVM_OPTIONS_APPLIED = 2099;    // sent; (contact display changed, 0)
inline constexpr uint32_t KVM_PHOTO_CHANGED = 2130;      // to the windows showing a user (0, 0)
inline constexpr uint32_t KVM_REPAINT_CONTACTS = 2102;   // (0, 0)
inline constexpr uint32_t KVM_SORT_CONTACTS = 2103;      // (0, 0)
inline constexpr uint32_t KVM_REPAINT_CLUBS = 2104;      // (0, 0)
inline constexpr uint32_t KVM_END_SESSION = 2105;        // sent; (0, 0) as WM_QUERYENDSESSION
inline constexpr uint32_t KVM_OPEN_NETSETTING = 2106;    // sent; (0, 0)
inline constexpr uint32_t KVM_PHOTO_UPLOADED = 2107;     // (0, 0)
inline constexpr uint32_t KVM_UPLOAD_CANCELLED = 2108;   // sent; (0, 0) the upload window was cancelled
// Channel bar hover, sent (no row): (channel button record; the pointer's screen point, valid
// during the call) in, (channel button record; 0) out.
inline constexpr TMessageOf<2111, tag_channel_button*, const POINT*, TMessageWay::kSendOnly> KVM_CHANNEL_HOVER_IN;
inline constexpr TMessageOf<2112, tag_channel_button*, TNoArg, TMessageWay::kSendOnly> KVM_CHANNEL_HOVER_OUT;
inline constexpr uint32_t KVM_CHAT_BROADCAST = 2113;     // (any, any) from outside the client
// Sent; (channel button record, the bar's; 0).
inline constexpr TMessageOf<2114, tag_channel_button*, TNoArg, TMessageWay::kSendOnly> KVM_CHANNEL_TOGGLE;
inline constexpr uint32_t KVM_CHANNELS_CHANGED = 2115;   // (0, 0)
inline constexpr uint32_t KVM_POPUP_CLOSE = 2116;        // to a corner pop-up (0, 0): it closes itself
// (user id, 0) the user wrote to a colleague: a recent contact.
inline constexpr TMessageOf<2117, uint32_t> KVM_CHAT_SENT;
inline constexpr uint32_t KVM_START_CAPTURE = 2118;      // to a chat window (0, 0)
inline constexpr uint32_t KVM_CAPTURE_CANCELLED = 2119;  // (0, 0) the capture window was given up
inline constexpr uint32_t KVM_UPDATE_DOWNLOADED = 2123;  // (0 when the download succeeded, 0)
inline constexpr uint32_t KVM_POPUP_BEGIN_CLOSE = 20396;  // to a corner pop-up (0, 0): its life is over
inline constexpr uint32_t KVM_REFRESH_CONTACTS = 2135;   // (any, any) from outside the client
// 2137-2143: to the cloud-disk window (forwarded by the main window as sent).
// (disk type, 0) an area's listing is parsed.
inline constexpr TMessageOf<2137, uint32_t> KVM_EDISK_LISTED;
inline constexpr uint32_t KVM_EDISK_LIST_BROKEN = 2138;   // (0, 0) the listing could not be read
inline constexpr uint32_t KVM_EDISK_NOTICE_SPARE = 2139;  // forwarded as sent; nothing here sends it
// A cloud-disk change: (the notice record, owned; 0), applied by the window or the cache.
inline constexpr TMessageOf<2140, TOwned<tag_edisk_notice>, TNoArg, TMessageWay::kPostOnly> KVM_EDISK_SHARE_NOTICE;
inline constexpr TMessageOf<2141, TOwned<tag_edisk_dept_notice>, TNoArg, TMessageWay::kPostOnly> KVM_EDISK_DEPT_NOTICE;
inline constexpr TMessageOf<2142, TOwned<tag_edisk_rename_notice>, TNoArg, TMessageWay::kPostOnly>
    KVM_EDISK_RENAME_NOTICE;
inline constexpr uint32_t KVM_EDISK_NOTICE_LAST = 2143;
// Sent; (name label text, own remark text; both zero-terminated, valid during the call).
inline constexpr TMessageOf<2179, const char16_t*, const char16_t*, TMessageWay::kSendOnly> KVM_OWN_NAME_TEXTS;
inline constexpr uint32_t KVM_HISTORY_IGNORED_1 = 2184;  // swallowed by the history window
inline constexpr uint32_t KVM_HISTORY_IGNORED_2 = 2185;
inline constexpr uint32_t KVM_SIGNED_IN_NOTICE = 2228;   // to registered forms (0, 0)
// A file offer's answer or end: (the peer's user id, the offer's file id), one shape for all five.
template <UINT N>
using TOfferNotice = TMessageOf<N, uint32_t, uint32_t>;
inline constexpr TOfferNotice<2232> KVM_OFFER_ACCEPTED;
inline constexpr TOfferNotice<2233> KVM_OFFER_REFUSED;
inline constexpr TOfferNotice<2234> KVM_OFFER_CANCELLED;
inline constexpr TOfferNotice<2235> KVM_OFFER_CANCELLED_FLAG;
inline constexpr TOfferNotice<2236> KVM_OFFER_FINISHED;
// (the file row, owned; notice kind).
inline constexpr TMessageOf<2237, TOwned<tag_file_data>, uint32_t, TMessageWay::kPostOnly> KVM_FILE_NOTICE;
// (the file offer record, owned; 0), handed on to the sender's chat window.
inline constexpr TMessageOf<2238, TOwned<tag_file_offer>, TNoArg, TMessageWay::kPostOnly> KVM_FILE_OFFER;
inline constexpr uint32_t KVM_AD_FOCUS_REPLY = 2239;     // (0, 0)
// (advert kind, 0).
inline constexpr TMessageOf<2241, uint32_t> KVM_AD_NOTICE;
inline constexpr uint32_t KVM_AD_SETTINGS = 2242;        // (0, 0)
inline constexpr uint32_t KVM_NETINFO_REPLY = 2247;      // (as sent)
inline constexpr uint32_t KVM_OFFLINE_NOTICE = 2248;     // to chat windows (0, 0)
inline constexpr uint32_t KVM_SOCKET_NOTICE = 2249;      // (socket, event | error << 16) direct-transfer sockets
// (the direct-transfer request, owned; 0).
inline constexpr TMessageOf<2251, TOwned<tag_direct_request>, TNoArg, TMessageWay::kPostOnly> KVM_DIRECT_REQUEST;
inline constexpr uint32_t KVM_DIRECT_SENDER_GONE = 2252; // (0, 0) a direct sender was deleted
inline constexpr uint32_t KVM_DIRECT_FAILED = 2253;      // (0, 0) the direct connection was not made
// (the refusal, owned; 0) a 2014 on the session.
inline constexpr TMessageOf<2256, TOwned<tag_lane_refusal>, TNoArg, TMessageWay::kPostOnly> KVM_LANE_REFUSAL;
// (the datagram, owned; 0) a rendezvous datagram to its node.
inline constexpr TMessageOf<2257, TOwned<tag_lane_datagram>, TNoArg, TMessageWay::kPostOnly> KVM_LANE_DATAGRAM;
// The notices of the transfer nodes to their list, which passes them on to its chat window.
// (the node's file row, node-owned: read only while a node of the list still holds it; 0).
inline constexpr TMessageOf<2061, const tag_file_data*> KVM_OFFLINE_SENT;
inline constexpr TMessageOf<2062, const tag_file_data*> KVM_OFFLINE_RECEIVED;
inline constexpr uint32_t KVM_NO_ROOM = 2063;             // (0, 0) not enough free disk space
// A transfer node to its list, which passes it on to its chat window: (node key, 0).
inline constexpr TMessageOf<8030, uint32_t> KVM_NODE_RECEIVED;
inline constexpr TMessageOf<8031, uint32_t> KVM_NODE_SENT;
inline constexpr uint32_t KVM_TRANSFERS_NONE = 8032;      // (0, 0) the list shows no transfer
inline constexpr uint32_t KVM_TRANSFERS_SHOWN = 8033;     // (0, 0) the list shows transfers
// (node key, true before accepting).
inline constexpr TMessageOf<8034, uint32_t, bool> KVM_NODE_REFUSED;
// (node key, started).
inline constexpr TMessageOf<8035, uint32_t, bool> KVM_NODE_CANCELLED;
// (node key, 0) over the offline limit.
inline constexpr TMessageOf<8036, uint32_t> KVM_NODE_TOO_BIG;
// (the row's GUID text, node-owned: only compared with the list's nodes; 0).
inline constexpr TMessageOf<8037, const void*> KVM_NODE_OFFLINE_BEGAN;
inline constexpr uint32_t KVM_PHOTO_CLICKED = 4026;      // (control left, control top + height)
inline constexpr uint32_t KVM_PHOTO_CLICK_NOTICE = 4027; // (0, 0)
// Sent by a photo control to its notify window: (the control's Tag, 0).
inline constexpr TMessageOf<4028, int32_t> KVM_PHOTO_HOVER_IN;
inline constexpr TMessageOf<4029, int32_t> KVM_PHOTO_HOVER_OUT;
inline constexpr uint32_t KVM_BROWSER_MENU = 8825;       // (screen x, screen y) the web panel's context menu
inline constexpr uint32_t KVM_TEXT_ADS_RELOAD = 7525;    // 7525-7534 come from outside the client
inline constexpr uint32_t KVM_IMAGE_ADS_RELOAD = 7526;
inline constexpr uint32_t KVM_AD_CHANNELS_RELOAD = 7527;
inline constexpr uint32_t KVM_TEXT_ADS_RESET = 7528;
inline constexpr uint32_t KVM_IMAGE_ADS_RESET = 7529;
inline constexpr uint32_t KVM_AD_CHANNELS_RESET = 7530;
inline constexpr uint32_t KVM_TEXT_ADS_REFRESH = 7531;
inline constexpr uint32_t KVM_IMAGE_ADS_REFRESH = 7532;
inline constexpr uint32_t KVM_AD_CHANNELS_REFRESH = 7533;
inline constexpr uint32_t KVM_ADS_FAILED = 7534;         // (advert kind, any)
inline constexpr uint32_t KVM_SIGNED_IN_QUERY = 7824;    // (asker's window, any) from another process, as local_channel_message(7824)
// Sent; (account UTF-8, password UTF-8; both zero-terminated, valid during the call).
inline constexpr TMessageOf<8026, const char*, const char*, TMessageWay::kSendOnly> KVM_SIGNUP_ACCOUNT;
// (the progress, owned; seconds + 1).
inline constexpr TMessageOf<8027, TOwned<tag_file_progress>, uint32_t, TMessageWay::kPostOnly> KVM_FILE_PROGRESS;
// (the event, owned; 0) to the network test.
inline constexpr TMessageOf<9066, TOwned<tag_testnet_event>, TNoArg, TMessageWay::kPostOnly> KVM_TESTNET_EVENT;
// (the caller's value; the posted file's path, owned).
inline constexpr TMessageOf<8876, uintptr_t, TOwned<std::string>, TMessageWay::kPostOnly> KVM_FILE_POSTED;
inline constexpr uint32_t KVM_VOICE_FRAMES = 8879;       // (frames taken, 0) a voice recorder to its owner
// (frames played, player's tag) a voice player every 10 frames.
inline constexpr TMessageOf<8880, uint32_t, uint32_t> KVM_VOICE_PLAYED;
// (0, player's tag) a voice player reached the clip's end.
inline constexpr TMessageOf<8881, TNoArg, uint32_t> KVM_VOICE_ENDED;
// A clip starts playing. Sent; (the handle of the window whose clip starts, 0) through the main
// window to every chat window and the history window: the others stop their clips.
inline constexpr TMessageOf<8882, HWND> KVM_VOICE_PLAYING;
// A conversation view's window hears from one of its voice clip controls, sent just before the
// clip plays: (clip id, 0).
inline constexpr TMessageOf<9067, uint32_t> KVM_VOICE_CLIP_START;
// Recording starts. Sent; (the handle of the chat window that starts recording, 0) through the
// main window to every chat window: the others stop recording.
inline constexpr TMessageOf<8883, HWND> KVM_VOICE_RECORDING;
// (the job's task, the job): each job posts its own, which the queues keep for the whole run; the
// receiver hands the job back to its queue.
inline constexpr TMessageOf<9025, const tag_http_task*, Thttp_upload*, TMessageWay::kPostOnly> KVM_UPLOAD_DONE;
inline constexpr TMessageOf<9026, const tag_http_task*, Thttp_upload*, TMessageWay::kPostOnly> KVM_UPLOAD_FAILED;
inline constexpr TMessageOf<9027, const tag_http_task*, Thttp_download*, TMessageWay::kPostOnly> KVM_DOWNLOAD_DONE;
inline constexpr TMessageOf<9028, const tag_http_task*, Thttp_download*, TMessageWay::kPostOnly> KVM_DOWNLOAD_FAILED;
// The main window passes a failed object-package upload on to its chat window: (a copy of the
// task, owned by the message; 0).
inline constexpr TMessageOf<9068, TOwned<tag_http_task>, TNoArg, TMessageWay::kPostOnly> KVM_CHAT_UPLOAD_FAILED;
// A web request posts itself to the main window, which frees it: (caller value, the request). The
// main window passes (caller value, 1 done / 0 failed) on to the cloud-disk window under a number
// of its own.
inline constexpr TMessageOf<9029, uintptr_t, Thttp_execute*, TMessageWay::kPostOnly> KVM_WEB_REQUEST_DONE;
inline constexpr TMessageOf<9030, uintptr_t, Thttp_execute*, TMessageWay::kPostOnly> KVM_WEB_REQUEST_FAILED;
inline constexpr TMessageOf<9069, uintptr_t, bool> KVM_WEB_REQUEST_RESULT;
inline constexpr uint32_t KVM_QUIT = 9912;               // (any, any) from another process, as local_channel_message(9912): quit
inline constexpr uint32_t KVM_SHOW_MAIN =
    9913;  // (any, any) a second start of the program, as local_channel_message(9913): to the front
inline constexpr uint32_t KVM_SIGNED_IN_ANSWER = 92847;  // the answer to KVM_SIGNED_IN_QUERY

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
// A repeat tick of a held scroll-bar arrow, posted from the timer thread to the bar's own window:
// (the hold's generation, 0).
inline constexpr TMessageOf<1691, uint32_t> KVM_SCROLL_REPEAT;

}  // namespace kv
