// The process-wide service objects the main window creates and frees that have no class of their
// own in this build yet, each as the one global pointer every other part checks before use. They
// stay null: the main window's creation and clean-up steps name them in their places, and every
// caller treats null as "the service is absent" (a message for it is dropped, a command does
// nothing). The services that exist keep their globals in their own headers (g_run_base,
// g_net, g_protocol, g_directory, ...).
//
// When a service gets its class, its global moves to that class's header and the main window's
// step creates it.
//
// User interface thread only (set and cleared by the main window).
#pragma once

namespace kv {

class Tgui_gdiplus;                // picture conversion
class Tfun_hide_form;              // edge docking of the main window
class Tgui_draw_mainform_personal; // personal panel painter
class Tgui_draw_mainform;          // main window skin holder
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
class Tgui_fastreply_pool_menu;
class Ttcp_windows;                // direct-transfer listener window
class Tfun_cloudcache;             // cloud listing cache of the package downloads

extern Tgui_gdiplus* g_gdiplus;
extern Tfun_hide_form* g_hide_form;
extern Tgui_draw_mainform_personal* g_draw_mainform_personal;
extern Tgui_draw_mainform* g_draw_mainform;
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
extern Tgui_fastreply_pool_menu* g_fastreply_pool;
extern Ttcp_windows* g_tcp_windows;
// g_ad_imgres, g_ad_txtres and g_ad_showindex, the advert lists: client/skin/adverts.h
extern Tfun_cloudcache* g_cloudcache;

}  // namespace kv
