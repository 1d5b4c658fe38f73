// The web-view library bin/libkvview.so and its binder.
//
// The client shows web pages inside its own windows (web system notices, the channel bar's pages,
// the advert panels of the main window and the chat window) through this library, loaded at run
// time and bound by its two entry names. CreateKvviewObj stores a new web-view object in the slot it
// is given; DeleteKvviewObj destroys the object named by the slot and clears the slot. Callers test
// the stored pointer, never a result. Without a loaded library both entries stay null: callers then
// create no views and leave their web areas empty.
//
// Ownership: the main window creates the one binder (g_dll_kvview) at start-up and deletes it (which
// unloads the library) when it closes. Threads: the binder is written once on the user interface
// thread and only read afterwards; web-view objects live and are called on that thread only.
#pragma once
#include <string>

#include "platform/binder.h"

class QWidget;

namespace kv {

// A web view inside a window of the client. The operations keep their order: callers of other
// builds of the library rely on it. Addresses are UTF-16 and null-terminated. The library shows
// http and https pages only; page script has no way into the client.
class Ikvview {
 public:
  // 0: attaches the view to `parent`, with scroll bars when `scrollbars` is not 0, and opens
  // `address` when it is not null.
  virtual void initialise(QWidget* parent, int scrollbars, const char16_t* address) = 0;
  // 1: opens the address.
  virtual void navigate(const char16_t* address) = 0;
  // 2: places the view inside its parent.
  virtual void set_bounds(int left, int top, int width, int height) = 0;
  // 3: shows (not 0) or hides the view.
  virtual void show(int flag) = 0;
  // 4: allows (not 0) the page's context menu. Without it a right click on the page shows no
  // menu: the view's widget offers it to its host as customContextMenuRequested (the point in the
  // widget's coordinates).
  virtual void allow_context_menu(int flag) = 0;
  // 5: the view's own widget (null before initialise).
  virtual QWidget* window_handle() = 0;
  // 6 to 9: reload, back, forward and stop of the page.
  virtual void reload() = 0;
  virtual void back() = 0;
  virtual void forward() = 0;
  virtual void stop() = 0;

 protected:
  // Only DeleteKvviewObj destroys a view.
  virtual ~Ikvview() = default;
};

extern "C" {
using kvview_create_fn = void (*)(Ikvview** slot);
using kvview_delete_fn = void (*)(Ikvview** slot);
}

// The entry names, in binding order.
inline constexpr const char* kKvviewNames[] = {"CreateKvviewObj", "DeleteKvviewObj"};

class Tdll_kvview {
 public:
  Tdll_kvview() = default;
  ~Tdll_kvview() { unload(); }
  Tdll_kvview(const Tdll_kvview&) = delete;
  Tdll_kvview& operator=(const Tdll_kvview&) = delete;

  // Loads the library and binds both entries; true only when both were found. A binder already
  // holding entries gives false and keeps them.
  bool load(const std::string& path);
  // Frees the library (when one is loaded) and clears both entries.
  void unload();
  // True while both entries are present (a loaded library, or entries a test set).
  bool loaded() const { return CreateKvviewObj != nullptr && DeleteKvviewObj != nullptr; }
  const std::string& error() const { return module.error(); }

  // Creates a view through the create entry: null without the entry or when the library made none.
  Ikvview* create() const;
  // Deletes the view named by `slot` through the delete entry and clears the slot; a null slot or
  // view is left alone.
  void destroy(Ikvview*& slot) const;

  kvview_create_fn CreateKvviewObj = nullptr;
  kvview_delete_fn DeleteKvviewObj = nullptr;
  Library module;
};

// The binder the main window made (null before start-up and after close).
extern Tdll_kvview* g_dll_kvview;

// Shorthands over g_dll_kvview for the views' users: create gives null without a binder.
Ikvview* create_kvview();
void delete_kvview(Ikvview*& view);

}  // namespace kv
