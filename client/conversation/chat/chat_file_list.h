// The chat window's transfer list over the client's transfer list (Tgui_imfilelist): the window
// speaks only IChatFileList, so its tests run against a recording list and the window never
// holds a node pointer across messages (every question names the node by its key).
//
// Ownership: the chat window owns the adapter; the adapter owns the list panel, a Qt child of the
// window's side panel, and deletes it with itself. User interface thread only.
#pragma once
#include <QWidget>

#include <memory>
#include <string>

#include "client/conversation/chat/message_form.h"

namespace kv {

// The factory the program installs as g_make_chat_file_list.
std::unique_ptr<IChatFileList> make_chat_transfer_list(QWidget* parent, const std::string& skin_folder, HWND owner,
                                                       bool show_all);

}  // namespace kv
