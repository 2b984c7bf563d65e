#pragma once

// The window that owns the message dialogs and what the shell shows on the
// program's behalf: the main window once it exists. While it is set, a message
// dialog is modal to it; before, to the program's thread.

namespace platform {

// `window` is an HWND, or null for none.
void SetDialogOwner(void* window);
void* DialogOwner();

}  // namespace platform
