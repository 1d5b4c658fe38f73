# Sources compiled alone in a unity build (see korvu_unity in cmake/korvu.cmake): their file-local
# names clash with those of another source of the same target, or they include the X11 headers,
# whose macros (None, Status, Cursor...) would reach the files after them in a batch.
set(KORVU_UNITY_ALONE
  client/conversation/capture/snapshot_source.cpp
  client/conversation/capture/tests/x11_grab_test.cpp
  client/conversation/chat/phrase_dialog.cpp
  client/conversation/chat/shots/placement_shots.cpp
  client/conversation/history/history_tree.cpp
  client/conversation/rich/rich_content.cpp
  client/conversation/rich/tests/rich_edit_test.cpp
  client/conversation/voice/wave_file.cpp
  client/people/clubinfo_form.cpp
  client/people/clubuser_form.cpp
  client/people/shots/club_shots.cpp
  client/people/shots/notice_shots.cpp
  client/people/shots/people_shots.cpp
  client/people/shots/photo_shots.cpp
  client/people/shots/profile_shots.cpp
  client/shell/default_skin.cpp
  client/shell/main_window_commands.cpp
  client/shell/shots/network_shots.cpp
  client/shell/shots/popup_shots.cpp
  client/shell/system_ui.cpp
  client/shell/tests/bars_test.cpp
  client/shell/tests/drawing_board_test.cpp
  client/shell/tests/main_window_commands_test.cpp
  client/shell/tests/main_window_frame_test.cpp
  client/shell/tests/main_window_signin_test.cpp
  client/shell/tests/network_dialogs_test.cpp
  client/shell/tests/testnet_form_test.cpp
  client/transfer/edisk_progress_form.cpp
  client/transfer/edisk_transfer.cpp
  client/transfer/file_nodes.cpp
  client/transfer/shots/upload_shots.cpp
  client/transfer/upload_progress_form.cpp
  server/web/curl_http.cpp
)
