// The process-wide services the main window makes and frees, one global pointer each. Several of
// them are also declared in their class's own header (g_emotions, g_http_upload_queue, ...), for
// the code below the shell that uses them; the ones without a header of their own are declared
// only here. Others the window makes keep their globals in their own headers alone (g_run_base,
// g_net, g_protocol, g_directory, ...).
//
// What holds for every global listed here:
// - Only the main window sets it, on the user interface thread, at one step of its life
//   (main_window_life.cpp; each step is named in life_trace()):
//   at its creation (FormCreate and create_services): g_gdiplus, g_hide_form, g_accountlist,
//   g_skin_pool_menu, g_emotions, g_fileidcache, g_refreshqueue, g_http_upload_queue,
//   g_http_download_queue, g_downloadphotothread, g_transferfiles_res, g_dll_kvvoice;
//   at each sign-in (create_session_services, on_signed_in, on_online): g_rhv_edit, g_rhv_view
//   (kept by a later sign-in), g_kvlane_loader, g_kvdesk_loader, g_broadcast_filelist,
//   g_emotions_pool, g_tcp_windows, g_edisk_queue, g_avatarcache;
//   when the first cloud-disk listing arrives: g_edisk_parser.
// - It is null before that step and again after the window frees it (free_services at the close,
//   release_at_destruction for what outlives the close); clearing a session (sign-out, a lost
//   connection) frees g_tcp_windows, g_emotions_pool and g_broadcast_filelist early. Every user checks for null: a
//   message for an absent service is dropped, a command does nothing.
// - It is read on the user interface thread; a worker reaches one only through what its class
//   says is thread-safe (the refresh throttle's request, for one).
#pragma once

namespace kv {

class Tgui_gdiplus;                // picture conversion
class Tfun_hide_form;              // edge docking of the main window
class Tfun_accountlist;            // saved accounts (users/userlist.ini)
class Tgui_skin_pool_menu;         // skin selection menu
class Tres_emotions;               // the default emoticon set
class Tfun_fileidcache;            // file offers received through the server
class Tgui_refreshqueue;           // contact-tree refresh throttle
class Thttp_upload_queue;
class Thttp_download_queue;
class Tfun_updatephotothread;      // avatar refresh worker
class Tfun_downloadphotothread;    // photo download worker
class Tres_transferfiles_class;    // transfer panel texts
class Trhv_edit;
class Trhv_view;
class CkvlaneLoader;               // sender and receiver library binder
class CkvKvdeskLoader;             // remote-desktop library binder
class Tdll_kvvoice;                // speech codec library binder
class Tnet_edisk_queue;            // cloud-disk transfer queue
class Thttp_Cloudsdisk;            // cloud-disk listing parser
class Tgui_avatarcache;
class Trun_broadcast_filelist;     // received broadcast files
class Tgui_emotions_pool;
class Ttcp_windows;                // direct-transfer listener window

extern Tgui_gdiplus* g_gdiplus;
extern Tfun_hide_form* g_hide_form;
extern Tfun_accountlist* g_accountlist;
extern Tgui_skin_pool_menu* g_skin_pool_menu;
extern Tres_emotions* g_emotions;
extern Tfun_fileidcache* g_fileidcache;
extern Tgui_refreshqueue* g_refreshqueue;
extern Thttp_upload_queue* g_http_upload_queue;
extern Thttp_download_queue* g_http_download_queue;
extern Tfun_downloadphotothread* g_downloadphotothread;
extern Tres_transferfiles_class* g_transferfiles_res;
// g_edisklist, the cloud-disk cache: client/transfer/core/edisk_list.h
// g_objectlist and g_customobj_ungroup, the custom-object packages: client/session/custom_objects.h
// g_broadcast, the oversized outgoing messages: client/session/broadcast_list.h
// g_dll_kvview, the web-view library binder: client/foundation/dll_kvview.h
// g_tooltip_queue, the corner pop-ups: client/shell/tooltip_form.h
extern Trhv_edit* g_rhv_edit;
extern Trhv_view* g_rhv_view;
// g_channel_manager, the channel lists: client/shell/channels.h
extern CkvlaneLoader* g_kvlane_loader;
extern CkvKvdeskLoader* g_kvdesk_loader;
extern Tdll_kvvoice* g_dll_kvvoice;
extern Tnet_edisk_queue* g_edisk_queue;
extern Thttp_Cloudsdisk* g_edisk_parser;
extern Tgui_avatarcache* g_avatarcache;
extern Trun_broadcast_filelist* g_broadcast_filelist;
extern Tgui_emotions_pool* g_emotions_pool;
extern Ttcp_windows* g_tcp_windows;
// g_ad_imgres, g_ad_txtres and g_ad_showindex, the advert lists: client/skin/adverts.h

}  // namespace kv
